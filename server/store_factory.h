// Opens the Store a --db value names (see db_uri.h).
#pragma once

#include <memory>
#include <string>

#include "server/settings.h"
#include "server/store.h"
#include "shell/result.h"

namespace korvante::server {

// Opens (creating or migrating the schema of) the database that settings.db_path names.
shell::Result<std::unique_ptr<Store>, std::string> open_store(const Settings& settings);

}  // namespace korvante::server
