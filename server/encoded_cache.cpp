// The least-recently-used store of encoded answer bodies.
#include "server/encoded_cache.h"

namespace korvante::server {

namespace {

// What an entry costs besides its key's and body's buffers: its list node and index node, the
// body's string and shared count.
constexpr std::size_t kEntryBytes = 160;

}  // namespace

std::size_t EncodedCache::cost(const Entry& e) {
  // The key is held twice: in the list and in the index.
  return kEntryBytes + 2 * e.first.capacity() + e.second->capacity();
}

std::shared_ptr<const std::string> EncodedCache::find(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

void EncodedCache::put(const std::string& key, std::shared_ptr<const std::string> body) {
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    bytes_ -= cost(*it->second);
    lru_.erase(it->second);
    index_.erase(it);
  }
  Entry fresh{key, std::move(body)};
  std::size_t size = cost(fresh);
  if (size > max_bytes_) return;
  while (!lru_.empty() && bytes_ + size > max_bytes_) {
    bytes_ -= cost(lru_.back());
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
  lru_.push_front(std::move(fresh));
  index_.emplace(key, lru_.begin());
  bytes_ += size;
}

std::size_t EncodedCache::bytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace korvante::server
