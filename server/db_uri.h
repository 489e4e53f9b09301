// What a --db value names: a postgresql:// (or postgres://) URI is a PostgreSQL database,
// anything else the path of a SQLite file; and the value, or a database's message about it, fit
// for a log line with its passwords hidden. Free functions, safe on any thread.
#pragma once

#include <string>

namespace korvante::server {

bool is_postgres_uri(const std::string& db);

// `db` fit for a log line or a message: the password of a URI replaced by "***".
std::string printable_db(const std::string& db);

// `text` (a message of libpq or the database) fit for a log line or a message: any password that
// the URI `db` holds, as written or decoded, replaced by "***".
std::string mask_db_secrets(std::string text, const std::string& db);

}  // namespace korvante::server
