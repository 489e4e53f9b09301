// Serialised list answers (products, sales) per company, reused while the company's data
// version stays what it was when the answer was built. Bounded by the bytes of the answers
// kept; the least recently used go first.
//
// Thread-safety: every member may be called from any thread at the same time.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace korvante::server {

class ListCache {
 public:
  explicit ListCache(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // The answer kept under `key` when it was built at `version`. Else nothing, with `last_size`
  // set to the size of the answer kept at another version (0 when none): a size to reserve.
  std::shared_ptr<const std::string> find(const std::string& key, std::int64_t version,
                                          std::size_t& last_size);
  // Keeps `text` under `key` as built at `version`, unless a newer one is kept already.
  void keep(const std::string& key, std::int64_t version, std::shared_ptr<const std::string> text);

 private:
  struct Entry {
    std::string key;
    std::int64_t version;
    std::shared_ptr<const std::string> text;
  };
  using Lru = std::list<Entry>;  // most recently used first

  const std::size_t max_bytes_;
  std::mutex mu_;
  Lru lru_;
  std::unordered_map<std::string, Lru::iterator> index_;
  std::size_t bytes_ = 0;
};

}  // namespace korvante::server
