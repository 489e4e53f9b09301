// The short form kept with a sale's key gives back every line as it was, whatever its texts
// hold, and nothing for a text it did not make.
#include "server/kept_sale.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ks = korvante::server;

namespace {

ks::Sale line(std::string id, std::string name, std::string sku, std::int64_t qty,
              std::int64_t unit, const std::string& customer, const std::string& notes) {
  return ks::Sale{std::move(id), "REC-000042", std::move(name), std::move(sku),   customer, notes,
                  qty,           unit,         qty * unit,      1'766'000'000'123};
}

TEST(KeptSale, GivesBackEveryLineAsItWas) {
  const std::string awkward = "1:2;3 {\"x\":\n}\t\xc3\xa9\xe2\x82\xac";  // its own separators
  const struct {
    const char* what;
    std::vector<ks::Sale> lines;
    std::int64_t total, paid;
  } cases[] = {
      {"one line", {line("a1", "Soap", "S-1", 2, 150, "", "")}, 300, 300},
      {"texts with separators and UTF-8",
       {line("a1", awkward, awkward, 1, 5, awkward, awkward),
        line("a2", "", "", 3, 0, awkward, awkward)},
       5,
       1'000},
      {"large amounts",
       {line("b", "Gold", "G", 999'999, 100'000'000, "C", "N")},
       99'999'900'000'000,
       100'000'000'000'000},
  };
  for (const auto& c : cases) {
    std::string text = ks::kept_sale_text(c.lines, c.total, c.paid);
    EXPECT_NE(text.front(), '{') << c.what;
    auto back = ks::read_kept_sale(text);
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(back->total_kobo, c.total) << c.what;
    EXPECT_EQ(back->paid_kobo, c.paid) << c.what;
    ASSERT_EQ(back->lines.size(), c.lines.size()) << c.what;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      const ks::Sale &a = c.lines[i], &b = back->lines[i];
      EXPECT_EQ(std::tie(a.id, a.receipt_no, a.product_name, a.product_sku, a.customer_name,
                         a.notes, a.quantity_sold, a.unit_price_kobo, a.total_kobo, a.created_ms),
                std::tie(b.id, b.receipt_no, b.product_name, b.product_sku, b.customer_name,
                         b.notes, b.quantity_sold, b.unit_price_kobo, b.total_kobo, b.created_ms))
          << c.what << ", line " << i;
    }
  }
}

TEST(KeptSale, ReadsNothingFromATextItDidNotMake) {
  std::string good = ks::kept_sale_text({line("a1", "Soap", "S-1", 2, 150, "", "")}, 300, 300);
  const std::string bad[] = {
      "",
      "{\"receiptNo\":\"REC-000001\"}",        // an answer kept as it was sent
      good.substr(0, good.size() - 1),         // cut short
      good + "x",                              // more after it
      "k1;300;300;10:REC-000042;0:;0:;1;99;",  // more lines than it holds
      "k1;300;300;999:REC-000042",             // a text longer than what is left
      "k9" + good.substr(2),                   // another version
  };
  for (const auto& text : bad) EXPECT_FALSE(ks::read_kept_sale(text)) << text;
}

}  // namespace
