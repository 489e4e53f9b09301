// The least-recently-used store of list answers, and the bringing forward of their text.
#include "server/list_cache.h"

#include <algorithm>

namespace korvante::server {

namespace {

// Writes kept per list; past that the oldest go, and a client that holds a list from before
// them gets the whole list again.
constexpr std::size_t kMaxSteps = 64;
// What a row's spot costs besides the text: its offset, and its id's node in the index with
// its bucket and the id's own buffer (ids of 24 characters are longer than a string holds in
// itself).
constexpr std::size_t kSpotBytes = 112;
// What a step and each of its numbers cost besides the rows' text.
constexpr std::size_t kStepBytes = 96;
constexpr std::size_t kNumberBytes = 48;

struct Rewritten {
  std::string text;
  std::shared_ptr<const ListCache::Spots> spots;
};

// `text` with `rows` placed first and the number of each row named in `numbers` replaced;
// none when a number's row is unknown or the text is no list.
std::optional<Rewritten> rewrite(const std::string& text,
                                 const std::shared_ptr<const ListCache::Spots>& spots,
                                 const ListCache::Changes& changes) {
  if (text.size() < 2 || text.front() != '[') return std::nullopt;
  if (!changes.numbers.empty() && !spots) return std::nullopt;
  struct Change {
    std::size_t row;
    std::string digits;
  };
  std::vector<Change> numbers;
  numbers.reserve(changes.numbers.size());
  for (const auto& [id, value] : changes.numbers) {
    auto found = spots->row_of->find(id);
    if (found == spots->row_of->end() || found->second >= spots->at.size()) return std::nullopt;
    numbers.push_back({found->second, std::to_string(value)});
  }
  std::sort(numbers.begin(), numbers.end(),
            [](const Change& a, const Change& b) { return a.row < b.row; });

  Rewritten out;
  out.text.reserve(text.size() + changes.rows.size() + 1 + 20 * numbers.size());
  out.text += '[';
  out.text += changes.rows;
  if (!changes.rows.empty() && text.size() > 2) out.text += ',';
  std::size_t copied = 1;  // of `text`
  // How far the rows from here on have moved.
  auto shift = static_cast<std::ptrdiff_t>(out.text.size()) - 1;
  if (!spots) {
    out.text.append(text, copied);
    return out;
  }
  auto moved = std::make_shared<ListCache::Spots>();
  moved->row_of = spots->row_of;
  moved->at.resize(spots->at.size());
  std::size_t row = 0;
  for (const auto& change : numbers) {
    for (; row <= change.row; ++row) moved->at[row] = spots->at[row] + shift;
    std::size_t start = spots->at[change.row];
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
  for (; row < spots->at.size(); ++row) moved->at[row] = spots->at[row] + shift;
  out.text.append(text, copied);
  out.spots = std::move(moved);
  return out;
}

}  // namespace

std::size_t ListCache::Step::bytes() const {
  return kStepBytes + change.rows.size() + change.numbers.size() * kNumberBytes;
}

// A text holds its whole buffer, which may be larger than the text.
std::size_t ListCache::Entry::bytes() const {
  return (text ? text->capacity() : 0) + key.size() + (spots ? spots->at.size() * kSpotBytes : 0) +
         step_bytes;
}

std::int64_t ListCache::follow(const Entry& e, std::int64_t from, std::int64_t up_to,
                               Changes& merged) {
  std::vector<const std::string*> rows;  // oldest first
  std::int64_t at = from;
  for (auto s = e.steps.find(at); s != e.steps.end() && s->second.to <= up_to;
       s = e.steps.find(at)) {
    for (const auto& [id, value] : s->second.change.numbers) merged.numbers[id] = value;
    if (!s->second.change.rows.empty()) rows.push_back(&s->second.change.rows);
    at = s->second.to;
  }
  std::size_t size = 0;
  for (const auto* r : rows) size += r->size() + 1;
  merged.rows.reserve(size);
  for (auto r = rows.rbegin(); r != rows.rend(); ++r) {
    if (!merged.rows.empty()) merged.rows += ',';
    merged.rows += **r;
  }
  return at;
}

void ListCache::set_text(Entry& e, std::int64_t version, std::shared_ptr<const std::string> text,
                         std::shared_ptr<const Spots> spots) {
  bytes_ -= e.bytes();
  e.version = version;
  e.text = std::move(text);
  e.spots = std::move(spots);
  if (e.text) e.last_size = e.text->size();
  bytes_ += e.bytes();
}

std::shared_ptr<const std::string> ListCache::find(const std::string& key, std::int64_t version,
                                                   std::size_t& last_size) {
  std::unique_lock lock(mu_);
  for (;;) {
    last_size = 0;
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    Entry* e = &*it->second;
    last_size = e->last_size;
    if (!e->text || e->version > version) return nullptr;
    if (e->version == version) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return e->text;
    }
    if (e->rewriting) {
      // Another request is bringing it forward, perhaps to this very version.
      rewritten_.wait(lock);
      continue;
    }
    Changes merged;
    if (follow(*e, e->version, version, merged) != version) return nullptr;
    e->rewriting = true;
    auto text = e->text;
    auto spots = e->spots;
    lock.unlock();
    auto next = rewrite(*text, spots, merged);
    lock.lock();
    rewritten_.notify_all();
    it = index_.find(key);
    if (it == index_.end() || it->second->text != text) {
      // Kept anew, dropped or emptied meanwhile; that entry is not ours to mark.
      if (it != index_.end()) it->second->rewriting = false;
      if (!next) return nullptr;
      return std::make_shared<const std::string>(std::move(next->text));
    }
    e = &*it->second;
    e->rewriting = false;
    if (!next) {
      // Its numbers cannot be rewritten: it is built anew when asked for at a later version.
      set_text(*e, e->version, e->text, nullptr);
      return nullptr;
    }
    auto found = std::make_shared<const std::string>(std::move(next->text));
    set_text(*e, version, found, std::move(next->spots));
    lru_.splice(lru_.begin(), lru_, it->second);
    drop_least_used(0, e);
    return found;
  }
}

std::shared_ptr<const std::string> ListCache::find_kept(const std::string& key,
                                                        std::int64_t version) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end() || !it->second->text || it->second->version != version) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->text;
}

