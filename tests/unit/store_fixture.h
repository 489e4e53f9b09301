// The stores that tests written against Store& run on, each case on a fresh empty database: a
// SQLite file in a temporary folder, or a new database on a throw-away PostgreSQL cluster
// (tests/pg_cluster.sh, started at the first PostgreSQL case of the test process and stopped
// when it exits). Use as
//
//   class MyTest : public ::testing::TestWithParam<store_fixture::Kind> { ... };
//   INSTANTIATE_TEST_SUITE_P(Stores, MyTest, store_fixture::kAllKinds, store_fixture::kind_name);
//
// with a store_fixture::Database db{GetParam()} and db.open() in the fixture. A test using it
// links libpq and sqlite3 and is built with KORVANTE_SOURCE_DIR set to the repository.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/crypto.h"
#include "server/postgres_store.h"
#include "server/sqlite_store.h"

namespace store_fixture {

namespace ks = korvante::server;

enum class Kind { kSqlite, kPostgres };

inline const auto kAllKinds = ::testing::Values(Kind::kSqlite, Kind::kPostgres);

inline std::string kind_name(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::kSqlite ? "Sqlite" : "Postgres";
}
inline void PrintTo(Kind kind, std::ostream* os) {
  *os << (kind == Kind::kSqlite ? "SQLite" : "PostgreSQL");
}

// Runs a command of tests/pg_cluster.sh; its standard output, or throws.
inline std::string cluster_command(const std::string& args) {
  std::string cmd = std::string("bash '") + KORVANTE_SOURCE_DIR "/tests/pg_cluster.sh' " + args;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), &pclose);
  if (!pipe) throw std::runtime_error("cannot run " + cmd);
  std::string out;
  char buf[512];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  if (pclose(pipe.release()) != 0) throw std::runtime_error("failed: " + cmd);
  return out;
}

// The cluster of this test process.
class Cluster {
 public:
  static Cluster& get() {
    static Cluster cluster;
    return cluster;
  }
  ~Cluster() {
    try {
      cluster_command("stop '" + dir_ + "'");
    } catch (...) {
    }
  }
  // The URI of a new empty database.
  std::string create_database() {
    std::string name = "t" + ks::random_hex(6);
    std::string uri = cluster_command("createdb '" + dir_ + "' " + name);
    while (!uri.empty() && uri.back() == '\n') uri.pop_back();
    return uri;
  }

 private:
  Cluster() {
    std::string out = cluster_command("start --owner " + std::to_string(getpid()) +
                                      " -c fsync=off -c max_connections=200");
    dir_ = out.substr(0, out.find('\n'));
  }
  std::string dir_;
};

// SQL run as is on a PostgreSQL database, for what a test changes behind the store's back.
inline void pg_exec(const std::string& uri, const char* sql) {
  std::unique_ptr<PGconn, void (*)(PGconn*)> c(PQconnectdb(uri.c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  std::unique_ptr<PGresult, void (*)(PGresult*)> r(PQexec(c.get(), sql), &PQclear);
  auto st = PQresultStatus(r.get());
  ASSERT_TRUE(st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) << PQerrorMessage(c.get());
}

// A company's list rows as the scans give them, copied out of the store's buffers.
struct ListedProduct {
  std::string id;
  std::int64_t quantity = 0, price_kobo = 0;
};
struct ListedSale {
  std::string id, receipt_no;
  std::int64_t quantity_sold = 0, unit_price_kobo = 0;
};
inline ks::StoreResult<std::vector<ListedProduct>> products_of(ks::Store& store,
                                                               const std::string& company_id) {
  std::vector<ListedProduct> out;
  auto done = store.scan_products(company_id, [&](const ks::ProductListRow& p) {
    out.push_back({std::string(p.id), p.quantity, p.price_kobo});
  });
  if (!done) return done.error();
  return out;
}
inline ks::StoreResult<std::vector<ListedSale>> sales_of(ks::Store& store,
                                                         const std::string& company_id) {
  std::vector<ListedSale> out;
  auto done = store.scan_sales(company_id, [&](const ks::SaleListRow& s) {
    out.push_back(
        {std::string(s.id), std::string(s.receipt_no), s.quantity_sold, s.unit_price_kobo});
  });
  if (!done) return done.error();
  return out;
}

// One fresh database of one kind; a SQLite database is removed with this object.
class Database {
 public:
  explicit Database(Kind kind) : kind_(kind) {
    if (!ks::init_crypto()) throw std::runtime_error("libsodium could not be initialised");
    if (kind == Kind::kSqlite) {
      dir_ = std::filesystem::temp_directory_path() / ("korvante-store-" + ks::random_hex(6));
      location_ = (dir_ / "nested" / "k.db").string();
    } else {
      location_ = Cluster::get().create_database();
    }
  }
  ~Database() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Kind kind() const { return kind_; }
  const std::string& location() const { return location_; }

  // Opens the database (again), as the server does at start-up; the message on failure.
  shell::Result<std::unique_ptr<ks::Store>, std::string> open(int pool_size = 8) const {
    if (kind_ == Kind::kSqlite) {
      auto s = ks::SqliteStore::open(location_);
      if (!s) return s.error();
      return std::unique_ptr<ks::Store>(std::move(s).value());
    }
    auto s = ks::PostgresStore::open(location_, pool_size);
    if (!s) return s.error();
    return std::unique_ptr<ks::Store>(std::move(s).value());
  }

  // The one number that `sql` answers, read behind the store's back.
  std::int64_t scalar(const char* sql) const {
    if (kind_ == Kind::kPostgres) {
      std::unique_ptr<PGconn, void (*)(PGconn*)> c(PQconnectdb(location_.c_str()), &PQfinish);
      std::unique_ptr<PGresult, void (*)(PGresult*)> r(PQexec(c.get(), sql), &PQclear);
      if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) throw std::runtime_error(sql);
      return std::stoll(PQgetvalue(r.get(), 0, 0));
    }
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    std::int64_t out = -1;
    if (sqlite3_open(location_.c_str(), &db) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      out = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  // The schema version the store writes, and a way to mark the database as another build's.
  int schema_version() const {
    return kind_ == Kind::kSqlite ? ks::SqliteStore::schema_version()
                                  : ks::PostgresStore::schema_version();
  }
  void set_schema_version(int version) const {
    std::string v = std::to_string(version);
    if (kind_ == Kind::kPostgres) {
      pg_exec(location_, ("UPDATE korvante_schema SET version = " + v).c_str());
      return;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(location_.c_str(), &db), SQLITE_OK);
    std::string sql = "PRAGMA user_version = " + v;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

 private:
  Kind kind_;
  std::filesystem::path dir_;
  std::string location_;
};

// A test case on one fresh store of the kind it is instantiated with.
class StoreCase : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<Database>(GetParam());
    auto opened = db_->open();
    ASSERT_TRUE(opened.ok()) << opened.error();
    store_ = std::move(opened).value();
  }
  void TearDown() override {
    store_.reset();
    db_.reset();
  }
  // A sale of `qty` units of one product.
  static ks::SaleRequest sale(const std::string& product_id, std::int64_t qty) {
    ks::SaleRequest r;
    r.lines = {{product_id, qty}};
    r.created_ms = 1;
    return r;
  }

  std::unique_ptr<Database> db_;
  std::unique_ptr<ks::Store> store_;
};

}  // namespace store_fixture
