// The service's settings: the help states the defaults that Settings{} holds, and each value
// is read within its bounds.
#include "server/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace ks = korvante::server;

namespace {

// The help's entry of every flag, its lines joined by single spaces.
std::vector<std::pair<std::string, std::string>> help_entries() {
  // A line starting with two spaces and "--" opens an entry named by its text up to the next
  // space. Later lines are joined word by word with single spaces, so a default wrapped across
  // lines can still be found. Lines before the first flag are skipped.
  std::vector<std::pair<std::string, std::string>> entries;
  std::istringstream lines(ks::help_text());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  --", 0) == 0) {
      // With no space after the flag, find gives npos and substr takes the rest of the line.
      entries.emplace_back(line.substr(2, line.find(' ', 2) - 2), "");
    } else if (!entries.empty()) {
      std::istringstream words(line);
      for (std::string word; words >> word;) {
        entries.back().second += (entries.back().second.empty() ? "" : " ") + word;
      }
    }
  }
  return entries;
}

// Clears the environment fallbacks of every flag, so that only the arguments count.
void clear_environment() {
  std::istringstream lines(ks::help_text());
  for (std::string line; std::getline(lines, line);) {
    auto open = line.find("[KORVANTE_");
    if (open != std::string::npos) {
      // The name runs from after '[' to the next ']', so "[KORVANTE_X]" unsets KORVANTE_X.
      unsetenv(line.substr(open + 1, line.find(']', open) - open - 1).c_str());
    }
  }
}

TEST(Settings, HelpShowsTheDefaultsOfSettings) {
  // Without this, a variable set in the environment running the tests would change what
  // parse_invocation returns.
  clear_environment();
  // Settings{} holds the defaults that the help must state.
  const ks::Settings d;
  auto n = [](auto v) { return std::to_string(v); };
  // [flag, the default as the help shows it, the value that gives that default again when it
  // is not the shown text itself ("": no value of the flag does)]
  struct Case {
    std::string flag, shown;
    // Left unset, the shown text itself is passed back to the parser; an empty string means no
    // value of the flag gives the default, so only the help text is checked.
    std::optional<std::string> given = std::nullopt;
  };
  const std::string listen = d.listen_host + ":" + n(d.listen_port);
  const std::vector<Case> cases = {
      {"--listen", listen},
      {"--db", d.db_path},
      {"--allowed-origins", "*"},
      {"--public-base", "http://<listen address>", ""},
      {"--max-body-bytes", n(d.max_body_bytes)},
      {"--max-image-bytes", n(d.max_image_bytes)},
      {"--threads", n(d.worker_threads)},
      {"--session-hours", n(d.session_seconds / 3600)},
      {"--log-level", "info"},
      {"--password-hash-cost", "interactive"},
      {"--db-pool", n(d.db_pool_size)},
      {"--db-statement-timeout-ms", n(d.db_statement_timeout_ms)},
      {"--db-lock-timeout-ms", n(d.db_lock_timeout_ms)},
      {"--db-idle-in-transaction-timeout-ms", n(d.db_idle_in_transaction_timeout_ms)},
      {"--db-pool-wait-ms", n(d.db_pool_wait_ms)},
      {"--db-keepalive-seconds", n(d.db_keepalive_seconds)},
      {"--sign-in-limit", n(d.sign_in_account_limit)},
      {"--sign-in-address-limit", n(d.sign_in_address_limit)},
      {"--sign-in-window-seconds", n(d.sign_in_window_seconds)},
      {"--sign-in-backoff-seconds", n(d.sign_in_backoff_seconds)},
      {"--sign-in-max-backoff-seconds", n(d.sign_in_max_backoff_seconds)},
      {"--register-limit", n(d.register_address_limit)},
      {"--max-sessions-per-user", n(d.max_sessions_per_user)},
      {"--hash-threads", n(d.hash_threads) + ": half the cores, at least 1", n(d.hash_threads)},
      {"--hash-queue", "as --hash-threads; with them at most half of --threads", ""},
      {"--list-cache-bytes", n(d.list_cache_bytes)},
      {"--io-threads", n(d.io_threads) + ": the cores the process may run on", n(d.io_threads)},
      {"--head-timeout", n(d.head_timeout_seconds)},
      {"--idle-timeout", n(d.idle_timeout_seconds)},
      {"--min-body-rate", n(d.min_body_rate)},
      {"--max-connections", n(d.max_connections)},
      {"--max-connections-per-address", n(d.max_connections_per_address)},
      {"--max-header-count", n(d.max_header_count)},
      {"--max-header-bytes", n(d.max_header_bytes)},
      {"--trusted-proxy", "none", ""},
  };

  const auto entries = help_entries();
  std::set<std::string> listed;
  for (const auto& [flag, text] : entries) {
    // --help has no default to check.
    if (flag != "--help") listed.insert(flag);
  }
  std::set<std::string> checked;
  for (const auto& c : cases) {
    checked.insert(c.flag);
    auto entry = std::find_if(entries.begin(), entries.end(),
                              [&](const auto& e) { return e.first == c.flag; });
    ASSERT_NE(entry, entries.end()) << c.flag;
    EXPECT_NE(entry->second.find("(default " + c.shown + ")"), std::string::npos)
        << c.flag << ": " << entry->second;
    const std::string given = c.given.value_or(c.shown);
    if (given.empty()) continue;
    // Parsing the shown default must give back Settings{}. For example, --session-hours is shown
    // as session_seconds / 3600, and parsing that number must restore session_seconds.
    auto parsed = ks::parse_invocation({c.flag, given});
    ASSERT_TRUE(parsed.ok()) << c.flag << " " << given << ": " << parsed.error();
    EXPECT_TRUE(parsed.value().settings == d) << c.flag << " " << given;
  }
  // The sets must be equal, so a flag added to the help without a case here fails, and so does a
  // case for a flag no longer listed.
  EXPECT_EQ(listed, checked) << "every option of the help has its default checked here";
}

TEST(Settings, ReadsWholeNumbersWithinTheirBoundsAndUnits) {
  clear_environment();
  // [flag, value, the field as stored, or -1 when the value is refused]
  struct Case {
    const char* flag;
    const char* value;
    long long stored;
  };
  // --threads accepts 1 to 256 and refuses 0, 257, trailing text and an empty value. 2 session
  // hours are stored as 7200 seconds, and 1023 body bytes are refused.
  const Case cases[] = {
      {"--threads", "1", 1},          {"--threads", "256", 256},        {"--threads", "0", -1},
      {"--threads", "257", -1},       {"--threads", "12x", -1},         {"--threads", "", -1},
      {"--session-hours", "2", 7200}, {"--max-body-bytes", "1023", -1},
  };
  for (const auto& c : cases) {
    // Each case is parsed on its own, so every other setting stays at its default.
    auto parsed = ks::parse_invocation({c.flag, c.value});
    if (c.stored < 0) {
      ASSERT_FALSE(parsed.ok()) << c.flag << " " << c.value;
      // Each refusal must begin with the flag followed by ": expected".
      EXPECT_EQ(parsed.error().rfind(std::string(c.flag) + ": expected", 0), 0u) << parsed.error();
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << c.flag << " " << c.value << ": " << parsed.error();
    const ks::Settings& s = parsed.value().settings;
    // Only these two flags have accepted cases.
    EXPECT_EQ(std::string(c.flag) == "--threads" ? s.worker_threads : s.session_seconds, c.stored);
  }
}

}  // namespace
