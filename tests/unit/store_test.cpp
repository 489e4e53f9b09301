// The store below the HTTP layer, on SQLite and on PostgreSQL from one set of cases: session
// expiry, stock that never goes negative, receipt numbering, tenancy, company removal, schema
// versions across reopening, and sales from many threads at once. Then what only PostgreSQL
// has: list versions and sign-in counts kept by the database, and a lost connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "server/db_uri.h"
#include "tests/unit/store_fixture.h"

namespace ks = korvante::server;
using store_fixture::Kind;

namespace {

class StoreTest : public store_fixture::StoreCase {
 protected:
  void SetUp() override {
    StoreCase::SetUp();
    if (!HasFatalFailure()) company_ = make_company("shop");
  }
  std::string make_company(const std::string& slug) {
    auto company = store_->create_company(
        {"Shop " + slug, slug, "c@" + slug + ".example", "", "", ""},
        ks::NewUser{"owner", "owner@" + slug + ".example", "hash", "company_admin"});
    EXPECT_TRUE(company.ok());
    return company.ok() ? company.value().id : std::string();
  }
  ks::Product product(std::int64_t quantity, std::int64_t price_kobo) {
    auto p = store_->create_product(company_, {"Oil", "O-1", "Food", "", quantity, price_kobo},
                                    std::nullopt);
    EXPECT_TRUE(p.ok());
    return p.value();
  }
  std::string company_;
};

TEST_P(StoreTest, SessionsExpireAndAreFoundOnlyByTheirDigest) {
  auto user = store_->find_user_by_email("OWNER@shop.example");
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user.value().company_id, company_);
  std::string digest = ks::token_digest("token-a");
  ASSERT_TRUE(store_->create_session(digest, user.value().id, 1000, 50).ok());
  EXPECT_EQ(store_->session_user(digest, 999).value().email, "owner@shop.example");
  EXPECT_EQ(store_->session_user(digest, 1000).error().kind, ks::StoreErrorKind::kNotFound);
  EXPECT_FALSE(store_->session_user(ks::token_digest("token-b"), 0).ok());
  ASSERT_TRUE(store_->delete_expired_sessions(1000).ok());
  EXPECT_FALSE(store_->session_user(digest, 0).ok());
}

TEST_P(StoreTest, AUserKeepsTheSessionsThatEndLastAndEndsOneAtATime) {
  auto owner = store_->find_user_by_email("owner@shop.example").value();
  make_company("other");
  auto other = store_->find_user_by_email("owner@other.example").value();
  auto digest = [](int i) { return ks::token_digest("token-" + std::to_string(i)); };
  // Created out of order: what counts is when a session ends.
  for (int i : {3, 1, 5, 2, 4}) {
    ASSERT_TRUE(store_->create_session(digest(i), owner.id, 1000 + i, 3).ok());
  }
  ASSERT_TRUE(store_->create_session(digest(9), other.id, 2000, 3).ok());
  for (int i = 1; i <= 5; ++i) {
    // The newest (4) is always kept; beside it those of the rest that end last (5, 3).
    EXPECT_EQ(store_->session_user(digest(i), 0).ok(), i >= 3) << i;
  }
  ASSERT_TRUE(store_->delete_session(digest(5)).ok());
  ASSERT_TRUE(store_->delete_session(ks::token_digest("never issued")).ok());
  EXPECT_FALSE(store_->session_user(digest(5), 0).ok());
  EXPECT_TRUE(store_->session_user(digest(4), 0).ok());
  EXPECT_TRUE(store_->session_user(digest(9), 0).ok());
}

TEST_P(StoreTest, TakenSlugsAndAddressesAreRefusedWhateverTheCase) {
  auto slug = store_->create_company({"Other", "shop", "o@o.example", "", "", ""}, std::nullopt);
  EXPECT_EQ(slug.error().kind, ks::StoreErrorKind::kSlugTaken);
  auto email = store_->create_company({"Other", "other", "o@o.example", "", "", ""},
                                      ks::NewUser{"x", "Owner@SHOP.example", "h", "r"});
  EXPECT_EQ(email.error().kind, ks::StoreErrorKind::kEmailTaken);
  EXPECT_EQ(
      store_->create_service_user({"root", "OWNER@shop.example", "h", "super_admin"}).error().kind,
      ks::StoreErrorKind::kEmailTaken);
  EXPECT_EQ(store_->count_companies().value(), 1);  // the refused ones left nothing behind
}

