// Attempts of one kind counted per client address, in memory: an address that has had `limit`
// counted outcomes, each no older than the window than the next, is refused until `backoff`
// after the latest one, the wait doubling with each one past the limit up to `max_backoff`
// (refused_until in sign_in_throttle.h). Attempts still running count against the limit too,
// so that parallel attempts cannot pass it before their outcomes are counted; a refused
// attempt counts nothing.
//
// Thread-safety: every member may be called from any thread at the same time.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/sign_in_throttle.h"
#include "shell/result.h"

namespace korvante::server {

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

  // Admits an attempt from `address`, or gives the seconds to wait before the next one.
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
