// Sessions found a moment ago, so that a request need not look its session up again while
// nothing has happened that could end it. An entry is taken only while the store's auth
// generation (Store::auth_generation) is still the one read before the session was looked up,
// and only before the session expires; a store that cannot say when a session may have ended
// gets no entries.
//
// Thread-safety: every member may be called from any thread at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "server/store.h"

namespace korvante::server {

class SessionCache {
 public:
  explicit SessionCache(std::size_t max_entries) : max_entries_(max_entries) {}

  // The account of the session whose token has `digest`, when it was kept at `generation` and
  // has not expired at `now_ms`.
  std::shared_ptr<const User> find(const std::string& digest, std::uint64_t generation,
                                   std::int64_t now_ms);
  // Keeps a session looked up after `generation` was read.
  void keep(const std::string& digest, User user, std::int64_t expires_ms,
            std::uint64_t generation);

 private:
  struct Entry {
    std::shared_ptr<const User> user;
    std::int64_t expires_ms;
    std::uint64_t generation;
  };
  const std::size_t max_entries_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace korvante::server
