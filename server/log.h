// Process-wide log lines to standard error, filtered by level. Thread-safe: each line is written
// whole. Never pass a token or a password.
#pragma once

#include <string_view>

#include "server/settings.h"

namespace korvante::server {

void set_log_level(LogLevel level);
bool log_enabled(LogLevel level);
void log_line(LogLevel level, std::string_view text);

}  // namespace korvante::server
