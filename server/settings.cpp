// Flag and environment parsing for the REST service.
#include "server/settings.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

namespace korvante::server {
namespace {

// One flag with its environment variable. `help` says what it sets; the help text adds the
// default as `shown` prints it from Settings{}, so that a default is written only there.
struct Option {
  const char* flag;
  const char* env;
  const char* arg;
  const char* help;
  // Returns an error text for a bad value, or nothing once the value is stored in the Settings
  // given.
  std::function<std::optional<std::string>(Settings&, const std::string&)> apply;
  // Gives the value as help prints it; help_text calls it on a default Settings.
  std::function<std::string(const Settings&)> shown;
};

std::optional<long long> parse_int(const std::string& text, long long lo, long long hi) {
  // Checked first, because strtoll on empty text stops at its end and would read as 0.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // errno is cleared so that only an ERANGE from this call is seen. strtoll skips leading white
  // space and takes a sign, so ' +42' passes, while '42 ' fails on its trailing byte.
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return std::nullopt;
  return v;
}

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, ',')) {
    // Items lose spaces and tabs at the front, and spaces, tabs and '/' at the end. Blank items
    // are skipped: ' x/, ,y' gives x and y.
    auto b = item.find_first_not_of(" \t");
    auto e = item.find_last_not_of(" \t/");
    if (b == std::string::npos) continue;
    out.push_back(item.substr(b, e - b + 1));
  }
  return out;
}

