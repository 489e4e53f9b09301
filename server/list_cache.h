// Serialised list answers (products, sales) per company, reused while the company's data
// version stays what it was when the answer was built. Bounded by the bytes of the answers
// kept; the least recently used go first.
//
// A write whose effect on a list is small and known (a sale lowering stock figures, a sale's
// lines placed first in the sales list) need not cost a new answer: told of it with `advance`,
// the cache brings the answer it keeps forward when that version is asked for, and can tell a
// client that holds an earlier version what changed since (`changes`). The writes told are
// kept per list, a bounded number of them, even when the answer's text has to go for room:
// they are small, and a client that holds the list needs only them.
//
// Thread-safety: every member may be called from any thread at the same time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

  // What one write did to a list: the rows whose number changed, and the rows it added, which
  // stand first in the list in the order given (their text, "{...},{...}"; empty for none).
  struct Change {
    Numbers numbers;
    std::string rows;
  };
  // What several writes in a row did: each row's last number, and every row added, newest
  // first, as they stand at the head of the list.
  struct Changes {
    std::map<std::string, std::int64_t> numbers;
    std::string rows;
  };

  explicit ListCache(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // The answer kept under `key` when it was built at `version`, or brought to it by the writes
  // told with `advance`. Else nothing, with `last_size` set to the size of the answer kept at
  // another version (0 when none): a size to reserve.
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
  // list, just what `change` says. Cheap: the rewriting waits for a `find` at `to` or above,
  // which follows the writes up from the kept version, whatever order they were told in. A
  // write told of a list that was never kept brings nothing.
  void advance(const std::string& key, std::int64_t from, std::int64_t to, Change change);
  // What changed in `key`'s list from version `since` to `to`, when every write between them
  // was told; else nothing (the whole list is then the answer).
  std::optional<Changes> changes(const std::string& key, std::int64_t since, std::int64_t to);

 private:
  struct Step {
    std::int64_t to;
    Change change;
    std::size_t bytes() const;
  };
  struct Entry {
    std::string key;
    std::int64_t version = 0;                 // of `text`
    std::shared_ptr<const std::string> text;  // none when it went for room
    std::shared_ptr<const Spots> spots;
    std::size_t last_size = 0;           // of the last text, for the next one's reserve
    std::map<std::int64_t, Step> steps;  // writes told, by `from`; the oldest go first
    std::size_t step_bytes = 0;
    bool rewriting = false;     // a thread is bringing it forward
    std::size_t bytes() const;  // what it counts against the bound
  };
  using Lru = std::list<Entry>;  // most recently used first

  // Makes room for `room` more bytes: texts go first, least recently used first, then whole
  // entries; `spare`, the entry being kept, keeps its place.
  void drop_least_used(std::size_t room, const Entry* spare);
  // The version that the writes told lead `e` to from `from`, one after the other, up to
  // `up_to`, and what they changed.
  static std::int64_t follow(const Entry& e, std::int64_t from, std::int64_t up_to,
                             Changes& merged);
  void set_text(Entry& e, std::int64_t version, std::shared_ptr<const std::string> text,
                std::shared_ptr<const Spots> spots);

  const std::size_t max_bytes_;
  std::mutex mu_;
  std::condition_variable rewritten_;
  Lru lru_;
  std::unordered_map<std::string, Lru::iterator> index_;
  std::size_t bytes_ = 0;
};

}  // namespace korvante::server
