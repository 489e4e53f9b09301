// Counting and refusing attempts per client address.
#include "server/address_throttle.h"

#include <algorithm>
#include <utility>

namespace korvante::server {
namespace {

// Addresses remembered at most; past it, those whose count has expired are forgotten first.
constexpr std::size_t kMaxAddresses = 100'000;

}  // namespace

// Below the limit nothing is refused. Otherwise the wait starts at backoff and doubles once per
// counted failure past the limit, capped at max_backoff. With limit 5, backoff 1000 and max 8000,
// a count of 7 doubles twice and gives last_failure + 4000.
std::int64_t refused_until(const SignInFailures& f, const ThrottleRule& r) {
  if (f.count < r.limit) return 0;
  std::int64_t wait = r.backoff_ms;
  for (std::int64_t n = r.limit; n < f.count && wait < r.max_backoff_ms; ++n) wait *= 2;
  return f.last_failure_ms + std::min(wait, r.max_backoff_ms);
}

shell::Result<AddressThrottle::Attempt, std::int64_t> AddressThrottle::begin(
    const std::string& address, std::int64_t now) {
  std::lock_guard lock(mu_);
  Entry& e = entries_[address];
  // A count whose latest failure is a full window old no longer applies, so it is dropped before
  // the check.
  if (now - e.counted.last_failure_ms >= rule_.window_ms) e.counted = {};
  std::int64_t until = refused_until(e.counted, rule_);
  // A lone attempt always has room. Further parallel attempts fit only while counted plus running
  // stays below the limit.
  bool room = e.running == 0 || e.counted.count + e.running < rule_.limit;
  if (until > now || !room) {
    // Milliseconds are rounded up to whole seconds. When the attempt is refused only for lack of
    // room, the caller is told 1.
    std::int64_t wait = until > now ? (until - now + 999) / 1000 : 1;
    // The lookup above created the entry. An empty one is removed so that refused addresses do not
    // fill the map.
    if (e.running == 0 && e.counted.count == 0) entries_.erase(address);
    return std::max<std::int64_t>(1, wait);
  }
  ++e.running;
  return Attempt(this, address);
}

void AddressThrottle::forget_old(std::int64_t now) {
  // First the counts that have expired, then, if that is not enough, those below the limit.
  for (int pass = 0; pass < 2 && entries_.size() > kMaxAddresses; ++pass) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      const Entry& e = it->second;
      bool forget = e.running == 0 && (now - e.counted.last_failure_ms >= rule_.window_ms ||
                                       (pass == 1 && e.counted.count < rule_.limit));
      it = forget ? entries_.erase(it) : std::next(it);
    }
  }
}

AddressThrottle::Attempt::Attempt(AddressThrottle* owner, std::string address)
    : owner_(owner), address_(std::move(address)) {}

AddressThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), address_(std::move(other.address_)) {}

AddressThrottle::Attempt::~Attempt() {
  finish();
}

// Counts the outcome under the lock, keeping the latest failure time even if now is earlier. Then
// it prunes the map and releases the running slot.
void AddressThrottle::Attempt::count(std::int64_t now) {
  if (owner_ == nullptr) return;
  {
    std::lock_guard lock(owner_->mu_);
    SignInFailures& c = owner_->entries_[address_].counted;
    if (now - c.last_failure_ms >= owner_->rule_.window_ms) c.count = 0;
    ++c.count;
    c.last_failure_ms = std::max(c.last_failure_ms, now);
    owner_->forget_old(now);
  }
  finish();
}

void AddressThrottle::Attempt::finish() {
  if (owner_ == nullptr) return;
  std::lock_guard lock(owner_->mu_);
  auto it = owner_->entries_.find(address_);
  if (it != owner_->entries_.end() && --it->second.running <= 0 && it->second.counted.count == 0) {
    owner_->entries_.erase(it);
  }
  owner_ = nullptr;
}

}  // namespace korvante::server
