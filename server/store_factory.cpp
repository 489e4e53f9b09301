/*
 * Chooses the store implementation from settings.db_path and opens it, handing it back as the
 * Store interface, or the open failure's text.
 */
#include "server/store_factory.h"

#include "server/db_uri.h"
#include "server/postgres_store.h"
#include "server/sqlite_store.h"

namespace korvante::server {

shell::Result<std::unique_ptr<Store>, std::string> open_store(const Settings& settings) {
  // Only values that is_postgres_uri accepts go to Postgres, with the pool size and timeouts from
  // the settings; any other value, a plain file path included, opens SQLite.
  if (is_postgres_uri(settings.db_path)) {
    PgLimits limits;
    limits.statement_timeout_ms = settings.db_statement_timeout_ms;
    limits.lock_timeout_ms = settings.db_lock_timeout_ms;
    limits.idle_in_transaction_timeout_ms = settings.db_idle_in_transaction_timeout_ms;
    limits.pool_wait_ms = settings.db_pool_wait_ms;
    limits.keepalive_seconds = settings.db_keepalive_seconds;
    auto pg = PostgresStore::open(settings.db_path, settings.db_pool_size, limits);
    if (!pg) return std::move(pg).error();
    return std::unique_ptr<Store>(std::move(pg).value());
  }
  auto lite = SqliteStore::open(settings.db_path);
  if (!lite) return std::move(lite).error();
  return std::unique_ptr<Store>(std::move(lite).value());
}

}  // namespace korvante::server
