// Attempts of one kind counted per client address, in memory: an address that has had `limit`
// counted outcomes, each no older than the window than the next, is refused until `backoff`
// after the latest one, the wait doubling with each one past the limit up to `max_backoff`.
// Attempts still running count against the limit too,
// so that parallel attempts cannot pass it before their outcomes are counted; a refused
// attempt counts nothing.
//
// Thread-safety: every member may be called from any thread at the same time.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/store.h"
#include "shell/result.h"

namespace korvante::server {

struct ThrottleRule {
  std::int64_t limit = 5;
  std::int64_t window_ms = 0, backoff_ms = 0, max_backoff_ms = 0;
};

// Until when a key with failures `f` is refused (0 when it is not).
std::int64_t refused_until(const SignInFailures& f, const ThrottleRule& rule);

class AddressThrottle {
 public:
  explicit AddressThrottle(ThrottleRule rule) : rule_(rule) {}

  // An admitted attempt; it counts only when told so.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    void count(std::int64_t now_ms);

   private:
    friend class AddressThrottle;
    Attempt(AddressThrottle* owner, std::string address);
    void finish();
    AddressThrottle* owner_;
    std::string address_;
  };

  // Admits an attempt from `address`, or gives the seconds to wait before the next one (at
  // least 1).
  shell::Result<Attempt, std::int64_t> begin(const std::string& address, std::int64_t now_ms);

 private:
  struct Entry {
    SignInFailures counted;
    int running = 0;
  };
  void forget_old(std::int64_t now_ms);

  const ThrottleRule rule_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace korvante::server
