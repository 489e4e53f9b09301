// The bounded gate in front of Argon2id.
#include "server/hash_pool.h"

#include <chrono>

#include "server/crypto.h"

namespace korvante::server {

HashPool::HashPool(int threads, int queue)
    : threads_(threads < 1 ? 1 : threads), queue_(queue < 0 ? 0 : queue) {}

namespace {

// How often a waiting caller asks whether its client is still there.
constexpr auto kGoneCheck = std::chrono::milliseconds(50);

}  // namespace

bool HashPool::one_gone_locked() {
  for (Waiter* w : waiting_) {
    if (w->left || !w->gone || !*w->gone || !(*w->gone)()) continue;
    w->left = true;
    --queued_;
    return true;
  }
  return false;
}

bool HashPool::acquire(const Gone& gone) {
  std::unique_lock lock(mu_);
  if (running_ < threads_) {
    ++running_;
    return true;
  }
  if (queued_ >= queue_) {
    // Asked of each waiting caller's connection, which costs a call without waiting.
    if (!one_gone_locked()) return false;
    free_.notify_all();  // the one gone leaves
  }
  Waiter me{&gone};
  auto place = waiting_.insert(waiting_.end(), &me);
  ++queued_;
  for (;;) {
    auto ready = [&] { return me.left || running_ < threads_; };
    if (!gone) {
      free_.wait(lock, ready);
    } else if (!free_.wait_for(lock, kGoneCheck, ready)) {
      lock.unlock();
      bool left = gone();
      lock.lock();
      if (left && !me.left) {
        me.left = true;
        --queued_;
      }
    }
    if (me.left) {
      waiting_.erase(place);
      return false;
    }
    if (running_ < threads_) break;
  }
  waiting_.erase(place);
  --queued_;
  ++running_;
  return true;
}

void HashPool::release() {
  {
    std::lock_guard lock(mu_);
    --running_;
  }
  // All: one woken may be a caller that has just left.
  free_.notify_all();
}

template <class F>
auto HashPool::run(const Gone& gone, F&& f) -> std::optional<decltype(f())> {
  if (gone && gone()) return std::nullopt;
  if (!acquire(gone)) return std::nullopt;
  struct Release {
    HashPool* pool;
    ~Release() { pool->release(); }
  } release{this};
  // Asked again just before the hash starts: the wait may have been long.
  if (gone && gone()) return std::nullopt;
  return f();
}

std::optional<std::string> HashPool::hash(std::string_view password, HashCost cost,
                                          const Gone& gone) {
  return run(gone, [&] { return hash_password(password, cost); });
}

std::optional<bool> HashPool::verify(std::string_view password, const std::string& hash,
                                     const Gone& gone) {
  return run(gone, [&] { return verify_password(password, hash); });
}

}  // namespace korvante::server
