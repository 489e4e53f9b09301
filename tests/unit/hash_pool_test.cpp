// The gate in front of password hashing: a full queue refuses at once, and a caller whose
// client has gone leaves the queue unhashed, making room for one that is still there.
#include "server/hash_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "server/crypto.h"

namespace ks = korvante::server;

namespace {

// Waits until `calls` has reached `n`: a waiting caller asks whether its client is there
// again and again, so a second question means it is in the queue.
void await_calls(const std::atomic<int>& calls, int n) {
  while (calls.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(HashPool, AGoneCallerLeavesTheQueueUnhashedAndMakesRoom) {
  ASSERT_TRUE(ks::init_crypto());
  const std::string hash = ks::hash_password("pw-123456", ks::HashCost::kMin);
  ks::HashPool pool(1, 1);

  // The one hashing slot, held until released.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holder_calls = 0;
  auto holder = std::async(std::launch::async, [&] {
    return pool.verify("pw-123456", hash, [&] {
      if (++holder_calls == 2) released.wait();  // asked again once it holds the slot
      return false;
    });
  });
  await_calls(holder_calls, 2);

  std::atomic<bool> left = false;
  std::atomic<int> leaver_calls = 0;
  auto leaver = std::async(std::launch::async, [&] {
    return pool.verify("pw-123456", hash, [&] {
      ++leaver_calls;
      return left.load();
    });
  });
  await_calls(leaver_calls, 2);
  EXPECT_FALSE(pool.verify("pw-123456", hash)) << "slot and queue are full: refused at once";

  left = true;
  EXPECT_FALSE(leaver.get()) << "its client has gone: not hashed";
  std::atomic<int> stayer_calls = 0;
  auto stayer = std::async(std::launch::async, [&] {
    return pool.verify("pw-123456", hash, [&] {
      ++stayer_calls;
      return false;
    });
  });
  await_calls(stayer_calls, 2);  // queued in the place the gone caller left
  release.set_value();
  EXPECT_EQ(holder.get(), std::optional<bool>(true));
  EXPECT_EQ(stayer.get(), std::optional<bool>(true));
  EXPECT_FALSE(pool.hash("pw-123456", ks::HashCost::kMin, [] { return true; }))
      << "a client gone before the pool is asked is not hashed either";
}

TEST(HashPool, ACallerFindingTheQueueFullTakesThePlaceOfOneWhoseClientHasGone) {
  ASSERT_TRUE(ks::init_crypto());
  const std::string hash = ks::hash_password("pw-123456", ks::HashCost::kMin);
  ks::HashPool pool(1, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holder_calls = 0;
  auto holder = std::async(std::launch::async, [&] {
    return pool.verify("pw-123456", hash, [&] {
      if (++holder_calls == 2) released.wait();
      return false;
    });
  });
  await_calls(holder_calls, 2);

  // Waits in the queue; its client goes, and the caller after it asks before the waiting one
  // would notice by itself.
  std::atomic<bool> left = false;
  std::atomic<int> leaver_calls = 0;
  auto leaver = std::async(std::launch::async, [&] {
    return pool.verify("pw-123456", hash, [&] {
      ++leaver_calls;
      return left.load();
    });
  });
  await_calls(leaver_calls, 2);
  left = true;
  std::atomic<int> stayer_calls = 0;
  auto stayer = std::async(std::launch::async, [&] {
    return pool.verify("pw-123456", hash, [&] {
      ++stayer_calls;
      return false;
    });
  });
  EXPECT_FALSE(leaver.get()) << "its client has gone: not hashed";
  // Asked again in the queue, unless it was refused.
  while (stayer_calls.load() < 2 &&
         stayer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
  }
  bool queued = stayer.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  if (queued) {
    EXPECT_FALSE(pool.verify("pw-123456", hash))
        << "the queue is full again, of a caller still there";
  }
  release.set_value();
  EXPECT_TRUE(queued) << "refused while a gone caller held the queue";
  EXPECT_EQ(holder.get(), std::optional<bool>(true));
  auto stayed = stayer.get();
  if (queued) {
    EXPECT_EQ(stayed, std::optional<bool>(true));
  }
}

}  // namespace
