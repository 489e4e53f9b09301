// What every Store keeps beside the records: the per-company list version that answer caches
// rely on, and the sign-in failure counts shared by every server process. Written against the
// Store interface; every case runs on each store.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "server/crypto.h"
#include "tests/unit/store_fixture.h"

namespace ks = korvante::server;

namespace {

class StoreCountsTest : public store_fixture::StoreCase {
 protected:
  void SetUp() override {
    StoreCase::SetUp();
    if (!HasFatalFailure()) company_ = add_company("shop");
  }
  ks::Store& store() { return *store_; }
  std::string add_company(const std::string& slug) {
    auto c =
        store().create_company({"Shop", slug, "c@" + slug + ".example", "", "", ""}, std::nullopt);
    EXPECT_TRUE(c.ok());
    return c.value().id;
  }
  std::int64_t version(const std::string& company) {
    auto v = store().data_version(company);
    EXPECT_TRUE(v.ok());
    return v.ok() ? v.value() : -1;
  }

  std::string company_;
};

TEST_P(StoreCountsTest, EveryWriteThatChangesAListRaisesOnlyItsCompanysVersion) {
  std::string other = add_company("other");
  const ks::ProductFields fields{"Oil", "O-1", "Food", "", 5, 100};
  std::string product_id, sale_id;
  struct Step {
    const char* what;
    std::function<bool()> run;
    bool raises;
  };
  const Step steps[] = {
      {"create product",
       [&] {
         auto p = store().create_product(company_, fields, std::nullopt);
         product_id = p.ok() ? p.value().id : "";
         return p.ok();
       },
       true},
      {"update product",
       [&] { return store().update_product(company_, product_id, fields, {}).ok(); }, true},
      {"new image",
       [&] {
         return store()
             .update_product(company_, product_id, fields, ks::ImageData{"image/png", "x"})
             .ok();
       },
       true},
      {"sale",
       [&] {
         auto s = store().record_sale(company_, sale(product_id, 2));
         sale_id = s.ok() ? s.value().lines[0].id : "";
         return s.ok();
       },
       true},
      {"refused sale", [&] { return !store().record_sale(company_, sale(product_id, 99)).ok(); },
       false},
      {"sale deleted", [&] { return store().delete_sale(company_, sale_id).ok(); }, true},
      {"other company's product missing",
       [&] { return !store().delete_product(other, product_id).ok(); }, false},
      {"product deleted", [&] { return store().delete_product(company_, product_id).ok(); }, true},
  };
  std::int64_t other_before = version(other);
  for (const auto& step : steps) {
    std::int64_t before = version(company_);
    ASSERT_TRUE(step.run()) << step.what;
    EXPECT_EQ(version(company_) > before, step.raises) << step.what;
    EXPECT_GE(version(company_), before) << step.what;
  }
  EXPECT_EQ(version(other), other_before);
  EXPECT_EQ(store().data_version("no-such-company").error().kind, ks::StoreErrorKind::kNotFound);
}

TEST_P(StoreCountsTest, SignInFailuresCountWithinTheWindowAndClear) {
  constexpr std::int64_t kWindow = 1000;
  auto add = [&](const std::string& key, std::int64_t now) {
    auto r = store().add_sign_in_failure(key, now, kWindow);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : ks::SignInFailures{};
  };
  auto read = [&](const std::string& key, std::int64_t now) {
    auto r = store().sign_in_failures(key, now, kWindow);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value().count : -1;
  };
  EXPECT_EQ(read("a@x.example", 10), 0);
  EXPECT_EQ(add("a@x.example", 10).count, 1);
  EXPECT_EQ(add("a@x.example", 500).count, 2);
  auto third = add("a@x.example", 1400);  // within the window of the latest failure
  EXPECT_EQ(third.count, 3);
  EXPECT_EQ(third.last_failure_ms, 1400);
  EXPECT_EQ(read("a@x.example", 2399), 3);
  EXPECT_EQ(read("a@x.example", 2400), 0);  // the latest failure is a window old
  EXPECT_EQ(read("b@x.example", 2000), 0);
  EXPECT_EQ(add("a@x.example", 2400).count, 1);  // a count that read as 0 starts again

  add("b@x.example", 2400);
  ASSERT_TRUE(store().clear_sign_in_failures("a@x.example").ok());
  EXPECT_EQ(read("a@x.example", 2400), 0);
  EXPECT_EQ(read("b@x.example", 2400), 1);
}

// Counts that have run out go with a later failure, so that an attacker's guessed addresses do
// not pile up in the database.
TEST_P(StoreCountsTest, CountsThatRanOutAreRemoved) {
  constexpr std::int64_t kWindow = 1000;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(store().add_sign_in_failure("guess" + std::to_string(i), 10, kWindow).ok());
  }
  ASSERT_TRUE(store().add_sign_in_failure("late@x.example", 900, kWindow).ok());
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM sign_in_failures"), 21);
  ASSERT_TRUE(store().add_sign_in_failure("new@x.example", 1010, kWindow).ok());
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM sign_in_failures"), 2);  // late and new
  EXPECT_EQ(store().sign_in_failures("late@x.example", 1010, kWindow).value().count, 1);
}

