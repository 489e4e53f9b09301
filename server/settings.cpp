// Flag and environment parsing for the REST service.
#include "server/settings.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

namespace korvante::server {
namespace {

struct Option {
  const char* flag;
  const char* env;
  const char* arg;
  const char* help;
  std::function<std::optional<std::string>(Settings&, const std::string&)> apply;
};

std::optional<long long> parse_int(const std::string& text, long long lo, long long hi) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return std::nullopt;
  return v;
}

// Parses `text` into `out` when it is a whole number in [lo, hi]; a message otherwise.
template <typename T>
std::optional<std::string> set_int(T& out, const std::string& text, long long lo, long long hi) {
  auto n = parse_int(text, lo, hi);
  if (!n) return "expected a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
  out = static_cast<T>(*n);
  return std::nullopt;
}

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, ',')) {
    auto b = item.find_first_not_of(" \t");
    auto e = item.find_last_not_of(" \t/");
    if (b == std::string::npos) continue;
    out.push_back(item.substr(b, e - b + 1));
  }
  return out;
}

// A whole-number option from `lo` to `hi`, stored by `set`.
Option whole_number(const char* flag, const char* env, const char* help, long long lo, long long hi,
                    void (*set)(Settings&, long long)) {
  return {flag, env, "N", help,
          [lo, hi, set](Settings& s, const std::string& v) -> std::optional<std::string> {
            auto n = parse_int(v, lo, hi);
            if (!n) return "expected " + std::to_string(lo) + " to " + std::to_string(hi);
            set(s, *n);
            return std::nullopt;
          }};
}