std::string join_list(const std::vector<std::string>& items) {
  std::string out;
  // Items are joined with a bare comma, the form split_list reads back.
  for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

// A whole-number option from `lo` to `hi`, given in units of `unit` (hours for a field of
// seconds, say) and stored in `field`.
template <typename T>
Option whole_number(const char* flag, const char* env, const char* arg, const char* help,
                    T Settings::*field, long long lo, long long hi, long long unit = 1) {
  // Every argument is captured by value, because the returned functions outlive this call.
  return {
      flag,
      env,
      arg,
      help,
      [=](Settings& s, const std::string& v) -> std::optional<std::string> {
        // lo and hi bound the number as given, in units of unit, before the multiplication.
        auto n = parse_int(v, lo, hi);
        if (!n) {
          return "expected a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
        }
        // Example: --session-hours 2 stores 7200 in session_seconds, and shown divides back to 2.
        // A default that is not a whole number of units is truncated when shown.
        s.*field = static_cast<T>(*n * unit);
        return std::nullopt;
      },
      [=](const Settings& s) { return std::to_string(static_cast<long long>(s.*field) / unit); }};
}

// `option` with its default shown by `shown` instead, for a default worked out at start-up.
Option shown_as(Option option, std::function<std::string(const Settings&)> shown) {
  // Only the printed default changes; parsing and the range stay those of option.
  option.shown = std::move(shown);
  return option;
}

template <typename E>
struct Named {
  const char* name;
  E value;
};

// An option that takes one of the names in `choices`.
template <typename E, std::size_t N>
Option one_of(const char* flag, const char* env, const char* arg, const char* help,
              E Settings::*field, const std::array<Named<E>, N>& choices) {
  // choices is captured by reference, so the array must outlive the option. kLogLevels and
  // kHashCosts are namespace constants, so they do.
  return {flag,
          env,
          arg,
          help,
          [field, &choices](Settings& s, const std::string& v) -> std::optional<std::string> {
            for (const auto& c : choices) {
              // Names must match exactly, case included.
              if (v == c.name) {
                s.*field = c.value;
                return std::nullopt;
              }
            }
            std::string expected = "expected ";
            for (std::size_t i = 0; i < N; ++i) {
              // The separator is ', ' between names and ' or ' before the last, giving 'expected
              // error, warn, info or debug'.
              expected += (i == 0 ? "" : i + 1 == N ? " or " : ", ") + std::string(choices[i].name);
            }
            return expected;
          },
          [field, &choices](const Settings& s) -> std::string {
            for (const auto& c : choices) {
              if (s.*field == c.value) return c.name;
            }
            // Printed for a value that no choice names.
            return "?";
          }};
}

// The order here is the order in which names appear in the error text.
constexpr std::array<Named<LogLevel>, 4> kLogLevels = {{{"error", LogLevel::kError},
                                                        {"warn", LogLevel::kWarn},
                                                        {"info", LogLevel::kInfo},
                                                        {"debug", LogLevel::kDebug}}};
constexpr std::array<Named<HashCost>, 3> kHashCosts = {{{"interactive", HashCost::kInteractive},
                                                        {"moderate", HashCost::kModerate},
                                                        {"min", HashCost::kMin}}};

const std::vector<Option>& options() {
  // The list is built once, on the first call. Its order is the order of the help text and the
  // order in which environment variables are read.
  static const std::vector<Option> kOptions = {
      {"--listen", "KORVANTE_LISTEN", "HOST:PORT", "address to listen on",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         // The value is split at the last colon, so a host may hold colons: 'a:b:80' gives host
         // 'a:b' and port 80. An empty host is refused, and port 0 is within range.
         auto colon = v.rfind(':');
         if (colon == std::string::npos || colon == 0) return "expected HOST:PORT";
         auto port = parse_int(v.substr(colon + 1), 0, 65535);
         if (!port) return "bad port";
         s.listen_host = v.substr(0, colon);
         s.listen_port = static_cast<int>(*port);
         return std::nullopt;
       },
       [](const Settings& s) { return s.listen_host + ":" + std::to_string(s.listen_port); }},
      {"--db", "KORVANTE_DB", "PATH|URI",
       "SQLite database file (its folder is created), or a postgresql:// URI (the schema is "
       "created on first start)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         // Only an empty value, as from --db=, is refused here; an empty environment variable
         // never reaches apply.
         if (v.empty()) return "empty path";
         s.db_path = v;
         return std::nullopt;
       },
       [](const Settings& s) { return s.db_path; }},
      {"--allowed-origins", "KORVANTE_ALLOWED_ORIGINS", "LIST",
       "comma-separated origins whose pages may call the service, or * for any",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         s.allowed_origins = split_list(v);
         // A lone '*' is stored as an empty list, which is also what shown prints as '*'. A value
         // of only commas and blanks splits to an empty list too.
         if (s.allowed_origins.size() == 1 && s.allowed_origins[0] == "*")
           s.allowed_origins.clear();
         return std::nullopt;
       },
       [](const Settings& s) {
         return s.allowed_origins.empty() ? std::string("*") : join_list(s.allowed_origins);
       }},
      {"--public-base", "KORVANTE_PUBLIC_BASE", "URL",
       "public address of the service, for image addresses",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         // rfind from position 0 works as a prefix test.
         if (v.rfind("http://", 0) != 0 && v.rfind("https://", 0) != 0)
           return "expected an http:// or https:// address";
         s.public_base = v;
         while (!s.public_base.empty() && s.public_base.back() == '/') s.public_base.pop_back();
         return std::nullopt;
       },
       [](const Settings& s) {
         // An empty value means image_base builds the address from the listen host and port.
         return s.public_base.empty() ? std::string("http://<listen address>") : s.public_base;
       }},
      whole_number("--max-body-bytes", "KORVANTE_MAX_BODY_BYTES", "N",
                   "largest request body accepted", &Settings::max_body_bytes, 1024, 1LL << 32),
      whole_number("--max-image-bytes", "KORVANTE_MAX_IMAGE_BYTES", "N",
                   "largest product image accepted", &Settings::max_image_bytes, 1, 1LL << 32),
      whole_number("--threads", "KORVANTE_THREADS", "N",
                   "worker threads, one database connection each", &Settings::worker_threads, 1,
                   256),
      whole_number("--session-hours", "KORVANTE_SESSION_HOURS", "N", "hours a sign-in stays valid",
                   &Settings::session_seconds, 1, 24LL * 365 * 10, 3600),
      one_of("--log-level", "KORVANTE_LOG_LEVEL", "LEVEL",
             "error, warn, info (one line per request) or debug", &Settings::log_level, kLogLevels),
      one_of("--password-hash-cost", "KORVANTE_PASSWORD_HASH_COST", "COST",
             "Argon2id cost of new password hashes: interactive, moderate or min",
             &Settings::hash_cost, kHashCosts),
      // PostgreSQL
      whole_number("--db-pool", "KORVANTE_DB_POOL", "N",
                   "database connections per process on PostgreSQL; requests wait for a free one",
                   &Settings::db_pool_size, 1, 1000),
      whole_number("--db-statement-timeout-ms", "KORVANTE_DB_STATEMENT_TIMEOUT_MS", "N",
                   "longest run of one statement on PostgreSQL, 0 for none",
                   &Settings::db_statement_timeout_ms, 0, 3600000),
      whole_number("--db-lock-timeout-ms", "KORVANTE_DB_LOCK_TIMEOUT_MS", "N",
                   "longest wait for a lock on PostgreSQL; the request is then answered 503, 0 "
                   "for none",
                   &Settings::db_lock_timeout_ms, 0, 3600000),
      whole_number("--db-idle-in-transaction-timeout-ms",
                   "KORVANTE_DB_IDLE_IN_TRANSACTION_TIMEOUT_MS", "N",
                   "time PostgreSQL keeps a transaction of this service open without a "
                   "statement, 0 for none",
                   &Settings::db_idle_in_transaction_timeout_ms, 0, 3600000),
      whole_number("--db-pool-wait-ms", "KORVANTE_DB_POOL_WAIT_MS", "N",
                   "longest wait for a free pooled PostgreSQL connection; then 503",
                   &Settings::db_pool_wait_ms, 1, 600000),
      whole_number("--db-keepalive-seconds", "KORVANTE_DB_KEEPALIVE_SECONDS", "N",
                   "idle seconds before TCP keep-alive probes of a PostgreSQL connection, which "
                   "is given up after three unanswered ones",
                   &Settings::db_keepalive_seconds, 1, 3600),
      // Sign-in throttling, password hashing and list answers.
      whole_number("--sign-in-limit", "KORVANTE_SIGN_IN_LIMIT", "N",
                   "failed sign-ins of one account before attempts wait",
                   &Settings::sign_in_account_limit, 1, 1000),
      whole_number("--sign-in-address-limit", "KORVANTE_SIGN_IN_ADDRESS_LIMIT", "N",
                   "failed sign-ins from one client address before attempts wait",
                   &Settings::sign_in_address_limit, 1, 100000),
      whole_number("--sign-in-window-seconds", "KORVANTE_SIGN_IN_WINDOW_SECONDS", "N",
                   "seconds after its latest failure that a count of failures is kept",
                   &Settings::sign_in_window_seconds, 1, 86400),
      whole_number("--sign-in-backoff-seconds", "KORVANTE_SIGN_IN_BACKOFF_SECONDS", "N",
                   "wait after the failure that reaches a limit, doubled for each further one",
                   &Settings::sign_in_backoff_seconds, 1, 86400),
      whole_number("--sign-in-max-backoff-seconds", "KORVANTE_SIGN_IN_MAX_BACKOFF_SECONDS", "N",
                   "longest wait between sign-in attempts", &Settings::sign_in_max_backoff_seconds,
                   1, 86400),
      whole_number("--register-limit", "KORVANTE_REGISTER_LIMIT", "N",
                   "registrations from one client address refused as taken (409) before "
                   "attempts wait, counted and waited like failed sign-ins",
                   &Settings::register_address_limit, 1, 100000),
      whole_number("--max-sessions-per-user", "KORVANTE_MAX_SESSIONS_PER_USER", "N",
                   "live sessions of one account; a new sign-in ends the oldest past it",
                   &Settings::max_sessions_per_user, 1, 100000),
      shown_as(whole_number("--hash-threads", "KORVANTE_HASH_THREADS", "N",
                            "password hashes computed at once, each taking the hash cost's memory",
                            &Settings::hash_threads, 1, 256),
               [](const Settings& s) {
                 // Prints the number a default Settings holds, followed by the rule it follows.
                 return std::to_string(s.hash_threads) + ": half the cores, at least 1";
               }),
      shown_as(whole_number("--hash-queue", "KORVANTE_HASH_QUEUE", "N",
                            "requests that may wait for a password hash; more are answered 503",
                            &Settings::hash_queue, 0, 4096),
               [](const Settings& s) {
                 // A negative value, which this flag's range of 0 to 4096 cannot set, prints the
                 // rule based on the hash threads instead of a number.
                 return s.hash_queue < 0
                            ? std::string("as --hash-threads; with them at most half of --threads")
                            : std::to_string(s.hash_queue);
               }),
      whole_number("--list-cache-bytes", "KORVANTE_LIST_CACHE_BYTES", "N",
                   "memory for reused product and sale list answers, 0 for none",
                   &Settings::list_cache_bytes, 0, 1LL << 40),
      shown_as(
          whole_number("--io-threads", "KORVANTE_IO_THREADS", "N",
                       "threads reading and writing connections", &Settings::io_threads, 1, 64),
          [](const Settings& s) {
            return std::to_string(s.io_threads) + ": the cores the process may run on";
          }),
      whole_number("--head-timeout", "KORVANTE_HEAD_TIMEOUT", "SECONDS",
                   "time for a request's head, from its first byte or from the connection",
                   &Settings::head_timeout_seconds, 1, 3600),
      whole_number("--idle-timeout", "KORVANTE_IDLE_TIMEOUT", "SECONDS",
                   "time a kept-alive connection may wait for its next request, and an answer "
                   "for the client to take more of it",
                   &Settings::idle_timeout_seconds, 1, 3600),
      whole_number("--min-body-rate", "KORVANTE_MIN_BODY_RATE", "BYTES",
                   "bytes per second a request body must arrive at, on average, after the head "
                   "timeout's grace",
                   &Settings::min_body_rate, 1, 1LL << 32),
      whole_number("--max-connections", "KORVANTE_MAX_CONNECTIONS", "N",
                   "open connections at most; past it a new one gets 503 and is closed",
                   &Settings::max_connections, 1, 1000000),
      whole_number("--max-connections-per-address", "KORVANTE_MAX_CONNECTIONS_PER_ADDRESS", "N",
                   "open connections from one peer address at most, trusted proxies aside",
                   &Settings::max_connections_per_address, 1, 1000000),
      whole_number("--max-header-count", "KORVANTE_MAX_HEADER_COUNT", "N",
                   "header fields of a request at most; past it 431", &Settings::max_header_count,
                   1, 10000),
      whole_number("--max-header-bytes", "KORVANTE_MAX_HEADER_BYTES", "N",
                   "bytes of a request's head (request line and header fields) at most; past it "
                   "431",
                   &Settings::max_header_bytes, 1024, 1 << 20),
      {"--trusted-proxy", "KORVANTE_TRUSTED_PROXY", "LIST",
       "comma-separated addresses of reverse proxies whose X-Forwarded-For (its last hop) names "
       "the client; otherwise the connection's address counts",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         // Split like the origins; shown prints an empty list as 'none'.
         s.trusted_proxies = split_list(v);
         return std::nullopt;
       },
       [](const Settings& s) {
         return s.trusted_proxies.empty() ? std::string("none") : join_list(s.trusted_proxies);
       }},
  };
  return kOptions;
}