TEST_P(StoreTest, ARefusedSaleChangesNothing) {
  auto p = product(3, 115);
  auto r = sale(p.id, 2);
  r.lines.push_back({p.id, 2});  // the same product twice: 4 of 3
  auto refused = store_->record_sale(company_, r);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ks::StoreErrorKind::kInsufficientStock);
  EXPECT_EQ(refused.error().available, 3);  // the stock before the sale

  auto underpaid = sale(p.id, 1);
  underpaid.accept_total = [](std::int64_t total) { return total > 1000; };
  EXPECT_EQ(store_->record_sale(company_, underpaid).error().kind, ks::StoreErrorKind::kRejected);

  auto unknown = sale(p.id, 1);
  unknown.lines.push_back({"no-such-product", 1});
  auto u = store_->record_sale(company_, unknown);
  EXPECT_EQ(u.error().kind, ks::StoreErrorKind::kUnknownProduct);
  EXPECT_EQ(u.error().detail, "no-such-product");

  EXPECT_EQ(store_->get_product(company_, p.id).value().fields.quantity, 3);
  EXPECT_TRUE(store_fixture::sales_of(*store_, company_).value().empty());
}

// What a sale changed in the product list: the version it raised the lists to, and each
// product's stock after all its lines (one product on two lines counted once).
TEST_P(StoreTest, ARecordedSaleTellsItsVersionAndTheStockLeft) {
  auto a = product(10, 100);
  auto b = product(5, 100);
  std::int64_t before = store_->data_version(company_).value();
  ks::SaleRequest r = sale(a.id, 2);
  r.lines.push_back({b.id, 1});
  r.lines.push_back({a.id, 3});
  auto sold = store_->record_sale(company_, r);
  ASSERT_TRUE(sold.ok());
  EXPECT_EQ(sold.value().version, before + 1);
  EXPECT_EQ(sold.value().version, store_->data_version(company_).value());
  auto stock = sold.value().stock;
  std::sort(stock.begin(), stock.end());
  std::vector<std::pair<std::string, std::int64_t>> want{{a.id, 5}, {b.id, 4}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(stock, want);
}

TEST_P(StoreTest, ReceiptsNumberOnFromOneAndDeletionGivesStockBack) {
  auto p = product(10, 250);
  auto first = store_->record_sale(company_, sale(p.id, 4));
  auto second = store_->record_sale(company_, sale(p.id, 1));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first.value().lines[0].receipt_no, "REC-000001");
  EXPECT_EQ(second.value().lines[0].receipt_no, "REC-000002");
  EXPECT_EQ(first.value().lines[0].total_kobo, 1000);
  ASSERT_TRUE(store_->delete_sale(company_, first.value().lines[0].id).ok());
  EXPECT_EQ(store_->get_product(company_, p.id).value().fields.quantity, 9);
  // Numbers are never reused, even after a deletion.
  EXPECT_EQ(store_->record_sale(company_, sale(p.id, 1)).value().lines[0].receipt_no, "REC-000003");
}

TEST_P(StoreTest, SalesGivenWithoutWaitingAreEachToldOnceWhatTheyGot) {
  auto p = product(30, 100);
  // 40 sales of 1 against 30 units, all given from this thread before any is waited for.
  constexpr int kSales = 40;
  std::mutex mu;
  std::condition_variable told;
  std::vector<int> times(kSales, 0);
  std::vector<std::string> receipts;
  int refused = 0, heard = 0;
  for (int i = 0; i < kSales; ++i) {
    auto r = std::make_shared<ks::SaleRequest>(sale(p.id, 1));
    store_->record_sale_then(company_, r, [&, i](ks::StoreResult<ks::RecordedSale> sold) {
      std::lock_guard lock(mu);
      ++times[i];
      if (sold) {
        receipts.push_back(sold.value().lines.at(0).receipt_no);
      } else if (sold.error().kind == ks::StoreErrorKind::kInsufficientStock) {
        ++refused;
      }
      ++heard;
      told.notify_one();
    });
  }
  std::unique_lock lock(mu);
  told.wait(lock, [&] { return heard == kSales; });
  EXPECT_EQ(times, std::vector<int>(kSales, 1));
  EXPECT_EQ(receipts.size(), 30u);
  EXPECT_EQ(refused, 10);
  std::sort(receipts.begin(), receipts.end());
  EXPECT_EQ(std::unique(receipts.begin(), receipts.end()), receipts.end());
  EXPECT_EQ(store_->get_product(company_, p.id).value().fields.quantity, 0);
}

