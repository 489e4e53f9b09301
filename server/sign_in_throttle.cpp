// Counting and refusing sign-in attempts.
#include "server/sign_in_throttle.h"

#include <algorithm>
#include <utility>

#include "server/log.h"

namespace korvante::server {
namespace {

// Settings hold seconds, but the rule works in milliseconds: a 900-second window becomes 900000.
ThrottleRule rule(std::int64_t limit, const Settings& s) {
  return ThrottleRule{limit, s.sign_in_window_seconds * 1000, s.sign_in_backoff_seconds * 1000,
                      s.sign_in_max_backoff_seconds * 1000};
}

// Rounds up to whole seconds and never gives less than 1: 2500 ms left gives 3, and 1 ms left
// gives 1.
std::int64_t seconds_until(std::int64_t until_ms, std::int64_t now_ms) {
  return std::max<std::int64_t>(1, (until_ms - now_ms + 999) / 1000);
}

}  // namespace

SignInThrottle::SignInThrottle(Store& store, const Settings& settings)
    : store_(store),
      account_rule_(rule(settings.sign_in_account_limit, settings)),
      addresses_(rule(settings.sign_in_address_limit, settings)) {}

shell::Result<SignInThrottle::Attempt, SignInThrottle::Refusal> SignInThrottle::begin(
    const std::string& account, const std::string& address, std::int64_t now) {
  // Reads the account's stored failures from every process, bounded by the window.
  auto stored = store_.sign_in_failures(account, now, account_rule_.window_ms);
  if (!stored) return Refusal{500, 0, stored.error().detail};
  std::int64_t account_until = refused_until(stored.value(), account_rule_);
  std::int64_t account_wait = account_until > now ? seconds_until(account_until, now) : 0;
  auto from = addresses_.begin(address, now);
  // When the address is refused, the larger of the two waits is given, so that a retry after it is
  // not refused at once by the account.
  if (!from) return Refusal{429, std::max(from.error(), account_wait), {}};
  // The account is checked only after the address admitted the attempt, so both checks use the
  // same moment.
  if (account_wait > 0) return Refusal{429, account_wait, {}};
  std::lock_guard lock(mu_);
  auto running = running_accounts_.find(account);
  // Together with the attempts still running the account must not pass its limit, but one at a
  // time may always try: when they may reach it, ask for a try after they have ended.
  if (running != running_accounts_.end() &&
      stored.value().count + running->second >= account_rule_.limit) {
    return Refusal{429, 1, {}};
  }
  // operator[] inserts 0 for a new account before the increment, so the first running attempt
  // makes the count 1.
  ++running_accounts_[account];
  return Attempt(this, account, std::move(from).value());
}

SignInThrottle::Attempt::Attempt(SignInThrottle* owner, std::string account,
                                 AddressThrottle::Attempt from)
    : owner_(owner), account_(std::move(account)), from_(std::move(from)) {}

// Nulling the source's owner makes its destructor's finish do nothing, so the running count drops
// only once.
SignInThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      account_(std::move(other.account_)),
      from_(std::move(other.from_)) {}

SignInThrottle::Attempt::~Attempt() {
  finish();
}

void SignInThrottle::Attempt::finish() {
  // Null owner means finished or moved from, so finish after failed or succeeded is harmless.
  if (owner_ == nullptr) return;
  {
    std::lock_guard lock(owner_->mu_);
    auto account = owner_->running_accounts_.find(account_);
    // Erasing at zero keeps the map to accounts with attempts still running.
    if (account != owner_->running_accounts_.end() && --account->second <= 0) {
      owner_->running_accounts_.erase(account);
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
  from_.count(now);
  finish();
}

void SignInThrottle::Attempt::succeeded() {
  if (owner_ == nullptr) return;
  (void)owner_->store_.clear_sign_in_failures(account_);
  finish();
}

}  // namespace korvante::server