// `text` broken at spaces into lines of at most `width` characters after `indent`.
std::string wrapped(const std::string& text, std::size_t indent, std::size_t width) {
  std::string out, line;
  std::istringstream words(text);
  // Reading with >> turns any run of white space, line breaks included, into single spaces.
  for (std::string word; words >> word;) {
    // Wrapping is greedy: a word starts a new line when adding it would pass width. A word longer
    // than width stands alone, unbroken. With width 10, 'aaa bbb ccc' gives 'aaa bbb' and then
    // 'ccc'.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += std::string(indent, ' ') + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty()) out += std::string(indent, ' ') + line + "\n";
  return out;
}

}  // namespace

int default_io_threads() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  // Counts the cores the calling thread may run on (pid 0). If the call fails, the result is 2.
  // The count is clamped to the flag's range of 1 to 64.
  if (sched_getaffinity(0, sizeof cores, &cores) != 0) return 2;
  return std::clamp(CPU_COUNT(&cores), 1, 64);
}

int default_hash_threads() {
  // hardware_concurrency may give 0 when the count is unknown, and a count of 1 halves to 0; the
  // floor of 1 covers both cases. A count of 8 gives 4.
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
  // Each option's shown is handed this fresh Settings, so the printed default is the member's
  // initial value.
  const Settings defaults;
  for (const auto& o : options()) {
    out << "  " << o.flag << " " << o.arg << "  [" << o.env << "]\n"
        << wrapped(std::string(o.help) + " (default " + o.shown(defaults) + ")", 6, 92);
  }
  out << "  --help\n      this text\n";
  return out.str();
}

