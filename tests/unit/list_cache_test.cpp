// The list answer cache: answers found only at their version, memory within its bound with the
// least recently used going first, an older answer never replacing a newer one, and numbers
// rewritten in a kept answer by the writes that changed only them.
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

TEST(ListCache, CountsTheWholeBufferOfAText) {
  // A text of 10 bytes in a buffer of 200 holds the 200: two such do not fit in 300.
  auto roomy = [] {
    std::string s(10, 'r');
    s.reserve(200);
    return std::make_shared<const std::string>(std::move(s));
  };
  ListCache cache(300);
  std::size_t last = 0;
  cache.keep("products/1", 1, roomy());
  cache.keep("products/2", 1, roomy());
  EXPECT_EQ(cache.find("products/1", 1, last), nullptr);
  EXPECT_NE(cache.find("products/2", 1, last), nullptr);
}

// A write that changed only numbers.
ListCache::Change stock(ListCache::Numbers numbers) {
  return {std::move(numbers), {}};
}

// A list of rows {"id":"<id>","n":<n>} as the service writes it, with the spots of its numbers.
struct Built {
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const ListCache::Spots> spots;
};
Built build(const std::vector<std::pair<std::string, std::int64_t>>& rows) {
  auto text = std::make_shared<std::string>("[");
  ListCache::SpotsBuilder spots;
  for (const auto& [id, n] : rows) {
    if (text->size() > 1) *text += ',';
    *text += R"({"id":")" + id + R"(","n":)";
    spots.add(id, text->size());
    *text += std::to_string(n) + '}';
  }
  *text += ']';
  return {text, spots.take()};
}

TEST(ListCache, AdvanceRewritesTheNumbersAsIfBuiltAnew) {
  ListCache cache(10000);
  std::size_t last = 0;
  auto v1 = build({{"a", 10}, {"b", 7}, {"c", 100}});
  cache.keep("products/x", 1, v1.text, v1.spots);

  // Numbers that get shorter and longer, and the later rows' spots moved with them.
  cache.advance("products/x", 1, 2, stock({{"a", 9}, {"c", 99}}));
  ASSERT_NE(cache.find("products/x", 2, last), nullptr);
  EXPECT_EQ(*cache.find("products/x", 2, last), *build({{"a", 9}, {"b", 7}, {"c", 99}}).text);
  cache.advance("products/x", 2, 3, stock({{"b", 1234}}));
  cache.advance("products/x", 3, 4, stock({{"c", 0}}));
  ASSERT_NE(cache.find("products/x", 4, last), nullptr);
  EXPECT_EQ(*cache.find("products/x", 4, last), *build({{"a", 9}, {"b", 1234}, {"c", 0}}).text);

  // A notice that comes before the one below it waits for it.
  cache.advance("products/x", 5, 6, stock({{"a", 5}}));
  EXPECT_EQ(cache.find("products/x", 6, last), nullptr);
  cache.advance("products/x", 4, 5, stock({{"a", 6}, {"b", 8}}));
  ASSERT_NE(cache.find("products/x", 6, last), nullptr);
  EXPECT_EQ(*cache.find("products/x", 6, last), *build({{"a", 5}, {"b", 8}, {"c", 0}}).text);
}

TEST(ListCache, AdvanceLeavesWhatItCannotBringForward) {
  ListCache cache(10000);
  std::size_t last = 0;
  auto v1 = build({{"a", 1}});
  cache.keep("products/x", 1, v1.text, v1.spots);
  cache.advance("products/x", 1, 2, stock({{"unknown", 3}}));  // a row the answer does not have
  EXPECT_EQ(cache.find("products/x", 2, last), nullptr);
  EXPECT_NE(cache.find("products/x", 1, last), nullptr);
  cache.advance("products/x", 0, 1, stock({{"a", 3}}));  // older than what is kept
  EXPECT_EQ(*cache.find("products/x", 1, last), *v1.text);

  cache.keep("sales/x", 1, text(10));  // kept without spots
  cache.advance("sales/x", 1, 2, stock({{"a", 3}}));
  EXPECT_EQ(cache.find("sales/x", 2, last), nullptr);

  // When a newer answer is kept, the notices from its version on stay and the older go.
  auto v2 = build({{"b", 1}});
  cache.keep("products/x", 2, v2.text, v2.spots);
  cache.advance("products/x", 2, 3, stock({{"b", 7}}));
  cache.advance("products/x", 5, 6, stock({{"a", 2}}));
  auto v5 = build({{"a", 4}});
  cache.keep("products/x", 5, v5.text, v5.spots);
  EXPECT_EQ(cache.find("products/x", 3, last), nullptr);
  ASSERT_NE(cache.find("products/x", 6, last), nullptr);
  EXPECT_EQ(*cache.find("products/x", 6, last), *build({{"a", 2}}).text);
}