const std::vector<Option>& options() {
  static const std::vector<Option> kOptions = {
      {"--listen", "KORVANTE_LISTEN", "HOST:PORT", "address to listen on (default 127.0.0.1:8080)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         auto colon = v.rfind(':');
         if (colon == std::string::npos || colon == 0) return "expected HOST:PORT";
         auto port = parse_int(v.substr(colon + 1), 0, 65535);
         if (!port) return "bad port";
         s.listen_host = v.substr(0, colon);
         s.listen_port = static_cast<int>(*port);
         return std::nullopt;
       }},
      {"--db", "KORVANTE_DB", "PATH|URI",
       "SQLite database file (default ./data/korvante.db; its folder is created), or a\n"
       "      postgresql:// URI (the schema is created on first start)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         if (v.empty()) return "empty path";
         s.db_path = v;
         return std::nullopt;
       }},
      {"--allowed-origins", "KORVANTE_ALLOWED_ORIGINS", "LIST",
       "comma-separated origins whose pages may call the service, or * for any (default *)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         s.allowed_origins = split_list(v);
         if (s.allowed_origins.size() == 1 && s.allowed_origins[0] == "*")
           s.allowed_origins.clear();
         return std::nullopt;
       }},
      {"--public-base", "KORVANTE_PUBLIC_BASE", "URL",
       "public address of the service, for image addresses (default http://<listen address>)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         if (v.rfind("http://", 0) != 0 && v.rfind("https://", 0) != 0)
           return "expected an http:// or https:// address";
         s.public_base = v;
         while (!s.public_base.empty() && s.public_base.back() == '/') s.public_base.pop_back();
         return std::nullopt;
       }},
      {"--max-body-bytes", "KORVANTE_MAX_BODY_BYTES", "N",
       "largest request body accepted (default 8388608)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         auto n = parse_int(v, 1024, 1LL << 32);
         if (!n) return "expected a number of bytes from 1024";
         s.max_body_bytes = static_cast<std::size_t>(*n);
         return std::nullopt;
       }},
      {"--max-image-bytes", "KORVANTE_MAX_IMAGE_BYTES", "N",
       "largest product image accepted (default 5242880)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         auto n = parse_int(v, 1, 1LL << 32);
         if (!n) return "expected a number of bytes";
         s.max_image_bytes = static_cast<std::size_t>(*n);
         return std::nullopt;
       }},
      {"--threads", "KORVANTE_THREADS", "N",
       "worker threads, one database connection each (default 16)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         auto n = parse_int(v, 1, 256);
         if (!n) return "expected 1 to 256";
         s.worker_threads = static_cast<int>(*n);
         return std::nullopt;
       }},
      {"--session-hours", "KORVANTE_SESSION_HOURS", "N",
       "hours a sign-in stays valid (default 168)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         auto n = parse_int(v, 1, 24LL * 365 * 10);
         if (!n) return "expected a number of hours from 1";
         s.session_seconds = *n * 3600;
         return std::nullopt;
       }},
      {"--log-level", "KORVANTE_LOG_LEVEL", "LEVEL",
       "error, warn, info (one line per request) or debug (default info)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         static const std::map<std::string, LogLevel> kLevels = {{"error", LogLevel::kError},
                                                                 {"warn", LogLevel::kWarn},
                                                                 {"info", LogLevel::kInfo},
                                                                 {"debug", LogLevel::kDebug}};
         auto it = kLevels.find(v);
         if (it == kLevels.end()) return "expected error, warn, info or debug";
         s.log_level = it->second;
         return std::nullopt;
       }},
      {"--password-hash-cost", "KORVANTE_PASSWORD_HASH_COST", "COST",
       "Argon2id cost of new password hashes: interactive, moderate or min (default interactive)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         if (v == "interactive")
           s.hash_cost = HashCost::kInteractive;
         else if (v == "moderate")
           s.hash_cost = HashCost::kModerate;
         else if (v == "min")
           s.hash_cost = HashCost::kMin;
         else
           return "expected interactive, moderate or min";
         return std::nullopt;
       }},
      // PostgreSQL
      whole_number("--db-pool", "KORVANTE_DB_POOL",
                   "database connections per process on PostgreSQL; requests wait for a free one "
                   "(default 8)",
                   1, 1000, [](Settings& s, long long n) { s.db_pool_size = static_cast<int>(n); }),
      whole_number(
          "--db-statement-timeout-ms", "KORVANTE_DB_STATEMENT_TIMEOUT_MS",
          "longest run of one statement on PostgreSQL, 0 for none (default 5000)", 0, 3600000,
          [](Settings& s, long long n) { s.db_statement_timeout_ms = static_cast<int>(n); }),
      whole_number("--db-lock-timeout-ms", "KORVANTE_DB_LOCK_TIMEOUT_MS",
                   "longest wait for a lock on PostgreSQL; the request is then answered 503, "
                   "0 for none (default 500)",
                   0, 3600000,
                   [](Settings& s, long long n) { s.db_lock_timeout_ms = static_cast<int>(n); }),
      whole_number("--db-idle-in-transaction-timeout-ms",
                   "KORVANTE_DB_IDLE_IN_TRANSACTION_TIMEOUT_MS",
                   "time PostgreSQL keeps a transaction of this service open without a statement, "
                   "0 for none (default 10000)",
                   0, 3600000,
                   [](Settings& s, long long n) {
                     s.db_idle_in_transaction_timeout_ms = static_cast<int>(n);
                   }),
      whole_number("--db-pool-wait-ms", "KORVANTE_DB_POOL_WAIT_MS",
                   "longest wait for a free pooled PostgreSQL connection; then 503 (default 2000)",
                   1, 600000,
                   [](Settings& s, long long n) { s.db_pool_wait_ms = static_cast<int>(n); }),
      whole_number("--db-keepalive-seconds", "KORVANTE_DB_KEEPALIVE_SECONDS",
                   "idle seconds before TCP keep-alive probes of a PostgreSQL connection, which is "
                   "given up after three unanswered ones (default 5)",
                   1, 3600,
                   [](Settings& s, long long n) { s.db_keepalive_seconds = static_cast<int>(n); }),
      // Sign-in throttling, password hashing and list answers.
      whole_number("--sign-in-limit", "KORVANTE_SIGN_IN_LIMIT",
                   "failed sign-ins of one account before attempts wait (default 5)", 1, 1000,
                   [](Settings& s, long long n) { s.sign_in_account_limit = static_cast<int>(n); }),
      whole_number("--sign-in-address-limit", "KORVANTE_SIGN_IN_ADDRESS_LIMIT",
                   "failed sign-ins from one client address before attempts wait (default 20)", 1,
                   100000,
                   [](Settings& s, long long n) { s.sign_in_address_limit = static_cast<int>(n); }),
      whole_number(
          "--sign-in-window-seconds", "KORVANTE_SIGN_IN_WINDOW_SECONDS",
          "seconds after its latest failure that a count of failures is kept (default 900)", 1,
          86400, [](Settings& s, long long n) { s.sign_in_window_seconds = n; }),
      whole_number("--sign-in-backoff-seconds", "KORVANTE_SIGN_IN_BACKOFF_SECONDS",
                   "wait after the failure that reaches a limit, doubled for each further one "
                   "(default 60)",
                   1, 86400, [](Settings& s, long long n) { s.sign_in_backoff_seconds = n; }),
      whole_number("--sign-in-max-backoff-seconds", "KORVANTE_SIGN_IN_MAX_BACKOFF_SECONDS",
                   "longest wait between sign-in attempts (default 900)", 1, 86400,
                   [](Settings& s, long long n) { s.sign_in_max_backoff_seconds = n; }),
      whole_number(
          "--register-limit", "KORVANTE_REGISTER_LIMIT",
          "registrations from one client address refused as taken (409) before\n"
          "      attempts wait, counted and waited like failed sign-ins (default 10)",
          1, 100000,
          [](Settings& s, long long n) { s.register_address_limit = static_cast<int>(n); }),
      whole_number("--max-sessions-per-user", "KORVANTE_MAX_SESSIONS_PER_USER",
                   "live sessions of one account; a new sign-in ends the oldest past it "
                   "(default 50)",
                   1, 100000,
                   [](Settings& s, long long n) { s.max_sessions_per_user = static_cast<int>(n); }),
      whole_number("--hash-threads", "KORVANTE_HASH_THREADS",
                   "password hashes computed at once, each taking the hash cost's memory "
                   "(default half the cores, at least 1)",
                   1, 256, [](Settings& s, long long n) { s.hash_threads = static_cast<int>(n); }),
      whole_number("--hash-queue", "KORVANTE_HASH_QUEUE",
                   "requests that may wait for a password hash; more are answered 503 "
                   "(default as --hash-threads; with them at most half of --threads)",
                   0, 4096, [](Settings& s, long long n) { s.hash_queue = static_cast<int>(n); }),
      whole_number(
          "--list-cache-bytes", "KORVANTE_LIST_CACHE_BYTES",
          "memory for reused product and sale list answers, 0 for none (default 67108864)", 0,
          1LL << 40,
          [](Settings& s, long long n) { s.list_cache_bytes = static_cast<std::size_t>(n); }),
      {"--io-threads", "KORVANTE_IO_THREADS", "N",
       "threads reading and writing connections (default: the cores the process may run on)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         return set_int(s.io_threads, v, 1, 64);
       }},
      {"--head-timeout", "KORVANTE_HEAD_TIMEOUT", "SECONDS",
       "time for a request's head, from its first byte or from the connection (default 10)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         return set_int(s.head_timeout_seconds, v, 1, 3600);
       }},
      {"--idle-timeout", "KORVANTE_IDLE_TIMEOUT", "SECONDS",
       "time a kept-alive connection may wait for its next request, and an answer for the\n"
       "      client to take more of it (default 15)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         return set_int(s.idle_timeout_seconds, v, 1, 3600);
       }},
      {"--min-body-rate", "KORVANTE_MIN_BODY_RATE", "BYTES",
       "bytes per second a request body must arrive at, on average, after the head\n"
       "      timeout's grace (default 1024)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         return set_int(s.min_body_rate, v, 1, 1LL << 32);
       }},
      {"--max-connections", "KORVANTE_MAX_CONNECTIONS", "N",
       "open connections at most; past it a new one gets 503 and is closed (default 10000)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         return set_int(s.max_connections, v, 1, 1000000);
       }},
      {"--max-connections-per-address", "KORVANTE_MAX_CONNECTIONS_PER_ADDRESS", "N",
       "open connections from one peer address at most, trusted proxies aside (default 256)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         return set_int(s.max_connections_per_address, v, 1, 1000000);
       }},
      {"--max-header-count", "KORVANTE_MAX_HEADER_COUNT", "N",
       "header fields of a request at most; past it 431 (default 100)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         return set_int(s.max_header_count, v, 1, 10000);
       }},
      {"--max-header-bytes", "KORVANTE_MAX_HEADER_BYTES", "N",
       "bytes of a request's head (request line and header fields) at most; past it 431\n"
       "      (default 16384)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         return set_int(s.max_header_bytes, v, 1024, 1 << 20);
       }},
      {"--trusted-proxy", "KORVANTE_TRUSTED_PROXY", "LIST",
       "comma-separated addresses of reverse proxies whose X-Forwarded-For (its last hop)\n"
       "      names the client; otherwise the connection's address counts (default none)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         s.trusted_proxies = split_list(v);
         return std::nullopt;
       }},
  };
  return kOptions;
}

}  // namespace