TEST_P(StoreTest, ListsRunNewestFirstWithTheLinesOfAReceiptInOrder) {
  auto a = product(5, 100);
  auto b = product(5, 200);
  auto products = store_fixture::products_of(*store_, company_).value();
  ASSERT_EQ(products.size(), 2u);
  EXPECT_EQ(products[0].id, b.id);
  ks::SaleRequest two = sale(b.id, 1);
  two.lines.push_back({a.id, 2});
  ASSERT_TRUE(store_->record_sale(company_, sale(a.id, 1)).ok());
  ASSERT_TRUE(store_->record_sale(company_, two).ok());
  auto sales = store_fixture::sales_of(*store_, company_).value();
  ASSERT_EQ(sales.size(), 3u);
  EXPECT_EQ(sales[0].receipt_no, "REC-000002");
  EXPECT_EQ(sales[0].unit_price_kobo, 200);
  EXPECT_EQ(sales[1].receipt_no, "REC-000002");
  EXPECT_EQ(sales[1].quantity_sold, 2);
  EXPECT_EQ(sales[2].receipt_no, "REC-000001");
}

TEST_P(StoreTest, AnotherCompanysIdsReadAsNotFound) {
  auto p = store_->create_product(company_, {"Soap", "S", "C", "", 5, 100},
                                  ks::ImageData{"image/png", std::string("\x89PNG\0\x01", 6)});
  ASSERT_TRUE(p.ok());
  auto sold = store_->record_sale(company_, sale(p.value().id, 1));
  ASSERT_TRUE(sold.ok());
  std::string other = make_company("other");
  const std::string& id = p.value().id;
  EXPECT_EQ(store_->get_product(other, id).error().kind, ks::StoreErrorKind::kNotFound);
  EXPECT_EQ(store_->update_product(other, id, {"X", "X", "X", "", 1, 1}, std::nullopt).error().kind,
            ks::StoreErrorKind::kNotFound);
  EXPECT_EQ(store_->delete_product(other, id).error().kind, ks::StoreErrorKind::kNotFound);
  EXPECT_EQ(store_->record_sale(other, sale(id, 1)).error().kind,
            ks::StoreErrorKind::kUnknownProduct);
  EXPECT_EQ(store_->delete_sale(other, sold.value().lines[0].id).error().kind,
            ks::StoreErrorKind::kNotFound);
  EXPECT_TRUE(store_fixture::products_of(*store_, other).value().empty());
  EXPECT_TRUE(store_fixture::sales_of(*store_, other).value().empty());
  // Untouched, the image bytes included.
  EXPECT_EQ(store_->get_product(company_, id).value().fields.quantity, 4);
  EXPECT_EQ(store_->get_image(p.value().image_id).value().bytes, std::string("\x89PNG\0\x01", 6));
}

TEST_P(StoreTest, AnUpdateKeepsOrReplacesTheImage) {
  auto p = store_->create_product(company_, {"Soap", "S", "C", "", 5, 100},
                                  ks::ImageData{"image/png", "first"});
  ASSERT_TRUE(p.ok());
  std::string first = p.value().image_id;
  auto kept = store_->update_product(company_, p.value().id, {"Soap 2", "S", "C", "d", 6, 100},
                                     std::nullopt);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept.value().image_id, first);
  EXPECT_EQ(kept.value().fields.description, "d");
  auto replaced = store_->update_product(company_, p.value().id, kept.value().fields,
                                         ks::ImageData{"image/gif", "second"});
  ASSERT_TRUE(replaced.ok());
  EXPECT_NE(replaced.value().image_id, first);
  EXPECT_FALSE(store_->get_image(first).ok());
  EXPECT_EQ(store_->get_image(replaced.value().image_id).value().content_type, "image/gif");
  ASSERT_TRUE(store_->delete_product(company_, p.value().id).ok());
  EXPECT_FALSE(store_->get_image(replaced.value().image_id).ok());
}

TEST_P(StoreTest, ACompanyGoesWithEverythingItOwns) {
  auto p = store_->create_product(company_, {"Soap", "S", "C", "", 5, 100},
                                  ks::ImageData{"image/png", "bytes"});
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(store_->record_sale(company_, sale(p.value().id, 1)).ok());
  ASSERT_TRUE(store_->delete_company(company_).ok());
  EXPECT_FALSE(store_->find_user_by_email("owner@shop.example").ok());
  EXPECT_FALSE(store_->get_image(p.value().image_id).ok());
  EXPECT_TRUE(store_fixture::products_of(*store_, company_).value().empty());
  EXPECT_TRUE(store_fixture::sales_of(*store_, company_).value().empty());
  EXPECT_EQ(store_->count_companies().value(), 0);
  EXPECT_EQ(store_->delete_company(company_).error().kind, ks::StoreErrorKind::kNotFound);
}

