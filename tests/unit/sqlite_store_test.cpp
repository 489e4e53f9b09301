// The SQLite store below the HTTP layer: session expiry, stock that never goes negative,
// receipt numbering, company removal, and schema versions across reopening.
#include "server/sqlite_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "server/crypto.h"

namespace ks = korvante::server;

namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ks::init_crypto());
    dir_ = std::filesystem::temp_directory_path() / ("korvante-store-" + ks::random_hex(6));
    path_ = (dir_ / "nested" / "k.db").string();
    auto opened = ks::SqliteStore::open(path_);
    ASSERT_TRUE(opened.ok()) << opened.error();
    store_ = std::move(opened).value();
    auto company =
        store_->create_company({"Shop", "shop", "c@shop.example", "", "", ""},
                               ks::NewUser{"owner", "owner@shop.example", "hash", "company_admin"});
    ASSERT_TRUE(company.ok());
    company_ = company.value().id;
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  ks::Product product(std::int64_t quantity, std::int64_t price_kobo) {
    auto p = store_->create_product(company_, {"Oil", "O-1", "Food", "", quantity, price_kobo},
                                    std::nullopt);
    EXPECT_TRUE(p.ok());
    return p.value();
  }
  ks::SaleRequest sale(const std::string& product_id, std::int64_t qty) {
    ks::SaleRequest r;
    r.lines = {{product_id, qty}};
    r.created_ms = 1;
    return r;
  }

  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<ks::SqliteStore> store_;
  std::string company_;
};

TEST_F(StoreTest, SessionsExpireAndAreFoundOnlyByTheirDigest) {
  auto user = store_->find_user_by_email("OWNER@shop.example");
  ASSERT_TRUE(user.ok());
  std::string digest = ks::token_digest("token-a");
  ASSERT_TRUE(store_->create_session(digest, user.value().id, 1000).ok());
  EXPECT_TRUE(store_->session_user(digest, 999).ok());
  EXPECT_EQ(store_->session_user(digest, 1000).error().kind, ks::StoreErrorKind::kNotFound);
  EXPECT_FALSE(store_->session_user(ks::token_digest("token-b"), 0).ok());
  ASSERT_TRUE(store_->delete_expired_sessions(1000).ok());
  EXPECT_FALSE(store_->session_user(digest, 0).ok());
}

TEST_F(StoreTest, ARefusedSaleChangesNothing) {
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

  EXPECT_EQ(store_->get_product(company_, p.id).value().fields.quantity, 3);
  EXPECT_TRUE(store_->list_sales(company_).value().empty());
}

TEST_F(StoreTest, ReceiptsNumberOnFromOneAndDeletionGivesStockBack) {
  auto p = product(10, 250);
  auto first = store_->record_sale(company_, sale(p.id, 4));
  auto second = store_->record_sale(company_, sale(p.id, 1));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first.value()[0].receipt_no, "REC-000001");
  EXPECT_EQ(second.value()[0].receipt_no, "REC-000002");
  EXPECT_EQ(first.value()[0].total_kobo, 1000);
  ASSERT_TRUE(store_->delete_sale(company_, first.value()[0].id).ok());
  EXPECT_EQ(store_->get_product(company_, p.id).value().fields.quantity, 9);
  // Numbers are never reused, even after a deletion.
  EXPECT_EQ(store_->record_sale(company_, sale(p.id, 1)).value()[0].receipt_no, "REC-000003");
}

TEST_F(StoreTest, ACompanyGoesWithEverythingItOwns) {
  auto p = store_->create_product(company_, {"Soap", "S", "C", "", 5, 100},
                                  ks::ImageData{"image/png", "bytes"});
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(store_->record_sale(company_, sale(p.value().id, 1)).ok());
  ASSERT_TRUE(store_->delete_company(company_).ok());
  EXPECT_FALSE(store_->find_user_by_email("owner@shop.example").ok());
  EXPECT_FALSE(store_->get_image(p.value().image_id).ok());
  EXPECT_TRUE(store_->list_products(company_).value().empty());
  EXPECT_TRUE(store_->list_sales(company_).value().empty());
  EXPECT_EQ(store_->count_companies().value(), 0);
}

TEST_F(StoreTest, ReopeningKeepsTheDataAndRefusesANewerSchema) {
  product(7, 1);
  store_.reset();
  auto again = ks::SqliteStore::open(path_);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value()->list_products(company_).value().size(), 1u);
  again.value().reset();

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  std::string bump =
      "PRAGMA user_version = " + std::to_string(ks::SqliteStore::schema_version() + 1);
  ASSERT_EQ(sqlite3_exec(db, bump.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto newer = ks::SqliteStore::open(path_);
  ASSERT_FALSE(newer.ok());
  EXPECT_NE(newer.error().find("newer"), std::string::npos);
}

// A database of the first schema (the build before list versions and sign-in counts) opens,
// keeps its rows and gains what the new schema adds.
TEST_F(StoreTest, ADatabaseOfTheFirstSchemaOpensAndMigrates) {
  auto p = product(4, 250);
  store_.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "DROP TABLE sign_in_failures; ALTER TABLE companies DROP COLUMN "
                         "data_version; PRAGMA user_version = 1",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);

  auto again = ks::SqliteStore::open(path_);
  ASSERT_TRUE(again.ok()) << again.error();
  auto& s = *again.value();
  EXPECT_EQ(s.list_products(company_).value().at(0).fields.price_kobo, 250);
  EXPECT_EQ(s.data_version(company_).value(), 0);
  ASSERT_TRUE(s.record_sale(company_, sale(p.id, 1)).ok());
  EXPECT_EQ(s.data_version(company_).value(), 1);
  EXPECT_EQ(s.add_sign_in_failure("owner@shop.example", 5, 100).value().count, 1);
}

}  // namespace
