// Serialised list answers (products, sales) per company, reused while the company's data
// version stays what it was when the answer was built. Bounded by the bytes of the answers
// kept; the least recently used go first.
//
// A write that changes no more than one number in some rows of a list (a sale lowering stock)
// need not cost a new answer: told of it with `advance`, the cache rewrites those numbers in
// the answer it keeps when that version is asked for.
//
// Thread-safety: every member may be called from any thread at the same time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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
  // Notes the spots of an answer while it is written, row after row. An answer that noted none
  // (a list without numbers to rewrite, or no rows) has no spots: `take` gives nothing.
  class SpotsBuilder {
   public:
    void add(std::string_view id, std::size_t at) {
      if (!row_of_) row_of_ = std::make_shared<RowIndex>();
      row_of_->emplace(id, spots_.at.size());
      spots_.at.push_back(at);
    }
    std::shared_ptr<const Spots> take() {
      if (!row_of_) return nullptr;
      spots_.row_of = std::move(row_of_);
      return std::make_shared<const Spots>(std::move(spots_));
    }

   private:
    std::shared_ptr<RowIndex> row_of_;
    Spots spots_;
  };

  explicit ListCache(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // The answer kept under `key` when it was built at `version`, or brought to it by the notices
  // of `advance`. Else nothing, with `last_size` set to the size of the answer kept at another
  // version (0 when none): a size to reserve.
  std::shared_ptr<const std::string> find(const std::string& key, std::int64_t version,
                                          std::size_t& last_size);
  // The answer kept under `key` at `version` as it stands: nothing is brought forward, and
  // nothing waits for another thread.
  std::shared_ptr<const std::string> find_kept(const std::string& key, std::int64_t version);
  // Keeps `text` under `key` as built at `version`, unless a newer one is kept already.
  // `spots`, when given, are where its rows' numbers stand, which lets `advance` rewrite them.
  void keep(const std::string& key, std::int64_t version, std::shared_ptr<const std::string> text,
            std::shared_ptr<const Spots> spots = nullptr);
  // Tells that the write that took `key`'s data from version `from` to `to` changed, in that
  // list, just the numbers of the rows given. Cheap: the rewriting waits for a `find` at `to`
  // or above, which follows the notices up from the kept version, whatever order they came
  // in. A notice with no answer kept below it, or naming a row not in it, brings nothing.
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
    std::map<std::int64_t, Step> waiting;  // notices from `version` or above, by `from`
    bool rewriting = false;                // a thread is bringing it forward
    std::size_t bytes() const;             // what it counts against the bound
  };
  using Lru = std::list<Entry>;  // most recently used first

  void drop_least_used(std::size_t room);
  // The version that the waiting notices lead `e` to, one after the other, and their numbers.
  static std::int64_t follow(const Entry& e, std::int64_t up_to,
                             std::map<std::string, std::int64_t>& merged);

  const std::size_t max_bytes_;
  std::mutex mu_;
  std::condition_variable rewritten_;
  Lru lru_;
  std::unordered_map<std::string, Lru::iterator> index_;
  std::size_t bytes_ = 0;
};

}  // namespace korvante::server