int default_io_threads() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (sched_getaffinity(0, sizeof cores, &cores) != 0) return 2;
  return std::clamp(CPU_COUNT(&cores), 1, 64);
}

int default_hash_threads() {
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 2));
}

std::string Settings::image_base() const {
  if (!public_base.empty()) return public_base;
  std::string host = listen_host;
  if (host == "0.0.0.0" || host.empty()) host = "127.0.0.1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(listen_port);
}

std::string help_text() {
  std::ostringstream out;
  out << "Usage: korvante-server [OPTIONS]\n"
         "       korvante-server create-superadmin --email ADDRESS [--db PATH] [OPTIONS]\n\n"
         "Runs the Korvante REST service under /api and the embedded front-end at /.\n"
         "create-superadmin adds a service administrator; its password is read from the\n"
         "environment variable KORVANTE_SUPERADMIN_PASSWORD or, when that is unset, from the\n"
         "first line of standard input.\n\nOptions (environment variable in brackets):\n";
  for (const auto& o : options()) {
    out << "  " << o.flag << " " << o.arg << "  [" << o.env << "]\n      " << o.help << "\n";
  }
  out << "  --help\n      this text\n";
  return out.str();
}

shell::Result<Invocation, std::string> parse_invocation(const std::vector<std::string>& args) {
  Invocation inv;
  for (const auto& o : options()) {
    if (const char* v = std::getenv(o.env); v != nullptr && *v != '\0') {
      if (auto err = o.apply(inv.settings, v)) return std::string(o.env) + ": " + *err;
    }
  }
  std::size_t i = 0;
  if (!args.empty() && args[0] == "create-superadmin") {
    inv.command = Command::kCreateSuperadmin;
    i = 1;
  }
  for (; i < args.size(); ++i) {
    std::string flag = args[i];
    std::optional<std::string> value;
    if (auto eq = flag.find('='); eq != std::string::npos && flag.rfind("--", 0) == 0) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    if (flag == "--help" || flag == "-h") {
      inv.command = Command::kHelp;
      return inv;
    }
    auto next_value = [&]() -> std::optional<std::string> {
      if (value) return value;
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    if (flag == "--email" && inv.command == Command::kCreateSuperadmin) {
      auto v = next_value();
      if (!v) return std::string("--email needs a value");
      inv.superadmin_email = *v;
      continue;
    }
    if (flag == "--password") {
      return std::string(
          "passwords are never taken from a flag: use KORVANTE_SUPERADMIN_PASSWORD "
          "or standard input");
    }
    const Option* match = nullptr;
    for (const auto& o : options()) {
      if (flag == o.flag) match = &o;
    }
    if (match == nullptr) return "unknown option " + flag + " (see --help)";
    auto v = next_value();
    if (!v) return flag + " needs a value";
    if (auto err = match->apply(inv.settings, *v)) return flag + ": " + *err;
  }
  if (inv.command == Command::kCreateSuperadmin && inv.superadmin_email.empty()) {
    return std::string("create-superadmin needs --email ADDRESS");
  }
  return inv;
}

}  // namespace korvante::server
