// The list answer cache: answers found only at their version, memory within its bound with the
// least recently used going first, and an older answer never replacing a newer one.
#include "server/list_cache.h"

#include <gtest/gtest.h>

namespace {

using korvante::server::ListCache;

std::shared_ptr<const std::string> text(std::size_t n, char c = 'x') {
  return std::make_shared<const std::string>(n, c);
}

TEST(ListCache, FindsAnAnswerOnlyAtItsVersion) {
  ListCache cache(1000);
  std::size_t last = 0;
  cache.keep("products/a", 3, text(10, 'a'));
  ASSERT_NE(cache.find("products/a", 3, last), nullptr);
  EXPECT_EQ(*cache.find("products/a", 3, last), std::string(10, 'a'));
  EXPECT_EQ(cache.find("products/a", 4, last), nullptr);
  EXPECT_EQ(last, 10u);  // the size of the answer kept at another version
  EXPECT_EQ(cache.find("products/b", 3, last), nullptr);
  EXPECT_EQ(last, 0u);

  cache.keep("products/a", 2, text(5, 'o'));  // built before the newer one was kept
  EXPECT_NE(cache.find("products/a", 3, last), nullptr);
  EXPECT_EQ(cache.find("products/a", 2, last), nullptr);
}

TEST(ListCache, StaysWithinItsBytesDroppingTheLeastRecentlyUsed) {
  // Each entry costs its text and its key: 90 + 10 bytes.
  ListCache cache(300);
  std::size_t last = 0;
  for (const char* key : {"products/1", "products/2", "products/3"}) cache.keep(key, 1, text(90));
  ASSERT_NE(cache.find("products/1", 1, last), nullptr);  // now the most recently used
  cache.keep("products/4", 1, text(90));
  EXPECT_NE(cache.find("products/1", 1, last), nullptr);
  EXPECT_EQ(cache.find("products/2", 1, last), nullptr);
  EXPECT_NE(cache.find("products/3", 1, last), nullptr);
  EXPECT_NE(cache.find("products/4", 1, last), nullptr);

  cache.keep("products/5", 1, text(400));  // larger than the whole cache: not kept
  EXPECT_EQ(cache.find("products/5", 1, last), nullptr);
  EXPECT_NE(cache.find("products/4", 1, last), nullptr);

  ListCache off(0);
  off.keep("products/1", 1, text(1));
  EXPECT_EQ(off.find("products/1", 1, last), nullptr);
}

}  // namespace
