// Encoded answers kept for reuse: the cache counts the buffers its bodies hold, not only their
// length, and stays within its bound, the least recently used going first; a compressed body
// holds no more than its own bytes.
#include "server/encoded_cache.h"

#include <gtest/gtest.h>

#include "server/http_encoding.h"

namespace ks = korvante::server;

namespace {

// A body of `size` bytes in a buffer of `buffer`.
std::shared_ptr<const std::string> body(std::size_t size, std::size_t buffer) {
  std::string s(size, 'b');
  s.reserve(buffer);
  return std::make_shared<const std::string>(std::move(s));
}

TEST(EncodedCache, StaysWithinItsBoundCountingWholeBuffers) {
  // Each body is 100 bytes in a buffer of 10,000: three fit, not the 300 that their length
  // alone would allow.
  constexpr std::size_t kBound = 32 * 1000;
  ks::EncodedCache cache(kBound);
  for (const char* key : {"k0", "k1", "k2", "k3", "k4"}) {
    cache.put(key, body(100, 10'000));
    EXPECT_LE(cache.bytes(), kBound) << key;
  }
  EXPECT_GE(cache.bytes(), 3 * 10'000u);
  EXPECT_EQ(cache.find("k0"), nullptr);
  EXPECT_EQ(cache.find("k1"), nullptr);
  ASSERT_NE(cache.find("k2"), nullptr);  // now the most recently used

  std::size_t before = cache.bytes();
  cache.put("k4", body(100, 10'000));  // kept again under its key: counted once
  EXPECT_EQ(cache.bytes(), before);
  cache.put("k5", body(100, 10'000));
  EXPECT_NE(cache.find("k2"), nullptr);
  EXPECT_EQ(cache.find("k3"), nullptr);
  EXPECT_NE(cache.find("k5"), nullptr);

  cache.put("huge", body(100, kBound));  // larger than the whole bound: not kept
  EXPECT_EQ(cache.find("huge"), nullptr);
  EXPECT_NE(cache.find("k5"), nullptr);
}

TEST(Encode, GivesABodyInABufferOfItsOwnSize) {
  std::string text;
  for (int i = 0; text.size() < 200'000; ++i) {
    text += R"({"_id":"p)" + std::to_string(i) + R"(","name":"Mug","quantity":5},)";
  }
  for (auto enc : {ks::Encoding::kBrotli, ks::Encoding::kGzip}) {
    auto out = ks::encode(text, enc);
    ASSERT_TRUE(out.has_value());
    EXPECT_LT(out->size(), text.size() / 4);
    // Written in a buffer sized for the worst case, which a kept body must not hold.
    EXPECT_LE(out->capacity(), out->size() + 64) << ks::encoding_name(enc);
  }
}

}  // namespace