TEST_P(StoreTest, ReopeningKeepsTheDataAndRefusesANewerSchema) {
  product(7, 1);
  store_.reset();
  auto again = db_->open();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(store_fixture::products_of(*again.value(), company_).value().size(), 1u);
  again.value().reset();

  db_->set_schema_version(db_->schema_version() + 1);
  auto newer = db_->open();
  ASSERT_FALSE(newer.ok());
  EXPECT_NE(newer.error().find("newer"), std::string::npos) << newer.error();
}

// A SQLite database of the first schema (the build before list versions and sign-in counts)
// opens, keeps its rows and gains what the new schema adds.
TEST_P(StoreTest, ADatabaseOfTheFirstSchemaOpensAndMigrates) {
  if (GetParam() != Kind::kSqlite) GTEST_SKIP() << "the first schema was SQLite's only";
  auto p = product(4, 250);
  store_.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_->location().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "DROP TABLE sale_keys; DROP TABLE sign_in_failures; ALTER TABLE "
                         "companies DROP COLUMN data_version; DROP INDEX products_image; "
                         "DROP INDEX sales_company; "
                         "CREATE INDEX sales_company ON sales(company_id, receipt_seq, seq); "
                         "PRAGMA user_version = 1",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);

  auto again = db_->open();
  ASSERT_TRUE(again.ok()) << again.error();
  auto& s = *again.value();
  EXPECT_EQ(store_fixture::products_of(s, company_).value().at(0).price_kobo, 250);
  EXPECT_EQ(s.data_version(company_).value(), 0);
  ASSERT_TRUE(s.record_sale(company_, sale(p.id, 1)).ok());
  EXPECT_EQ(s.data_version(company_).value(), 1);
  EXPECT_EQ(s.add_sign_in_failure("owner@shop.example", 5, 100).value().count, 1);
}

// Keys kept by earlier builds are still answered after the moves that followed, and run out as
// before: in the table ordered by key with their answers as sent, and in the table ordered by age
// found by the company and the key.
TEST_P(StoreTest, SaleKeysOfEarlierSchemasAreStillAnswered) {
  if (GetParam() != Kind::kSqlite) GTEST_SKIP() << "the moves are SQLite's";
  const std::string by_key =
      "CREATE TABLE sale_keys (company_id TEXT NOT NULL REFERENCES companies(id) ON DELETE "
      "CASCADE, key TEXT NOT NULL, digest BLOB NOT NULL, answer TEXT NOT NULL, created_ms INTEGER "
      "NOT NULL, PRIMARY KEY (company_id, key)) WITHOUT ROWID; "
      "CREATE INDEX sale_keys_age ON sale_keys(company_id, created_ms); ";
  const std::string by_age =
      "CREATE TABLE sale_keys (seq INTEGER PRIMARY KEY, company_id TEXT NOT NULL REFERENCES "
      "companies(id) ON DELETE CASCADE, key TEXT NOT NULL, digest BLOB NOT NULL, answer TEXT NOT "
      "NULL, created_ms INTEGER NOT NULL); "
      "CREATE UNIQUE INDEX sale_keys_key ON sale_keys(company_id, key); ";
  const struct {
    int version;
    const std::string& table;
  } cases[] = {{4, by_key}, {5, by_age}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto p = product(10, 100);
    store_.reset();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_->location().c_str(), &db), SQLITE_OK);
    const std::string earlier =
        "DROP TABLE sale_keys; " + c.table +
        "INSERT INTO sale_keys (company_id, key, digest, answer, created_ms) VALUES ('" + company_ +
        "', 'kept', 'd1', '{\"receiptNo\":\"REC-000007\"}', 5000), ('" + company_ +
        "', 'old', 'd1', '{}', 1000); PRAGMA user_version = " + std::to_string(c.version);
    ASSERT_EQ(sqlite3_exec(db, earlier.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);

    auto again = db_->open();
    ASSERT_TRUE(again.ok()) << again.error();
    store_ = std::move(again).value();
    auto keyed = [&](const char* key, const char* digest, std::int64_t at) {
      ks::SaleRequest r = sale(p.id, 1);
      r.key = key;
      r.key_digest = digest;
      r.created_ms = at;
      r.answer = [](const ks::RecordedSale&) { return std::string("new"); };
      return store_->record_sale(company_, r);
    };
    const std::int64_t t = 1000 + ks::kSaleKeyKeepMs;  // "old" has just run out, "kept" has not
    auto kept = keyed("kept", "d1", t);
    ASSERT_TRUE(kept.ok());
    EXPECT_TRUE(kept.value().replayed);
    EXPECT_EQ(kept.value().answer, "{\"receiptNo\":\"REC-000007\"}");
    EXPECT_EQ(keyed("kept", "d2", t).error().kind, ks::StoreErrorKind::kKeyReused);
    auto old = keyed("old", "d1", t);
    ASSERT_TRUE(old.ok());
    EXPECT_FALSE(old.value().replayed);
    EXPECT_TRUE(keyed("old", "d1", t + 1).value().replayed);
    EXPECT_EQ(store_->get_product(company_, p.id).value().fields.quantity, 9);
    EXPECT_EQ(db_->scalar("SELECT count(*) FROM sale_keys"), 2);
  }
}