// The text of rows as a write that adds them tells it: {"id":"<id>","n":<n>},...
std::string rows_text(const std::vector<std::pair<std::string, std::int64_t>>& rows) {
  std::string list = *build(rows).text;
  return list.substr(1, list.size() - 2);
}

TEST(ListCache, AdvancePlacesNewRowsFirstAndKeepsTheirNumbersRewritable) {
  ListCache cache(10000);
  std::size_t last = 0;
  for (bool empty : {true, false}) {
    std::string key = empty ? "sales/empty" : "sales/x";
    auto v1 = empty ? build({}) : build({{"a", 1}});
    cache.keep(key, 1, v1.text, v1.spots);
    // Two sales told out of order; the second also lowers a number of a row kept before.
    cache.advance(
        key, 2, 3,
        {empty ? ListCache::Numbers{} : ListCache::Numbers{{"a", 0}}, rows_text({{"d", 4}})});
    cache.advance(key, 1, 2, {{}, rows_text({{"b", 2}, {"c", 3}})});
    auto at3 = cache.find(key, 3, last);
    ASSERT_NE(at3, nullptr) << key;
    auto expected = empty ? build({{"d", 4}, {"b", 2}, {"c", 3}})
                          : build({{"d", 4}, {"b", 2}, {"c", 3}, {"a", 0}});
    EXPECT_EQ(*at3, *expected.text);
    if (!empty) {
      // The kept rows' numbers still stand where the spots say, after the rows placed first.
      cache.advance(key, 3, 4, stock({{"a", 12345}}));
      ASSERT_NE(cache.find(key, 4, last), nullptr);
      EXPECT_EQ(*cache.find(key, 4, last),
                *build({{"d", 4}, {"b", 2}, {"c", 3}, {"a", 12345}}).text);
    }
  }
}

TEST(ListCache, TellsTheChangesBetweenTwoVersionsOnlyWhenEveryWriteWasTold) {
  ListCache cache(10000);
  auto v1 = build({{"a", 9}, {"b", 9}});
  cache.keep("products/x", 1, v1.text, v1.spots);
  cache.advance("products/x", 1, 2, {{{"a", 8}}, rows_text({{"c", 1}})});
  cache.advance("products/x", 2, 3, {{{"a", 7}, {"b", 5}}, {}});
  cache.advance("products/x", 3, 4, {{}, rows_text({{"d", 2}})});
  cache.advance("products/x", 5, 6, stock({{"a", 1}}));  // 4 to 5 was not told

  auto all = cache.changes("products/x", 1, 4);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->rows, rows_text({{"d", 2}, {"c", 1}}));  // newest first
  EXPECT_EQ(all->numbers, (std::map<std::string, std::int64_t>{{"a", 7}, {"b", 5}}));
  auto last_one = cache.changes("products/x", 3, 4);
  ASSERT_TRUE(last_one.has_value());
  EXPECT_TRUE(last_one->numbers.empty());
  EXPECT_FALSE(cache.changes("products/x", 1, 6).has_value());  // across the write not told
  EXPECT_FALSE(cache.changes("products/x", 4, 6).has_value());
  EXPECT_FALSE(cache.changes("products/x", 0, 4).has_value());  // from before the first told
  EXPECT_FALSE(cache.changes("products/x", 4, 4).has_value());
  EXPECT_FALSE(cache.changes("products/y", 1, 2).has_value());

  // Only the latest writes are kept.
  for (std::int64_t v = 6; v < 6 + 100; ++v) cache.advance("products/x", v, v + 1, stock({}));
  EXPECT_TRUE(cache.changes("products/x", 105 - 63, 106).has_value());
  EXPECT_FALSE(cache.changes("products/x", 6, 106).has_value());
}

TEST(ListCache, KeepsTheWritesToldWhenATextGoesForRoom) {
  ListCache cache(500);
  std::size_t last = 0;
  auto a = build({{"a", 1}});
  cache.keep("sales/a", 1, a.text, a.spots);
  cache.advance("sales/a", 1, 2, {{}, rows_text({{"n", 2}})});
  cache.keep("sales/b", 1, text(300));  // pushes sales/a's text out, not what it was told
  EXPECT_NE(cache.find("sales/b", 1, last), nullptr);
  EXPECT_EQ(cache.find("sales/a", 2, last), nullptr);
  auto changes = cache.changes("sales/a", 1, 2);
  ASSERT_TRUE(changes.has_value());
  EXPECT_EQ(changes->rows, rows_text({{"n", 2}}));

  // A list larger than the bound is never kept, but the writes told of it are.
  cache.keep("sales/huge", 1, text(600));
  cache.advance("sales/huge", 1, 2, {{}, rows_text({{"m", 1}})});
  EXPECT_EQ(cache.find("sales/huge", 1, last), nullptr);
  EXPECT_EQ(last, 600u);
  EXPECT_TRUE(cache.changes("sales/huge", 1, 2).has_value());
}

}  // namespace
