// The bounded gate in front of Argon2id.
#include "server/hash_pool.h"

#include "server/crypto.h"

namespace korvante::server {

HashPool::HashPool(int threads, int queue)
    : threads_(threads < 1 ? 1 : threads), queue_(queue < 0 ? 0 : queue) {}

bool HashPool::acquire() {
  std::unique_lock lock(mu_);
  if (running_ >= threads_) {
    if (waiting_ >= queue_) return false;
    ++waiting_;
    free_.wait(lock, [this] { return running_ < threads_; });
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
auto HashPool::run(F&& f) -> std::optional<decltype(f())> {
  if (!acquire()) return std::nullopt;
  struct Release {
    HashPool* pool;
    ~Release() { pool->release(); }
  } release{this};
  return f();
}

std::optional<std::string> HashPool::hash(std::string_view password, HashCost cost) {
  return run([&] { return hash_password(password, cost); });
}

std::optional<bool> HashPool::verify(std::string_view password, const std::string& hash) {
  return run([&] { return verify_password(password, hash); });
}

}  // namespace korvante::server
