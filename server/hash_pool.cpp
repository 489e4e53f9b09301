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

bool HashPool::acquire(const Gone& gone) {
  std::unique_lock lock(mu_);
  if (running_ >= threads_) {
    if (waiting_ >= queue_) return false;
    ++waiting_;
    while (running_ >= threads_) {
      if (!gone) {
        free_.wait(lock);
        continue;
      }
      if (free_.wait_for(lock, kGoneCheck, [this] { return running_ < threads_; })) break;
      lock.unlock();
      bool left = gone();
      lock.lock();
      if (left) {
        --waiting_;
        return false;
      }
    }
    --waiting_;
  }
  ++running_;
  return true;
}

void HashPool::release() {
  {
    std::lock_guard lock(mu_);
    --running_;
  }
  free_.notify_one();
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
