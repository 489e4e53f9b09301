#include "server/store_factory.h"

#include "server/postgres_store.h"
#include "server/sqlite_store.h"

namespace korvante::server {

bool is_postgres_uri(const std::string& db) {
  return db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0;
}

std::string printable_db(const std::string& db) {
  if (!is_postgres_uri(db)) return db;
  std::string out = db;
  // postgresql://user:password@host/...: the password ends the user part of the authority.
  std::size_t from = out.find("://") + 3;
  std::size_t authority_end = out.find_first_of("/?", from);
  if (authority_end == std::string::npos) authority_end = out.size();
  std::size_t at = out.rfind('@', authority_end - 1);
  if (at != std::string::npos && at >= from) {
    std::size_t colon = out.find(':', from);
    if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
  }
  // ...?password=...&...
  for (std::size_t q = out.find_first_of("?&", from); q != std::string::npos;
       q = out.find('&', q + 1)) {
    if (out.compare(q + 1, 9, "password=") != 0) continue;
    std::size_t value = q + 10;
    std::size_t end = out.find('&', value);
    out.replace(value, (end == std::string::npos ? out.size() : end) - value, "***");
  }
  return out;
}

shell::Result<std::unique_ptr<Store>, std::string> open_store(const Settings& settings) {
  if (is_postgres_uri(settings.db_path)) {
    auto pg = PostgresStore::open(settings.db_path, settings.db_pool_size);
    if (!pg) return std::move(pg).error();
    return std::unique_ptr<Store>(std::move(pg).value());
  }
  auto lite = SqliteStore::open(settings.db_path);
  if (!lite) return std::move(lite).error();
  return std::unique_ptr<Store>(std::move(lite).value());
}

}  // namespace korvante::server