// Threads selling two products in both line orders: no sale oversells, none fails for another
// reason (a deadlock would), and every receipt number is used once.
TEST_P(StoreTest, ConcurrentSalesNeverOversellAndNumberReceiptsOnce) {
  auto a = product(40, 1);
  auto b = product(40, 1);
  constexpr int kThreads = 8, kSalesEach = 12;
  std::atomic<int> failures{0}, refused{0};
  std::vector<std::vector<std::string>> receipts(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSalesEach; ++i) {
        ks::SaleRequest r = sale(t % 2 ? a.id : b.id, 1);
        r.lines.push_back({t % 2 ? b.id : a.id, 1});
        auto sold = store_->record_sale(company_, r);
        if (sold) {
          receipts[t].push_back(sold.value().lines[0].receipt_no);
        } else if (sold.error().kind == ks::StoreErrorKind::kInsufficientStock) {
          ++refused;
        } else {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  std::set<std::string> distinct;
  std::size_t made = 0;
  for (const auto& list : receipts) {
    made += list.size();
    distinct.insert(list.begin(), list.end());
  }
  EXPECT_EQ(made, 40u);  // 96 tried, 40 of each product
  EXPECT_EQ(refused, kThreads * kSalesEach - 40);
  EXPECT_EQ(distinct.size(), made);
  EXPECT_EQ(store_->get_product(company_, a.id).value().fields.quantity, 0);
  EXPECT_EQ(store_fixture::sales_of(*store_, company_).value().size(), 2 * made);
}

// A sale's key: the same request again gets the answer kept with it and sells nothing; another
// request with it is refused; another company, or the key once it has run out, sells anew.
TEST_P(StoreTest, AKeyedSaleIsRecordedOncePerCompanyWhileItsKeyIsKept) {
  auto p = product(100, 10);
  std::string other = make_company("other");
  auto q = store_->create_product(other, {"Salt", "S-1", "Food", "", 100, 10}, std::nullopt);
  ASSERT_TRUE(q.ok());
  int answers = 0;
  auto keyed = [&](const std::string& product_id, const char* digest, std::int64_t at) {
    ks::SaleRequest r = sale(product_id, 2);
    r.key = "till-1/cart-1";
    r.key_digest = digest;
    r.created_ms = at;
    r.answer = [&](const ks::RecordedSale& sold) {
      return "answer " + std::to_string(++answers) + " " + sold.lines.at(0).receipt_no;
    };
    return r;
  };
  const std::int64_t t0 = 1'000'000;
  struct Case {
    const char* what;
    std::string company, product_id;
    const char* digest;
    std::int64_t at;
    std::string answer;  // empty: refused as reused
    bool replayed;
    std::int64_t stock_after;
  };
  const Case cases[] = {
      {"first", company_, p.id, "d1", t0, "answer 1 REC-000001", false, 98},
      {"repeat", company_, p.id, "d1", t0 + 5, "answer 1 REC-000001", true, 98},
      {"another request", company_, p.id, "d2", t0 + 6, "", false, 98},
      {"last moment kept", company_, p.id, "d1", t0 + ks::kSaleKeyKeepMs - 1, "answer 1 REC-000001",
       true, 98},
      {"another company", other, q.value().id, "d2", t0 + 7, "answer 2 REC-000001", false, 98},
      {"run out", company_, p.id, "d2", t0 + ks::kSaleKeyKeepMs, "answer 3 REC-000002", false, 96},
      {"repeat of the new one", company_, p.id, "d2", t0 + ks::kSaleKeyKeepMs + 1,
       "answer 3 REC-000002", true, 96},
  };
  for (const auto& c : cases) {
    auto sold = store_->record_sale(c.company, keyed(c.product_id, c.digest, c.at));
    if (c.answer.empty()) {
      ASSERT_FALSE(sold.ok()) << c.what;
      EXPECT_EQ(sold.error().kind, ks::StoreErrorKind::kKeyReused) << c.what;
    } else {
      ASSERT_TRUE(sold.ok()) << c.what;
      EXPECT_EQ(sold.value().answer, c.answer) << c.what;
      EXPECT_EQ(sold.value().replayed, c.replayed) << c.what;
      EXPECT_EQ(sold.value().lines.empty(), c.replayed) << c.what;
    }
    EXPECT_EQ(store_->get_product(company_, p.id).value().fields.quantity, c.stock_after) << c.what;
  }
  EXPECT_EQ(store_fixture::sales_of(*store_, company_).value().size(), 2u);
  EXPECT_EQ(store_fixture::sales_of(*store_, other).value().size(), 1u);
  // A refused sale keeps no key: the same key sells once the stock is there.
  ks::SaleRequest big = keyed(p.id, "d3", t0 + 2 * ks::kSaleKeyKeepMs);
  big.key = "till-1/cart-2";
  big.lines[0].quantity = 500;
  EXPECT_EQ(store_->record_sale(company_, big).error().kind,
            ks::StoreErrorKind::kInsufficientStock);
  big.lines[0].quantity = 1;
  EXPECT_FALSE(store_->record_sale(company_, big).value().replayed);
  // The company's keys go with it.
  ASSERT_TRUE(store_->delete_company(other).ok());
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM sale_keys"), 1);
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, store_fixture::kAllKinds, store_fixture::kind_name);

// A SQLite store knows without a query each company's version and whether a session may have
// ended, from its own writes and from the counts that every store on the file keeps.
class SqliteMemoryTest : public StoreTest {};

TEST_P(SqliteMemoryTest, KnowsVersionsAndEndedSessionsWhoeverWrote) {
  auto other = db_->open();  // as another process on the same file would
  ASSERT_TRUE(other.ok());
  auto in_database = [&] { return db_->scalar("SELECT data_version FROM companies"); };
  auto generation = [&] { return store_->auth_generation().value(); };
  std::uint64_t g = generation();
  auto user = store_->find_user_by_email("owner@shop.example").value();
  ASSERT_TRUE(store_->create_session(ks::token_digest("t"), user.id, 5000, 50).ok());
  auto p = product(3, 100);
  ASSERT_TRUE(store_->record_sale(company_, sale(p.id, 2)).ok());
  EXPECT_FALSE(store_->record_sale(company_, sale(p.id, 2)).ok());  // refused: 1 left
  EXPECT_EQ(store_->known_version(company_), in_database());
  EXPECT_EQ(store_->data_version(company_).value(), in_database());
  EXPECT_EQ(generation(), g) << "new sessions and sales end no session";

  // A write of the other store: not known here until read from the database again.
  ASSERT_TRUE(other.value()->record_sale(company_, sale(p.id, 1)).ok());
  EXPECT_FALSE(store_->known_version(company_));
  EXPECT_EQ(store_->data_version(company_).value(), in_database());
  EXPECT_EQ(store_->known_version(company_), in_database());

  ASSERT_TRUE(other.value()->delete_expired_sessions(6000).ok());
  EXPECT_GT(generation(), g);
  std::uint64_t before_removal = generation();
  ASSERT_TRUE(store_->delete_company(company_).ok());
  EXPECT_GT(generation(), before_removal);
  EXPECT_FALSE(store_->known_version(company_));
  EXPECT_EQ(store_->data_version(company_).error().kind, ks::StoreErrorKind::kNotFound);
}

INSTANTIATE_TEST_SUITE_P(Stores, SqliteMemoryTest, ::testing::Values(Kind::kSqlite),
                         store_fixture::kind_name);

TEST_P(SqliteMemoryTest, TheLogIsCopiedBackWhileSalesRun) {
  // Each sale its own commit of a few pages: without the copies back the log would hold them
  // all (over 15,000 pages of 4 KiB); the writer lets it grow to 8,000 at most.
  auto p = product(100000, 100);
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(store_->record_sale(company_, sale(p.id, 1)).ok());
  auto log_bytes = std::filesystem::file_size(db_->location() + "-wal");
  EXPECT_LT(log_bytes, 9000u * (4096 + 24));
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM sales"), 3000);
}

class PostgresStoreTest : public StoreTest {};

TEST_P(PostgresStoreTest, EveryListChangeRaisesTheVersionAndNothingElseDoes) {
  auto version = [&] { return store_->data_version(company_).value(); };
  std::int64_t v = version();
  auto expect_raised = [&](const char* what) {
    std::int64_t now = version();
    EXPECT_GT(now, v) << what;
    v = now;
  };
  auto p = product(5, 100);
  expect_raised("create");
  ASSERT_TRUE(store_
                  ->update_product(company_, p.id, {"New", "N", "C", "", 5, 100},
                                   ks::ImageData{"image/png", "x"})
                  .ok());
  expect_raised("update");
  auto sold = store_->record_sale(company_, sale(p.id, 1));
  ASSERT_TRUE(sold.ok());
  expect_raised("sale");
  ASSERT_TRUE(store_->delete_sale(company_, sold.value().lines[0].id).ok());
  expect_raised("sale deletion");
  ASSERT_TRUE(store_->delete_product(company_, p.id).ok());
  expect_raised("product deletion");

  // Refused writes, reads and another company's writes leave it.
  EXPECT_FALSE(store_->record_sale(company_, sale("missing", 1)).ok());
  EXPECT_FALSE(store_->delete_product(company_, p.id).ok());
  (void)store_fixture::products_of(*store_, company_);
  std::string other = make_company("other");
  ASSERT_TRUE(store_->create_product(other, {"O", "O", "O", "", 1, 1}, std::nullopt).ok());
  EXPECT_EQ(version(), v);
  EXPECT_EQ(store_->data_version("no-such-company").error().kind, ks::StoreErrorKind::kNotFound);
}

TEST_P(PostgresStoreTest, SignInFailuresCountInAWindowAndNoneIsLostToConcurrency) {
  const std::int64_t kWindow = 1000;
  EXPECT_EQ(store_->sign_in_failures("a@x.example", 5000, kWindow).value().count, 0);
  EXPECT_EQ(store_->add_sign_in_failure("a@x.example", 5000, kWindow).value().count, 1);
  auto two = store_->add_sign_in_failure("a@x.example", 5999, kWindow).value();
  EXPECT_EQ(two.count, 2);
  EXPECT_EQ(two.last_failure_ms, 5999);
  EXPECT_EQ(store_->sign_in_failures("a@x.example", 6998, kWindow).value().count, 2);
  EXPECT_EQ(store_->sign_in_failures("a@x.example", 6999, kWindow).value().count, 0);
  EXPECT_EQ(store_->add_sign_in_failure("a@x.example", 6999, kWindow).value().count, 1);
  EXPECT_EQ(store_->sign_in_failures("b@x.example", 6999, kWindow).value().count, 0);
  ASSERT_TRUE(store_->clear_sign_in_failures("a@x.example").ok());
  EXPECT_EQ(store_->sign_in_failures("a@x.example", 7000, kWindow).value().count, 0);

  // Two stores stand for two processes on the database.
  auto second = db_->open();
  ASSERT_TRUE(second.ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    ks::Store& s = t % 2 ? *store_ : *second.value();
    threads.emplace_back([&s] {
      for (int i = 0; i < 25; ++i) s.add_sign_in_failure("c@x.example", 10000, kWindow);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store_->sign_in_failures("c@x.example", 10000, kWindow).value().count, 200);
}

TEST_P(PostgresStoreTest, LostConnectionsAreReplacedAndTheCallsThatMetThemRunAgain) {
  auto opened = db_->open(1);
  ASSERT_TRUE(opened.ok());
  auto& store = *opened.value();
  auto p = product(5, 1);
  ASSERT_TRUE(store_fixture::products_of(store, company_).ok());
  const char* cut =
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
      "WHERE datname = current_database() AND pid <> pg_backend_pid()";
  store_fixture::pg_exec(db_->location(), cut);
  EXPECT_EQ(store_fixture::products_of(store, company_).value().size(), 1u);
  store_fixture::pg_exec(db_->location(), cut);
  EXPECT_TRUE(store.record_sale(company_, sale(p.id, 1)).ok());
  // The other store's pooled connections went the same way, and recover the same way.
  EXPECT_EQ(store_->count_companies().value(), 1);
  EXPECT_EQ(store_->get_product(company_, p.id).value().fields.quantity, 4);
}

// Two stores stand for two processes: the second sale with the key waits for the first to end,
// then gets its answer (or, past the lock time-out, kKeyBusy), and the sale is recorded once.
TEST_P(PostgresStoreTest, ASaleKeyInUseElsewhereWaitsForTheFirstSale) {
  auto p = product(10, 1);
  auto second = db_->open();
  ASSERT_TRUE(second.ok());
  std::promise<void> inside, go_on;
  auto keyed = [&](bool first) {
    ks::SaleRequest r = sale(p.id, 1);
    r.key = "k";
    r.key_digest = "d";
    r.answer = [](const ks::RecordedSale& sold) { return sold.lines.at(0).receipt_no; };
    if (first) {
      r.accept_total = [&](std::int64_t) {
        inside.set_value();
        go_on.get_future().wait();
        return true;
      };
    }
    return r;
  };
  std::thread first(
      [&] { EXPECT_EQ(store_->record_sale(company_, keyed(true)).value().answer, "REC-000001"); });
  inside.get_future().wait();
  auto again = std::async(std::launch::async,
                          [&] { return second.value()->record_sale(company_, keyed(false)); });
  EXPECT_EQ(again.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  go_on.set_value();
  first.join();
  auto answer = again.get();
  if (answer.ok()) {
    EXPECT_TRUE(answer.value().replayed);
    EXPECT_EQ(answer.value().answer, "REC-000001");
  } else {
    EXPECT_EQ(answer.error().kind, ks::StoreErrorKind::kKeyBusy);
  }
  EXPECT_EQ(store_fixture::sales_of(*store_, company_).value().size(), 1u);
}

// An up-to-date schema is only read at start-up: a role that may not create tables opens it.
TEST_P(PostgresStoreTest, AnUpToDateDatabaseOpensForARoleWithoutCreate) {
  store_fixture::pg_exec(
      db_->location(),
      "CREATE ROLE clerk LOGIN PASSWORD 'clerk-pw'; "
      "REVOKE CREATE ON SCHEMA public FROM PUBLIC; GRANT USAGE ON SCHEMA public TO clerk; "
      "GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO clerk");
  std::string uri = db_->location();
  uri.replace(uri.find("korvante:"), uri.find('@') - uri.find("korvante:"), "clerk:clerk-pw");
  auto clerk = ks::PostgresStore::open(uri, 2);
  store_fixture::pg_exec(db_->location(), "DROP OWNED BY clerk; DROP ROLE clerk");
  ASSERT_TRUE(clerk.ok()) << clerk.error();
}

TEST_P(PostgresStoreTest, AnUnreachableDatabaseIsAMessageWithoutThePassword) {
  auto s = ks::PostgresStore::open("postgresql://korvante:hunter2@127.0.0.1:1/none", 1);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("postgresql://korvante:***@127.0.0.1:1/none"), std::string::npos)
      << s.error();
  EXPECT_EQ(s.error().find("hunter2"), std::string::npos);
  // libpq quotes a malformed escape of the URI in its own message.
  auto bad = ks::PostgresStore::open("postgresql://korvante:pgsec%zzretPW42@127.0.0.1:1/none", 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().find("retPW42"), std::string::npos) << bad.error();
}

TEST(PrintableDb, HidesEveryFormOfThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"./data/k.db", "./data/k.db"},
      {"postgresql://u:secret@h:5432/db", "postgresql://u:***@h:5432/db"},
      {"postgres://u:p%40ss@h/db?sslmode=require", "postgres://u:***@h/db?sslmode=require"},
      {"postgresql://u@h/db?sslmode=require&password=secret&x=1",
       "postgresql://u@h/db?sslmode=require&password=***&x=1"},
      {"postgresql://h/db?password=secret", "postgresql://h/db?password=***"},
      {"postgresql://u@h/db", "postgresql://u@h/db"},
  };
  for (const auto& [uri, shown] : cases) EXPECT_EQ(ks::printable_db(uri), shown) << uri;
  // Messages quote the password as written or decoded.
  const std::tuple<const char*, const char*, const char*> messages[] = {
      {"postgresql://u:pgsec%zzretPW42@h/d", "invalid percent-encoded token: \"pgsec%zzretPW42\"",
       "invalid percent-encoded token: \"***\""},
      {"postgresql://u:p%40ss@h/d", "no p@ss, no p%40ss", "no ***, no ***"},
      {"postgresql://u@h/d?password=hunter2", "bad value hunter2", "bad value ***"},
      {"./data/k.db", "disk I/O error", "disk I/O error"},
  };
  for (const auto& [uri, message, masked] : messages) {
    EXPECT_EQ(ks::mask_db_secrets(message, uri), masked) << uri;
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, PostgresStoreTest, ::testing::Values(Kind::kPostgres),
                         store_fixture::kind_name);

}  // namespace
