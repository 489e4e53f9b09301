// CPU cost of building GET /api/products for 1,000 products, step by step from the former way
// to the current one, in interleaved rounds in one process: which of the changes pays.
//   former   the store's rows copied into Product values, dates by snprintf, image addresses
//            joined into a new string (the answer as it was built before)
//   scan     rows written straight from the column values, dates still by snprintf
//   current  the service's answer with the list cache off: scan, dates by hand, plus the
//            version read and the entity tag
//   kept     the service's answer from its cache (the version read and one copy)
//   forward  a kept answer brought forward by a sale: one stock figure rewritten in it
// Prints the median microseconds per answer. Not a test.
//
//   list_build_bench [ROUNDS]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "bench/bench_services.h"
#include "server/crypto.h"
#include "server/json_writer.h"
#include "server/list_cache.h"
#include "server/service.h"
#include "server/sqlite_store.h"

namespace ks = korvante::server;
using Clock = std::chrono::steady_clock;

namespace {

std::string snprintf_date(std::int64_t ms) {
  using namespace std::chrono;
  sys_time<milliseconds> tp{milliseconds(ms)};
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss hms{tp - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                static_cast<int>(hms.subseconds().count()));
  return buf;
}

// One row as the service writes it; with `spots`, noting where its stock figure stands.
template <class Row>
void write_product(ks::JsonWriter& w, const Row& p, const std::string& base, bool joined,
                   ks::ListCache::SpotsBuilder* spots = nullptr) {
  w.begin_object();
  w.key("_id"), w.value(p.id);
  w.key("name"), w.value(p.name);
  w.key("sku"), w.value(p.sku);
  w.key("category"), w.value(p.category);
  w.key("quantity");
  if (spots != nullptr) spots->add(p.id, w.size());
  w.value(p.quantity);
  w.key("price"), w.value(static_cast<double>(p.price_kobo) / 100.0);
  w.key("image"), w.value(joined ? base + std::string(p.image_id) : std::string());
  w.key("createdAt"), w.value(snprintf_date(p.created_ms));
  w.end_object();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (!ks::init_crypto()) return 1;
  auto dir = std::filesystem::temp_directory_path() / ("korvante-build-bench-" + ks::random_hex(6));
  {
    auto opened = ks::SqliteStore::open((dir / "b.db").string());
    if (!opened) return std::cerr << opened.error() << "\n", 1;
    ks::Store& store = *opened.value();
    auto company = store.create_company({"Bench", "bench", "b@bench.example", "", "", ""},
                                        ks::NewUser{"b", "b@bench.example", "x", "company_admin"});
    const std::string cid = company.value().id;
    for (int i = 0; i < 1000; ++i) {
      ks::ProductFields f{"Product " + std::to_string(i),
                          "SKU-" + std::to_string(i),
                          "Category " + std::to_string(i % 20),
                          "Description of product",
                          100 + i,
                          1000 + i * 125};
      (void)store.create_product(cid, f, std::nullopt);
    }
    korvante::bench::BenchServices services(store);
    ks::Service &uncached = services.uncached, &cached = services.cached;
    ks::Principal who{store.find_user_by_email("b@bench.example").value()};
    const std::string base = services.uncached_settings.image_base() + "/api/images/";

    // An answer with the spots of its stock figures, kept as the service keeps it.
    ks::ListCache forward_cache(64u << 20);
    std::int64_t forward_version = 1;
    std::string first_id;
    {
      auto text = std::make_shared<std::string>();
      ks::ListCache::SpotsBuilder spots;
      ks::JsonWriter w(*text);
      w.begin_array();
      (void)store.scan_products(cid, [&](const ks::ProductListRow& p) {
        if (first_id.empty()) first_id = p.id;
        write_product(w, p, base, !p.image_id.empty(), &spots);
      });
      w.end_array();
      forward_cache.keep("products", forward_version, text, spots.take());
    }

    struct Variant {
      const char* name;
      std::function<std::size_t()> build;
      std::vector<double> us;
    };
    std::vector<Variant> variants = {
        {"former",
         [&] {
           std::string out;
           out.reserve(1000 * 220);
           ks::JsonWriter w(out);
           w.begin_array();
           std::vector<ks::Product> list;
           (void)store.scan_products(cid, [&](const ks::ProductListRow& r) {
             list.push_back(ks::Product{std::string(r.id),
                                        {std::string(r.name),
                                         std::string(r.sku),
                                         std::string(r.category),
                                         {},
                                         r.quantity,
                                         r.price_kobo},
                                        std::string(r.image_id),
                                        r.created_ms});
           });
           for (const auto& p : list) {
             struct {
               const std::string &id, &name, &sku, &category, &image_id;
               std::int64_t quantity, price_kobo, created_ms;
             } row{p.id,       p.fields.name,     p.fields.sku,        p.fields.category,
                   p.image_id, p.fields.quantity, p.fields.price_kobo, p.created_ms};
             write_product(w, row, base, !p.image_id.empty());
           }
           w.end_array();
           return out.size();
         },
         {}},
        {"scan",
         [&] {
           std::string out;
           out.reserve(1000 * 220);
           ks::JsonWriter w(out);
           w.begin_array();
           (void)store.scan_products(cid, [&](const ks::ProductListRow& p) {
             write_product(w, p, base, !p.image_id.empty());
           });
           w.end_array();
           return out.size();
         },
         {}},
        {"rows",
         [&] {
           std::size_t n = 1;
           (void)store.scan_products(cid, [&](const ks::ProductListRow& p) { n += p.name.size(); });
           return n;
         },
         {}},
        {"current", [&] { return uncached.list_products(who).value().text.size(); }, {}},
        {"kept", [&] { return cached.list_products(who).value().text.size(); }, {}},
        {"forward",
         [&] {
           forward_cache.advance("products", forward_version, forward_version + 1,
                                 {{{first_id, forward_version % 1000}}, {}});
           ++forward_version;
           std::size_t last = 0;
           auto found = forward_cache.find("products", forward_version, last);
           return found ? found->size() : 0;
         },
         {}},
    };
    constexpr int kEach = 200;
    for (int r = 0; r < rounds; ++r) {
      for (auto& v : variants) {
        std::size_t bytes = 0;
        auto t0 = Clock::now();
        for (int i = 0; i < kEach; ++i) bytes += v.build();
        double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kEach;
        v.us.push_back(us);
        if (bytes == 0) return 1;
      }
    }
    std::printf(
        "GET /api/products, 1,000 products: microseconds per answer (median of %d rounds "
        "of %d)\n",
        rounds, kEach);
    for (auto& v : variants) {
      std::sort(v.us.begin(), v.us.end());
      std::printf("  %-8s %8.1f\n", v.name, v.us[v.us.size() / 2]);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
