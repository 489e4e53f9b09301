// Password hashing with bounded cost: at most `threads` Argon2id computations at once (so their
// memory stays under threads × the hash's memory cost) and at most `queue` callers waiting for
// one; a caller past both is refused at once instead of holding its worker. A caller whose
// client has gone (`gone` says so) leaves the queue and is not hashed, so that abandoned
// sign-ins hold no place that a waiting client could have: a caller that finds the queue full
// first asks the waiting callers, and takes the place of one whose client has gone.
//
// Thread-safety: every member may be called from any thread at the same time.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/settings.h"

namespace korvante::server {

class HashPool {
 public:
  HashPool(int threads, int queue);

  using Gone = std::function<bool()>;

  // The hash of `password` (empty when out of memory); nothing when the pool is full or the
  // client has gone.
  std::optional<std::string> hash(std::string_view password, HashCost cost, const Gone& gone = {});
  // Whether `password` matches `hash`; nothing when the pool is full or the client has gone.
  std::optional<bool> verify(std::string_view password, const std::string& hash,
                             const Gone& gone = {});

 private:
  bool acquire(const Gone& gone);
  void release();
  template <class F>
  auto run(const Gone& gone, F&& f) -> std::optional<decltype(f())>;

  struct Waiter {
    const Gone* gone;
    bool left = false;  // its client has gone and its place is another's
  };
  // A waiting caller whose client has gone, marked as having left; false when none.
  bool one_gone_locked();

  const int threads_, queue_;
  std::mutex mu_;
  std::condition_variable free_;
  int running_ = 0;
  int queued_ = 0;              // waiting callers that have not left
  std::list<Waiter*> waiting_;  // in the order they came
};

}  // namespace korvante::server