void ListCache::drop_least_used(std::size_t room, const Entry* spare) {
  // A list with writes told keeps them when its text goes; one without goes whole.
  auto it = lru_.end();
  while (it != lru_.begin() && bytes_ + room > max_bytes_) {
    --it;
    if (&*it == spare || it->rewriting) continue;
    if (it->steps.empty()) {
      bytes_ -= it->bytes();
      index_.erase(it->key);
      it = lru_.erase(it);
    } else if (it->text) {
      set_text(*it, it->version, nullptr, nullptr);
    }
  }
  for (it = lru_.end(); it != lru_.begin() && bytes_ + room > max_bytes_;) {
    --it;
    if (&*it == spare || it->rewriting) continue;
    bytes_ -= it->bytes();
    index_.erase(it->key);
    it = lru_.erase(it);
  }
}

void ListCache::keep(const std::string& key, std::int64_t version,
                     std::shared_ptr<const std::string> text, std::shared_ptr<const Spots> spots) {
  if (max_bytes_ == 0) return;
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) {
    Entry fresh;
    fresh.key = key;
    lru_.push_front(std::move(fresh));
    it = index_.emplace(key, lru_.begin()).first;
    bytes_ += lru_.front().bytes();
  } else {
    if (it->second->text && it->second->version > version) return;
    lru_.splice(lru_.begin(), lru_, it->second);
  }
  Entry& e = *it->second;
  set_text(e, version, nullptr, nullptr);
  // A text larger than the whole bound is not kept, but the writes told of its list still are.
  std::size_t size = text->capacity() + (spots ? spots->at.size() * kSpotBytes : 0);
  if (size + e.bytes() > max_bytes_) {
    e.last_size = text->size();
    drop_least_used(0, &e);
    return;
  }
  drop_least_used(size, &e);
  set_text(e, version, std::move(text), std::move(spots));
}

void ListCache::advance(const std::string& key, std::int64_t from, std::int64_t to, Change change) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end() || to <= from) return;
  Entry& e = *it->second;
  Step step{to, std::move(change)};
  std::size_t size = step.bytes();
  if (!e.steps.emplace(from, std::move(step)).second) return;
  bytes_ += size;
  e.step_bytes += size;
  while (e.steps.size() > kMaxSteps) {
    std::size_t gone = e.steps.begin()->second.bytes();
    e.steps.erase(e.steps.begin());
    bytes_ -= gone;
    e.step_bytes -= gone;
  }
  drop_least_used(0, &e);
}

std::optional<ListCache::Changes> ListCache::changes(const std::string& key, std::int64_t since,
                                                     std::int64_t to) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end() || since >= to) return std::nullopt;
  Changes merged;
  if (follow(*it->second, since, to, merged) != to) return std::nullopt;
  lru_.splice(lru_.begin(), lru_, it->second);
  return merged;
}

}  // namespace korvante::server
