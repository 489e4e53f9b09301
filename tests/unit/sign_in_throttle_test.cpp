// The throttle's rule: when a key waits, how the wait grows, and that attempts still running
// count against the limit.
#include "server/sign_in_throttle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "server/crypto.h"
#include "server/sqlite_store.h"

namespace ks = korvante::server;

namespace {

TEST(SignInThrottle, TheWaitDoublesPastTheLimitUpToItsCap) {
  const ks::ThrottleRule rule{5, 900'000, 60'000, 900'000};
  const struct {
    std::int64_t count, wait_ms;
  } cases[] = {{0, 0},       {4, 0},       {5, 60'000},  {6, 120'000},
               {7, 240'000}, {8, 480'000}, {9, 900'000}, {60, 900'000}};
  for (const auto& c : cases) {
    std::int64_t until = ks::refused_until(ks::SignInFailures{c.count, 1'000}, rule);
    EXPECT_EQ(c.wait_ms == 0 ? 0 : until - 1'000, c.wait_ms) << c.count;
  }
}

TEST(SignInThrottle, RunningAttemptsCountAgainstTheLimit) {
  ASSERT_TRUE(ks::init_crypto());
  auto dir = std::filesystem::temp_directory_path() / ("korvante-throttle-" + ks::random_hex(6));
  {
    auto store = ks::SqliteStore::open((dir / "k.db").string());
    ASSERT_TRUE(store.ok()) << store.error();
    ks::Settings settings;
    settings.sign_in_address_limit = 100;
    ks::SignInThrottle throttle(*store.value(), settings);
    const std::int64_t now = 10'000'000;

    std::vector<ks::SignInThrottle::Attempt> running;
    for (int i = 0; i < 5; ++i) {
      auto a = throttle.begin("a@x.example", "10.0.0.1", now);
      ASSERT_TRUE(a.ok()) << i;
      running.push_back(std::move(a).value());
    }
    auto sixth = throttle.begin("a@x.example", "10.0.0.2", now);
    ASSERT_FALSE(sixth.ok());
    EXPECT_EQ(sixth.error().status, 429);
    EXPECT_EQ(sixth.error().retry_after_seconds, 1);
    EXPECT_TRUE(throttle.begin("b@x.example", "10.0.0.1", now).ok());  // another account

    for (auto& a : running) a.failed(now);
    auto after = throttle.begin("a@x.example", "10.0.0.3", now + 1'000);
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().retry_after_seconds, 59);
    // Past the wait, one attempt at a time.
    auto next = throttle.begin("a@x.example", "10.0.0.3", now + 60'000);
    ASSERT_TRUE(next.ok());
    EXPECT_FALSE(throttle.begin("a@x.example", "10.0.0.3", now + 60'000).ok());
    next.value().succeeded();
    EXPECT_EQ(store.value()->sign_in_failures("a@x.example", now + 60'000, 900'000).value().count,
              0);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