TEST_P(StoreCountsTest, FailuresAddedAtOnceAreAllCounted) {
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(store().add_sign_in_failure("k@x.example", 100, 60'000).ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store().sign_in_failures("k@x.example", 100, 60'000).value().count, kThreads * kEach);
}

// The row-at-a-time lists answer what the whole lists answer, in the same order.
TEST_P(StoreCountsTest, ScannedRowsAreTheListedOnes) {
  auto soap = store().create_product(company_, {"Soap", "S-1", "Home", "long text", 9, 150},
                                     ks::ImageData{"image/png", "x"});
  auto oil = store().create_product(company_, {"Oil", "O-1", "Food", "", 5, 99}, std::nullopt);
  ASSERT_TRUE(soap.ok() && oil.ok());
  ks::SaleRequest r = sale(soap.value().id, 2);
  r.lines.push_back({oil.value().id, 1});
  r.customer_name = "Ada";
  auto first = store().record_sale(company_, r);
  auto second = store().record_sale(company_, sale(oil.value().id, 3));
  ASSERT_TRUE(first.ok() && second.ok());

  std::vector<std::string> scanned, listed;
  ASSERT_TRUE(store()
                  .scan_products(company_,
                                 [&](const ks::ProductListRow& p) {
                                   scanned.push_back(std::string(p.id) + "|" + std::string(p.name) +
                                                     "|" + std::string(p.image_id) + "|" +
                                                     std::to_string(p.quantity) + "|" +
                                                     std::to_string(p.price_kobo));
                                 })
                  .ok());
  // Most recent first, each as stored.
  for (const auto* made : {&oil, &soap}) {
    auto p = store().get_product(company_, made->value().id).value();
    listed.push_back(p.id + "|" + p.fields.name + "|" + p.image_id + "|" +
                     std::to_string(p.fields.quantity) + "|" + std::to_string(p.fields.price_kobo));
  }
  EXPECT_EQ(scanned, listed);
  EXPECT_EQ(scanned.size(), 2u);

  scanned.clear(), listed.clear();
  ASSERT_TRUE(store()
                  .scan_sales(company_,
                              [&](const ks::SaleListRow& s) {
                                scanned.push_back(std::string(s.receipt_no) + "|" +
                                                  std::string(s.product_name) + "|" +
                                                  std::string(s.customer_name) + "|" +
                                                  std::to_string(s.total_kobo));
                              })
                  .ok());
  // The most recent receipt first, its lines in the order sold.
  for (const auto* recorded : {&second, &first}) {
    for (const auto& s : recorded->value().lines)
      listed.push_back(s.receipt_no + "|" + s.product_name + "|" + s.customer_name + "|" +
                       std::to_string(s.total_kobo));
  }
  EXPECT_EQ(scanned, listed);
  EXPECT_EQ(scanned.size(), 3u);
}

TEST_P(StoreCountsTest, SlugLookupBeforeCostlyWork) {
  EXPECT_TRUE(store().company_slug_taken("shop").value());
  EXPECT_FALSE(store().company_slug_taken("shop-2").value());
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreCountsTest, store_fixture::kAllKinds,
                         store_fixture::kind_name);

}  // namespace
