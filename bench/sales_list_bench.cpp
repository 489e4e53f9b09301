// CPU cost of GET /api/sales for a new shop (100 sales) and a grown one (100,000), in one
// process, each step in the same rounds:
//   built anew     the list built from the database (the list cache off)
//   after a sale   a kept list brought forward by a sale (its lines placed first)
//   changes        what one sale changed, for a caller that holds the list from before it
//   br / gzip      the whole list compressed at the levels the service uses for its size, and
//                  at the levels it uses for small answers
// Prints the median milliseconds per step and the sizes. Not a test.
//
//   sales_list_bench [ROUNDS]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "bench/bench_services.h"
#include "server/crypto.h"
#include "server/http_encoding.h"
#include "server/service.h"
#include "server/sqlite_store.h"

namespace ks = korvante::server;
using Clock = std::chrono::steady_clock;

namespace {

// `count` one-line sales of the company, written straight into the database in one
// transaction (through the service, each would be a transaction and a flush of its own).
bool add_sales(const std::string& path, const std::string& company_id, int count) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO sales (id, company_id, receipt_seq, receipt_no, product_id, "
                     "product_name, product_sku, quantity_sold, unit_price_kobo, total_kobo, "
                     "customer_name, notes, created_ms) "
                     "VALUES (?, ?, ?, ?, NULL, ?, ?, ?, ?, ?, ?, '', ?)",
                     -1, &q, nullptr);
  for (int i = 1; i <= count; ++i) {
    std::string id = ks::random_hex(12);
    char receipt[32];
    std::snprintf(receipt, sizeof receipt, "REC-%06d", i);
    std::string name = "Stoneware mug, 350 ml, item " + std::to_string(i % 20000);
    std::string sku = "SKU-" + std::to_string(100000 + i % 20000);
    std::string customer = i % 3 ? "" : "Customer " + std::to_string(i % 500);
    int qty = 1 + i % 4;
    std::int64_t price = 15000 + (i % 97) * 1250;
    sqlite3_bind_text(q, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(q, 2, company_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(q, 3, i);
    sqlite3_bind_text(q, 4, receipt, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(q, 5, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(q, 6, sku.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(q, 7, qty);
    sqlite3_bind_int64(q, 8, price);
    sqlite3_bind_int64(q, 9, price * qty);
    sqlite3_bind_text(q, 10, customer.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(q, 11, 1'760'000'000'000 + i * 60'000LL);
    if (sqlite3_step(q) != SQLITE_DONE) return false;
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
  std::string bump = "UPDATE companies SET receipt_seq = " + std::to_string(count) +
                     ", data_version = data_version + 1 WHERE id = '" + company_id + "'";
  bool ok = sqlite3_exec(db, bump.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

struct Step {
  std::string name;
  std::function<std::size_t()> run;  // the bytes it made
  std::vector<double> ms;
  std::size_t bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  if (!ks::init_crypto()) return 1;
  auto dir = std::filesystem::temp_directory_path() / ("korvante-sales-bench-" + ks::random_hex(6));
  std::printf("GET /api/sales: milliseconds per step (median of %d rounds)\n", rounds);
  for (int count : {100, 100000}) {
    std::string path = (dir / ("s" + std::to_string(count) + ".db")).string();
    auto opened = ks::SqliteStore::open(path);
    if (!opened) return std::cerr << opened.error() << "\n", 1;
    ks::Store& store = *opened.value();
    std::string email = "b" + std::to_string(count) + "@bench.example";
    auto company = store.create_company({"Bench", "bench", email, "", "", ""},
                                        ks::NewUser{"b", email, "x", "company_admin"});
    const std::string cid = company.value().id;
    auto product = store.create_product(
        cid, ks::ProductFields{"Mug", "SKU-1", "Kitchen", "", 1'000'000'000, 15000}, std::nullopt);
    if (!add_sales(path, cid, count)) return std::cerr << "cannot add the sales\n", 1;

    korvante::bench::BenchServices services(store);
    ks::Service &uncached = services.uncached, &cached = services.cached;
    ks::Principal who{store.find_user_by_email(email).value()};
    const nlohmann::json sale = {
        {"items", {{{"productId", product.value().id}, {"quantitySold", 1}}}}};
    std::string whole = cached.list_sales(who).value().text.str();
    std::string held_tag;

    std::vector<Step> steps;
    steps.push_back(
        {"built anew", [&] { return uncached.list_sales(who).value().text.size(); }, {}, 0});
    steps.push_back({"kept", [&] { return cached.list_sales(who).value().text.size(); }, {}, 0});
    // Each sale's own time is left out: it is a write with its flush.
    auto after_sale = [&](bool changes) {
      held_tag = "\"" + cached.list_sales(who).value().etag + "\"";
      (void)cached.sell(who, sale);
      auto t0 = Clock::now();
      auto reply = cached.list_sales(who, ks::ListAsk{held_tag, changes}).value();
      return std::pair(reply.text.str(), Clock::now() - t0);
    };
    for (auto [enc, level] : {std::pair(ks::Encoding::kBrotli, -1),
                              {ks::Encoding::kBrotli, 5},
                              {ks::Encoding::kGzip, -1},
                              {ks::Encoding::kGzip, 6}}) {
      int at = level < 0 ? ks::encoding_level(enc, whole.size()) : level;
      std::string name = std::string(ks::encoding_name(enc)) + " level " + std::to_string(at);
      steps.push_back({name, [&, enc, at] { return ks::encode(whole, enc, at)->size(); }, {}, 0});
    }

    double after_ms = 0, changes_ms = 0;
    std::vector<double> after, changes;
    std::size_t after_bytes = 0, changes_bytes = 0;
    for (int r = 0; r < rounds; ++r) {
      for (auto& s : steps) {
        auto t0 = Clock::now();
        s.bytes = s.run();
        s.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      auto [text, took] = after_sale(false);
      after.push_back(std::chrono::duration<double, std::milli>(took).count());
      after_bytes = text.size();
      auto [delta, delta_took] = after_sale(true);
      changes.push_back(std::chrono::duration<double, std::milli>(delta_took).count());
      changes_bytes = delta.size();
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    after_ms = median(after);
    changes_ms = median(changes);
    std::printf("%d sales (%zu bytes of JSON)\n", count, whole.size());
    for (auto& s : steps) {
      std::printf("  %-22s %10.2f ms %12zu bytes\n", s.name.c_str(), median(s.ms), s.bytes);
    }
    std::printf("  %-22s %10.2f ms %12zu bytes\n", "after a sale", after_ms, after_bytes);
    std::printf("  %-22s %10.2f ms %12zu bytes\n", "changes since", changes_ms, changes_bytes);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
