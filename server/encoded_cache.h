// Encoded (compressed) bodies of answers that are sent again unchanged (an entity-tagged list, a
// page), by a key naming what and whose they are, so that each is compressed once. Bounded by
// the memory the bodies hold, their buffers whole; the least recently used go first, which are
// mostly the versions of a list that a write has since replaced.
//
// Thread-safety: every member may be called from any thread at the same time.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace korvante::server {

class EncodedCache {
 public:
  explicit EncodedCache(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  std::shared_ptr<const std::string> find(const std::string& key);
  // Keeps `body` under `key` (replacing what was kept under it), unless it alone is larger than
  // the bound.
  void put(const std::string& key, std::shared_ptr<const std::string> body);
  // What the entries kept count against the bound.
  std::size_t bytes();

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const std::string>>;
  using Lru = std::list<Entry>;  // most recently used first
  static std::size_t cost(const Entry& e);

  const std::size_t max_bytes_;
  std::mutex mu_;
  Lru lru_;
  std::unordered_map<std::string, Lru::iterator> index_;
  std::size_t bytes_ = 0;
};

}  // namespace korvante::server
