// The sessions kept in memory.
#include "server/session_cache.h"

namespace korvante::server {

std::shared_ptr<const User> SessionCache::find(const std::string& digest, std::uint64_t generation,
                                               std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(digest);
  if (it == entries_.end()) return nullptr;
  // A different generation, or an expiry at or before now_ms, erases the entry. A stale session is
  // therefore dropped on its first miss.
  if (it->second.generation != generation || it->second.expires_ms <= now_ms) {
    entries_.erase(it);
    return nullptr;
  }
  return it->second.user;
}

void SessionCache::keep(const std::string& digest, User user, std::int64_t expires_ms,
                        std::uint64_t generation) {
  // With a size of 0, nothing is kept.
  if (max_entries_ == 0) return;
  auto kept = std::make_shared<const User>(std::move(user));
  std::lock_guard lock(mu_);
  // Entries of an older generation are never taken again.
  if (entries_.size() >= max_entries_) {
    // When the map is full, entries of other generations go first. If that frees nothing, every
    // entry goes, so the map never grows past max_entries_.
    std::erase_if(entries_, [&](const auto& e) { return e.second.generation != generation; });
    if (entries_.size() >= max_entries_) entries_.clear();
  }
  entries_.insert_or_assign(digest, Entry{std::move(kept), expires_ms, generation});
}

}  // namespace korvante::server
