// The least-recently-used store of list answers, and the rewriting of their numbers.
#include "server/list_cache.h"

#include <algorithm>
#include <optional>

namespace korvante::server {

namespace {

// Notices kept per answer while the one before them is late; past that they are dropped and
// the answer is built anew when next asked for.
constexpr std::size_t kMaxWaiting = 64;
// What a row's spot costs besides the text: its offset and its id's node in the index.
constexpr std::size_t kSpotBytes = 72;

struct Rewritten {
  std::string text;
  ListCache::Spots spots;
};

// `text` with the number of each row named in `numbers` replaced; none when a row is unknown.
std::optional<Rewritten> rewrite(const std::string& text, const ListCache::Spots& spots,
                                 const std::map<std::string, std::int64_t>& numbers) {
  struct Change {
    std::size_t row;
    std::string digits;
  };
  std::vector<Change> changes;
  changes.reserve(numbers.size());
  for (const auto& [id, value] : numbers) {
    auto found = spots.row_of->find(id);
    if (found == spots.row_of->end() || found->second >= spots.at.size()) return std::nullopt;
    changes.push_back({found->second, std::to_string(value)});
  }
  std::sort(changes.begin(), changes.end(),
            [](const Change& a, const Change& b) { return a.row < b.row; });

  Rewritten out;
  out.text.reserve(text.size() + 20 * changes.size());
  out.spots.row_of = spots.row_of;
  out.spots.at.resize(spots.at.size());
  std::size_t copied = 0;    // of `text`
  std::ptrdiff_t shift = 0;  // how far the rows from here on have moved
  std::size_t row = 0;
  for (const auto& change : changes) {
    for (; row <= change.row; ++row) out.spots.at[row] = spots.at[row] + shift;
    std::size_t start = spots.at[change.row];
    std::size_t end = start;
    if (end < text.size() && text[end] == '-') ++end;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == start || start < copied) return std::nullopt;
    out.text.append(text, copied, start - copied);
    out.text += change.digits;
    copied = end;
    shift += static_cast<std::ptrdiff_t>(change.digits.size()) -
             static_cast<std::ptrdiff_t>(end - start);
  }
  for (; row < spots.at.size(); ++row) out.spots.at[row] = spots.at[row] + shift;
  out.text.append(text, copied);
  return out;
}

}  // namespace

std::size_t ListCache::Entry::bytes() const {
  return text->size() + key.size() + (spots ? spots->at.size() * kSpotBytes : 0);
}

std::int64_t ListCache::follow(const Entry& e, std::int64_t up_to,
                               std::map<std::string, std::int64_t>& merged) {
  std::int64_t at = e.version;
  for (auto w = e.waiting.find(at); w != e.waiting.end() && w->second.to <= up_to;
       w = e.waiting.find(at)) {
    for (const auto& [id, value] : w->second.numbers) merged[id] = value;
    at = w->second.to;
  }
  return at;
}

std::shared_ptr<const std::string> ListCache::find(const std::string& key, std::int64_t version,
                                                   std::size_t& last_size) {
  std::unique_lock lock(mu_);
  for (;;) {
    last_size = 0;
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    Entry* e = &*it->second;
    if (e->version == version) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return e->text;
    }
    last_size = e->text->size();
    if (e->version > version || !e->spots || e->waiting.empty()) return nullptr;
    if (e->rewriting) {
      // Another request is bringing it forward, perhaps to this very version.
      rewritten_.wait(lock);
      continue;
    }
    std::map<std::string, std::int64_t> merged;
    std::int64_t target = follow(*e, version, merged);
    if (target != version) return nullptr;
    e->rewriting = true;
    auto text = e->text;
    auto spots = e->spots;
    lock.unlock();
    auto next = rewrite(*text, *spots, merged);
    lock.lock();
    it = index_.find(key);
    if (it == index_.end() || it->second->text != text) {
      // Kept anew or dropped meanwhile; that entry is not ours to mark.
      rewritten_.notify_all();
      if (!next) return nullptr;
      return std::make_shared<const std::string>(std::move(next->text));
    }
    e = &*it->second;
    e->rewriting = false;
    rewritten_.notify_all();
    if (!next) {
      // It cannot be brought forward: built anew when next asked for.
      bytes_ -= e->bytes();
      e->spots.reset();
      e->waiting.clear();
      bytes_ += e->bytes();
      return nullptr;
    }
    // The spots are as many as before: only the text's size changes what the entry counts.
    bytes_ = bytes_ - text->size() + next->text.size();
    e->text = std::make_shared<const std::string>(std::move(next->text));
    e->spots = std::make_shared<const Spots>(std::move(next->spots));
    e->version = target;
    e->waiting.erase(e->waiting.begin(), e->waiting.lower_bound(target));
    auto found = e->text;
    lru_.splice(lru_.begin(), lru_, it->second);
    drop_least_used(0);
    return found;
  }
}

std::shared_ptr<const std::string> ListCache::find_kept(const std::string& key,
                                                        std::int64_t version) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end() || it->second->version != version) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->text;
}

void ListCache::drop_least_used(std::size_t room) {
  while (!lru_.empty() && bytes_ + room > max_bytes_) {
    const Entry& last = lru_.back();
    bytes_ -= last.bytes();
    index_.erase(last.key);
    lru_.pop_back();
  }
}

void ListCache::keep(const std::string& key, std::int64_t version,
                     std::shared_ptr<const std::string> text, std::shared_ptr<const Spots> spots) {
  Entry fresh{key, version, std::move(text), std::move(spots), {}, false};
  std::size_t size = fresh.bytes();
  if (size > max_bytes_) return;
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    if (it->second->version > version) return;
    // Notices from this version on still apply to the answer built at it.
    if (fresh.spots) {
      auto& old = it->second->waiting;
      fresh.waiting.insert(old.lower_bound(version), old.end());
    }
    bytes_ -= it->second->bytes();
    lru_.erase(it->second);
    index_.erase(it);
  }
  drop_least_used(size);
  lru_.push_front(std::move(fresh));
  index_.emplace(key, lru_.begin());
  bytes_ += size;
}

void ListCache::advance(const std::string& key, std::int64_t from, std::int64_t to,
                        Numbers numbers) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return;
  Entry& e = *it->second;
  if (!e.spots || from < e.version || to <= from || e.waiting.size() >= kMaxWaiting) return;
  e.waiting.emplace(from, Step{to, std::move(numbers)});
}

}  // namespace korvante::server
