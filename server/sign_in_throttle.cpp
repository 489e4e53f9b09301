// Counting and refusing sign-in attempts.
#include "server/sign_in_throttle.h"

#include <algorithm>
#include <utility>

#include "server/log.h"

namespace korvante::server {
namespace {

// Addresses remembered at most; past it, those whose count has expired are forgotten first.
constexpr std::size_t kMaxAddresses = 100'000;

ThrottleRule rule(std::int64_t limit, const Settings& s) {
  return ThrottleRule{limit, s.sign_in_window_seconds * 1000, s.sign_in_backoff_seconds * 1000,
                      s.sign_in_max_backoff_seconds * 1000};
}

// Whether one more attempt may run beside `running` others for a key with `count` failures:
// together they must not pass the limit, but one at a time may always try.
bool room_for_attempt(std::int64_t count, int running, std::int64_t limit) {
  return running == 0 || count + running < limit;
}

std::int64_t seconds_until(std::int64_t until_ms, std::int64_t now_ms) {
  return std::max<std::int64_t>(1, (until_ms - now_ms + 999) / 1000);
}

}  // namespace

std::int64_t refused_until(const SignInFailures& f, const ThrottleRule& r) {
  if (f.count < r.limit) return 0;
  std::int64_t wait = r.backoff_ms;
  for (std::int64_t n = r.limit; n < f.count && wait < r.max_backoff_ms; ++n) wait *= 2;
  return f.last_failure_ms + std::min(wait, r.max_backoff_ms);
}

SignInThrottle::SignInThrottle(Store& store, const Settings& settings)
    : store_(store),
      account_rule_(rule(settings.sign_in_account_limit, settings)),
      address_rule_(rule(settings.sign_in_address_limit, settings)) {}

shell::Result<SignInThrottle::Attempt, SignInThrottle::Refusal> SignInThrottle::begin(
    const std::string& account, const std::string& address, std::int64_t now) {
  auto stored = store_.sign_in_failures(account, now, account_rule_.window_ms);
  if (!stored) return Refusal{500, 0, stored.error().detail};
  std::lock_guard lock(mu_);
  AddressCount from;
  if (auto it = addresses_.find(address); it != addresses_.end()) from = it->second;
  if (now - from.failures.last_failure_ms >= address_rule_.window_ms) from.failures = {};
  std::int64_t until = std::max(refused_until(stored.value(), account_rule_),
                                refused_until(from.failures, address_rule_));
  if (until > now) return Refusal{429, seconds_until(until, now), {}};
  auto running_account = running_accounts_.find(account);
  if (!room_for_attempt(stored.value().count,
                        running_account == running_accounts_.end() ? 0 : running_account->second,
                        account_rule_.limit) ||
      !room_for_attempt(from.failures.count, from.running, address_rule_.limit)) {
    // Attempts still running may reach the limit: ask for a try after they have ended.
    return Refusal{429, 1, {}};
  }
  ++running_accounts_[account];
  AddressCount& counted = addresses_[address];
  counted.failures = from.failures;
  ++counted.running;
  return Attempt(this, account, address);
}

void SignInThrottle::forget_old_addresses(std::int64_t now) {
  // First the counts that have expired, then, if that is not enough, those below the limit.
  for (int pass = 0; pass < 2 && addresses_.size() > kMaxAddresses; ++pass) {
    for (auto it = addresses_.begin(); it != addresses_.end();) {
      const AddressCount& a = it->second;
      bool forget =
          a.running == 0 && (now - a.failures.last_failure_ms >= address_rule_.window_ms ||
                             (pass == 1 && a.failures.count < address_rule_.limit));
      it = forget ? addresses_.erase(it) : std::next(it);
    }
  }
}

SignInThrottle::Attempt::Attempt(SignInThrottle* owner, std::string account, std::string address)
    : owner_(owner), account_(std::move(account)), address_(std::move(address)) {}

SignInThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      account_(std::move(other.account_)),
      address_(std::move(other.address_)) {}

SignInThrottle::Attempt::~Attempt() {
  finish();
}

void SignInThrottle::Attempt::finish() {
  if (owner_ == nullptr) return;
  std::lock_guard lock(owner_->mu_);
  auto account = owner_->running_accounts_.find(account_);
  if (account != owner_->running_accounts_.end() && --account->second <= 0) {
    owner_->running_accounts_.erase(account);
  }
  auto address = owner_->addresses_.find(address_);
  if (address != owner_->addresses_.end()) {
    --address->second.running;
    if (address->second.running <= 0 && address->second.failures.count == 0) {
      owner_->addresses_.erase(address);
    }
  }
  owner_ = nullptr;
}

void SignInThrottle::Attempt::failed(std::int64_t now) {
  if (owner_ == nullptr) return;
  // A failure the store could not write still counts for the address.
  auto stored = owner_->store_.add_sign_in_failure(account_, now, owner_->account_rule_.window_ms);
  if (!stored) {
    log_line(LogLevel::kWarn,
             "sign-in: a failed attempt was not counted for its account: " + stored.error().detail);
  }
  {
    std::lock_guard lock(owner_->mu_);
    SignInFailures& f = owner_->addresses_[address_].failures;
    if (now - f.last_failure_ms >= owner_->address_rule_.window_ms) f.count = 0;
    ++f.count;
    f.last_failure_ms = std::max(f.last_failure_ms, now);
    owner_->forget_old_addresses(now);
  }
  finish();
}

void SignInThrottle::Attempt::succeeded() {
  if (owner_ == nullptr) return;
  (void)owner_->store_.clear_sign_in_failures(account_);
  finish();
}

}  // namespace korvante::server
