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

// A pool of one hashing slot and one queue place, with the slot held by a caller until
// `release_slot`; callers started with `start` ask `gone` whether their client has left.
class HeldPool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ks::init_crypto());
    hash_ = ks::hash_password("pw-123456", ks::HashCost::kMin);
    holder_ = std::async(std::launch::async, [this] {
      return pool_.verify("pw-123456", hash_, [this] {
        if (++holder_calls_ == 2) released_.wait();  // asked again once it holds the slot
        return false;
      });
    });
    await_calls(holder_calls_, 2);
  }

  std::future<std::optional<bool>> start(std::atomic<bool>& gone, std::atomic<int>& calls) {
    return std::async(std::launch::async, [this, &gone, &calls] {
      return pool_.verify("pw-123456", hash_, [&] {
        ++calls;
        return gone.load();
      });
    });
  }

  // Lets the holder finish; it must have been hashed and matched.
  void release_slot() {
    released_slot_ = true;
    release_.set_value();
    EXPECT_EQ(holder_.get(), std::optional<bool>(true));
  }

  void TearDown() override {
    if (!released_slot_) release_.set_value();  // a failed check must not leave the holder waiting
  }

  ks::HashPool pool_{1, 1};
  std::string hash_;

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<int> holder_calls_ = 0;
  bool released_slot_ = false;
  std::future<std::optional<bool>> holder_;
};

TEST_F(HeldPool, AGoneCallerLeavesTheQueueUnhashedAndMakesRoom) {
  std::atomic<bool> left = false;
  std::atomic<int> leaver_calls = 0;
  auto leaver = start(left, leaver_calls);
  await_calls(leaver_calls, 2);
  EXPECT_FALSE(pool_.verify("pw-123456", hash_)) << "slot and queue are full: refused at once";

  left = true;
  EXPECT_FALSE(leaver.get()) << "its client has gone: not hashed";
  std::atomic<bool> there = false;
  std::atomic<int> stayer_calls = 0;
  auto stayer = start(there, stayer_calls);
  await_calls(stayer_calls, 2);  // queued in the place the gone caller left
  release_slot();
  EXPECT_EQ(stayer.get(), std::optional<bool>(true));
  EXPECT_FALSE(pool_.hash("pw-123456", ks::HashCost::kMin, [] { return true; }))
      << "a client gone before the pool is asked is not hashed either";
}

TEST_F(HeldPool, ACallerFindingTheQueueFullTakesThePlaceOfOneWhoseClientHasGone) {
  // Waits in the queue; its client goes, and the caller after it asks before the waiting one
  // would notice by itself.
  std::atomic<bool> left = false;
  std::atomic<int> leaver_calls = 0;
  auto leaver = start(left, leaver_calls);
  await_calls(leaver_calls, 2);
  left = true;
  std::atomic<bool> there = false;
  std::atomic<int> stayer_calls = 0;
  auto stayer = start(there, stayer_calls);
  EXPECT_FALSE(leaver.get()) << "its client has gone: not hashed";
  // Asked again in the queue, unless it was refused.
  while (stayer_calls.load() < 2 &&
         stayer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
  }
  bool queued = stayer.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  if (queued) {
    EXPECT_FALSE(pool_.verify("pw-123456", hash_))
        << "the queue is full again, of a caller still there";
  }
  release_slot();
  EXPECT_TRUE(queued) << "refused while a gone caller held the queue";
  auto stayed = stayer.get();
  if (queued) {
    EXPECT_EQ(stayed, std::optional<bool>(true));
  }
}

}  // namespace
