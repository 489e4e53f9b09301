// Serialised list answers (products, sales) per company, reused while the company's data
// version stays what it was when the answer was built. Bounded by the bytes of the answers
// kept; the least recently used go first.
//
// A write that changes no more than one number in some rows of a list (a sale lowering stock)
// need not cost a new answer: told of it with `advance`, the cache rewrites those numbers in
// the answer it keeps, which then stands for the version the write made.
//
// Thread-safety: every member may be called from any thread at the same time.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvante::server {

class ListCache {
 public:
  // Where the number that `advance` may rewrite stands in each row of an answer: the row of
  // each id, and per row the offset in the text of the number's first character.
  using RowIndex = std::unordered_map<std::string, std::size_t>;
  struct Spots {
    std::shared_ptr<const RowIndex> row_of;  // the same for every version: rows do not move
    std::vector<std::size_t> at;
  };
  using Numbers = std::vector<std::pair<std::string, std::int64_t>>;  // row id, new value

  explicit ListCache(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // The answer kept under `key` when it was built at `version`. Else nothing, with `last_size`
  // set to the size of the answer kept at another version (0 when none): a size to reserve.
  std::shared_ptr<const std::string> find(const std::string& key, std::int64_t version,
                                          std::size_t& last_size);
  // Keeps `text` under `key` as built at `version`, unless a newer one is kept already.
  // `spots`, when given, are where its rows' numbers stand, which lets `advance` rewrite them.
  void keep(const std::string& key, std::int64_t version, std::shared_ptr<const std::string> text,
            std::shared_ptr<const Spots> spots = nullptr);
  // Tells that the write that took `key`'s data from version `from` to `to` changed, in that
  // list, just the numbers of the rows given. The answer kept at `from` with its spots becomes
  // the one at `to`; a notice that arrives before the one for the versions below it waits for
  // that one. Nothing changes when no answer is kept at `from` or a row is not in it.
  void advance(const std::string& key, std::int64_t from, std::int64_t to, Numbers numbers);

 private:
  struct Step {
    std::int64_t to;
    Numbers numbers;
  };
  struct Entry {
    std::string key;
    std::int64_t version;
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const Spots> spots;
    std::map<std::int64_t, Step> waiting;  // notices from a version above `version`
    bool rewriting = false;                // a thread is bringing it forward
    std::size_t bytes() const;             // what it counts against the bound
  };
  using Lru = std::list<Entry>;  // most recently used first

  void drop_least_used(std::size_t room);

  const std::size_t max_bytes_;
  std::mutex mu_;
  Lru lru_;
  std::unordered_map<std::string, Lru::iterator> index_;
  std::size_t bytes_ = 0;
};

}  // namespace korvante::server
