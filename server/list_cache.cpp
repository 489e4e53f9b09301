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
  std::unique_lock lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end() || !it->second->spots || from < it->second->version || to <= from) {
    return;
  }
  Entry* e = &*it->second;
  if (e->waiting.size() >= kMaxWaiting) return;
  e->waiting.emplace(from, Step{to, std::move(numbers)});
  if (e->rewriting) return;  // the thread at work takes this notice too
  e->rewriting = true;
  for (;;) {
    // The notices that follow on from the kept version, one after the other, merged.
    std::map<std::string, std::int64_t> merged;
    std::int64_t target = e->version;
    for (auto w = e->waiting.find(target); w != e->waiting.end(); w = e->waiting.find(target)) {
      for (auto& [id, value] : w->second.numbers) merged[id] = value;
      target = w->second.to;
      e->waiting.erase(w);
    }
    e->waiting.erase(e->waiting.begin(), e->waiting.lower_bound(target));
    if (target == e->version) {
      e->rewriting = false;
      return;
    }
    auto text = e->text;
    auto spots = e->spots;
    lock.unlock();
    auto next = rewrite(*text, *spots, merged);
    lock.lock();
    // Kept anew or dropped meanwhile: the entry there now is another one's to bring forward.
    it = index_.find(key);
    if (it == index_.end() || it->second->text != text) return;
    e = &*it->second;
    if (!next) {
      e->rewriting = false;
      return;
    }
    // The spots are as many as before: only the text's size changes what the entry counts.
    bytes_ = bytes_ - text->size() + next->text.size();
    e->text = std::make_shared<const std::string>(std::move(next->text));
    e->spots = std::make_shared<const Spots>(std::move(next->spots));
    e->version = target;
    if (bytes_ > max_bytes_) {
      drop_least_used(0);
      it = index_.find(key);
      if (it == index_.end()) return;
      e = &*it->second;
    }
  }
}

}  // namespace korvante::server
