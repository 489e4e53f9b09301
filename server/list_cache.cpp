// The least-recently-used store of list answers.
#include "server/list_cache.h"

namespace korvante::server {

std::shared_ptr<const std::string> ListCache::find(const std::string& key, std::int64_t version,
                                                   std::size_t& last_size) {
  std::lock_guard lock(mu_);
  last_size = 0;
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  if (it->second->version != version) {
    last_size = it->second->text->size();
    return nullptr;
  }
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->text;
}

void ListCache::keep(const std::string& key, std::int64_t version,
                     std::shared_ptr<const std::string> text) {
  std::size_t size = text->size() + key.size();
  if (size > max_bytes_) return;
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    if (it->second->version > version) return;
    bytes_ -= it->second->text->size() + key.size();
    lru_.erase(it->second);
    index_.erase(it);
  }
  while (!lru_.empty() && bytes_ + size > max_bytes_) {
    const Entry& last = lru_.back();
    bytes_ -= last.text->size() + last.key.size();
    index_.erase(last.key);
    lru_.pop_back();
  }
  lru_.push_front(Entry{key, version, std::move(text)});
  index_.emplace(key, lru_.begin());
  bytes_ += size;
}

}  // namespace korvante::server
