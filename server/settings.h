// Settings of the REST service: command-line flags, each with an environment fallback and a
// named default. Parsed once at start-up on the main thread; the result is a plain value that
// the other components read and never change.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shell/result.h"

namespace korvante::server {

// How much work one password hash costs. `interactive` is libsodium's interactive limit and the
// production choice; `min` is for test runs that register many accounts.
enum class HashCost { kInteractive, kModerate, kMin };

// kCritical lines are always written: the process cannot go on as it is.
enum class LogLevel { kCritical, kError, kWarn, kInfo, kDebug };

// Half the machine's cores, at least 1.
int default_hash_threads();
// The cores this process may run on.
int default_io_threads();

struct Settings {
  std::string listen_host = "127.0.0.1";
  int listen_port = 8080;
  std::string db_path = "./data/korvante.db";  // a SQLite file, or a postgresql:// URI
  // Empty or "*": any origin. Otherwise the origins whose pages may call the service.
  std::vector<std::string> allowed_origins;
  // Public base address of the service (scheme, host, port), used to build absolute image
  // addresses; empty means http://<listen address>.
  std::string public_base;
  std::size_t max_body_bytes = 8u * 1024 * 1024;
  std::size_t max_image_bytes = 5u * 1024 * 1024;
  int worker_threads = 16;
  std::int64_t session_seconds = 7 * 24 * 3600;
  LogLevel log_level = LogLevel::kInfo;
  HashCost hash_cost = HashCost::kInteractive;

  // PostgreSQL (when db_path is a postgresql:// URI): connections per process, and the bounds of
  // every connection, in milliseconds: a statement's run, a lock's wait, a transaction left
  // idle, the wait for a pooled connection; TCP keep-alive probes after this many idle seconds.
  int db_pool_size = 8;
  int db_statement_timeout_ms = 5000;
  int db_lock_timeout_ms = 500;
  int db_idle_in_transaction_timeout_ms = 10000;
  int db_pool_wait_ms = 2000;
  int db_keepalive_seconds = 5;

  // Sign-in throttling, password hashing and list answers.
  // After `sign_in_account_limit` failures of one account (or `sign_in_address_limit` from one
  // client address), each no older than `sign_in_window_seconds` than the next, attempts are
  // refused for `sign_in_backoff_seconds` after the latest failure, doubled for each failure
  // beyond the limit, at most `sign_in_max_backoff_seconds`.
  int sign_in_account_limit = 5;
  int sign_in_address_limit = 20;
  std::int64_t sign_in_window_seconds = 15 * 60;
  std::int64_t sign_in_backoff_seconds = 60;
  std::int64_t sign_in_max_backoff_seconds = 15 * 60;
  // Registrations from one client address refused because the company or the account exists,
  // counted and waited for like failed sign-ins of an address.
  int register_address_limit = 10;
  // Live sessions of one user; a new sign-in ends the oldest past it.
  int max_sessions_per_user = 50;
  // Password hashes computed at once, and requests waiting for one; past both, 503.
  int hash_threads = default_hash_threads();
  int hash_queue = -1;  // -1: as many as hash_threads
  // Memory kept for serialised list answers, reused while a company's lists are unchanged.
  std::size_t list_cache_bytes = 64u * 1024 * 1024;

  // Connections (see http_server.h).
  int io_threads = default_io_threads();
  int head_timeout_seconds = 10;
  int idle_timeout_seconds = 15;
  std::uint64_t min_body_rate = 1024;  // bytes per second
  std::size_t max_connections = 10000;
  std::size_t max_connections_per_address = 256;
  std::size_t max_header_count = 100;
  std::size_t max_header_bytes = 16 * 1024;
  // Peers whose X-Forwarded-For names the client (exact addresses); empty: none.
  std::vector<std::string> trusted_proxies;

  // The base address that image addresses start with, without a trailing "/".
  std::string image_base() const;

  bool operator==(const Settings&) const = default;
};

// What the command line asks for.
enum class Command { kServe, kCreateSuperadmin, kHelp };

struct Invocation {
  Command command = Command::kServe;
  Settings settings;
  std::string superadmin_email;  // for kCreateSuperadmin
};

// Reads the flags in `args` (without the program name) over the environment over the defaults.
// An unknown flag or a bad value gives a message for standard error.
shell::Result<Invocation, std::string> parse_invocation(const std::vector<std::string>& args);

std::string help_text();

}  // namespace korvante::server
