// Which Store a --db value names: a postgresql:// (or postgres://) URI is a PostgreSQL
// database, anything else the path of a SQLite file.
#pragma once

#include <memory>
#include <string>

#include "server/settings.h"
#include "server/store.h"
#include "shell/result.h"

namespace korvante::server {

bool is_postgres_uri(const std::string& db);

// `db` fit for a log line or a message: the password of a URI replaced by "***".
std::string printable_db(const std::string& db);

// `text` (a message of libpq or the database) fit for a log line or a message: any password that
// the URI `db` holds, as written or decoded, replaced by "***".
std::string mask_db_secrets(std::string text, const std::string& db);

// Opens (creating or migrating the schema of) the database that settings.db_path names.
shell::Result<std::unique_ptr<Store>, std::string> open_store(const Settings& settings);

}  // namespace korvante::server
