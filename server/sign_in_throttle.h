// Sign-in throttling: failures counted per account key in the store (so that every server
// process on the database sees the same count) and per client address in memory. Once a key has
// `limit` failures, each no older than the window than the next, attempts for it are refused
// until `backoff` after its latest failure, the wait doubling with each failure past the limit
// up to `max_backoff`; a refused attempt counts nothing. Attempts still running count against
// the limit too, so that parallel guesses cannot pass it before their failures are written.
//
// Thread-safety: every member may be called from any thread at the same time.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/address_throttle.h"
#include "server/settings.h"
#include "server/store.h"
#include "shell/result.h"

namespace korvante::server {

class SignInThrottle {
 public:
  SignInThrottle(Store& store, const Settings& settings);

  // An admitted attempt; ends as a failure, a success or neither (when destroyed unfinished).
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    // Counts the failure for the account and the address.
    void failed(std::int64_t now_ms);
    // Clears the account's count (not the address's).
    void succeeded();

   private:
    friend class SignInThrottle;
    Attempt(SignInThrottle* owner, std::string account, AddressThrottle::Attempt from);
    void finish();
    SignInThrottle* owner_;
    std::string account_;
    AddressThrottle::Attempt from_;
  };

  // Admits an attempt for `account` (the lower-cased e-mail address) from `address`, or refuses
  // it: 429 with the seconds to wait, or 500 when the store fails.
  struct Refusal {
    int status;
    std::int64_t retry_after_seconds;
    std::string detail;  // the store's failure, for the log
  };
  shell::Result<Attempt, Refusal> begin(const std::string& account, const std::string& address,
                                        std::int64_t now_ms);

 private:
  Store& store_;
  const ThrottleRule account_rule_;
  AddressThrottle addresses_;
  std::mutex mu_;
  std::unordered_map<std::string, int> running_accounts_;
};

}  // namespace korvante::server
