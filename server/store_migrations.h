// The schema of each store as the steps that make it: entry i moves a database from version i to
// i + 1. Never edit an entry that has shipped: add a new one.
#pragma once

#include <span>

namespace korvante::server {

std::span<const char* const> sqlite_migrations();
std::span<const char* const> postgres_migrations();

}  // namespace korvante::server