shell::Result<Invocation, std::string> parse_invocation(const std::vector<std::string>& args) {
  Invocation inv;
  for (const auto& o : options()) {
    // The environment is read first, in the order of options(). An unset or empty variable is
    // skipped. The first bad value ends parsing, with the variable's name in front of the error.
    if (const char* v = std::getenv(o.env); v != nullptr && *v != '\0') {
      if (auto err = o.apply(inv.settings, v)) return std::string(o.env) + ": " + *err;
    }
  }
  std::size_t i = 0;
  // The command is recognized only as the first argument; anywhere else it is an unknown option.
  if (!args.empty() && args[0] == "create-superadmin") {
    inv.command = Command::kCreateSuperadmin;
    i = 1;
  }
  for (; i < args.size(); ++i) {
    std::string flag = args[i];
    std::optional<std::string> value;
    // Only arguments that start with '--' are split, at their first '=', so '--db=a=b' gives the
    // value 'a=b'. '-h' and bare words are never split.
    if (auto eq = flag.find('='); eq != std::string::npos && flag.rfind("--", 0) == 0) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    // Help returns at once, but only if it is reached: an error in an earlier argument is returned
    // instead.
    if (flag == "--help" || flag == "-h") {
      inv.command = Command::kHelp;
      return inv;
    }
    auto next_value = [&]() -> std::optional<std::string> {
      if (value) return value;
      // The next argument is taken as the value whatever it looks like, so '--threads --help'
      // reads '--help' as the number and fails.
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    // Outside create-superadmin, --email falls through and is refused as an unknown option.
    if (flag == "--email" && inv.command == Command::kCreateSuperadmin) {
      auto v = next_value();
      if (!v) return std::string("--email needs a value");
      inv.superadmin_email = *v;
      continue;
    }
    // Refused in either form, with or without '=', before any option lookup.
    if (flag == "--password") {
      return std::string(
          "passwords are never taken from a flag: use KORVANTE_SUPERADMIN_PASSWORD "
          "or standard input");
    }
    const Option* match = nullptr;
    for (const auto& o : options()) {
      if (flag == o.flag) match = &o;
    }
    // Unknown flags and bare words both end parsing.
    if (match == nullptr) return "unknown option " + flag + " (see --help)";
    auto v = next_value();
    if (!v) return flag + " needs a value";
    // Flags apply after the environment and in their given order, so a later flag overrides the
    // variable and any earlier copy of itself.
    if (auto err = match->apply(inv.settings, *v)) return flag + ": " + *err;
  }
  if (inv.command == Command::kCreateSuperadmin && inv.superadmin_email.empty()) {
    // Checked after all arguments, so '--email=' with an empty value is refused here too.
    return std::string("create-superadmin needs --email ADDRESS");
  }
  return inv;
}

}  // namespace korvante::server
