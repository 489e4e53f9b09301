// The log's lines: a warning or error repeated within a second is written once and its repeats
// counted, the count written once the second is over; every byte outside printable ASCII is
// escaped.
#include "server/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace ks = korvante::server;
using namespace std::chrono_literals;

namespace {

// A log on a clock the test moves, keeping its lines without their time stamps.
struct Fixture {
  ks::LineLog::Clock::time_point now{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}};
  std::vector<std::string> lines;
  ks::LineLog log{[this](std::string_view line) {
                    static const std::regex kLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ [ -~]*\n)");
                    EXPECT_TRUE(std::regex_match(std::string(line), kLine)) << line;
                    lines.emplace_back(line.substr(21, line.size() - 22));
                  },
                  [this] { return now; }};

  std::vector<std::string> take() { return std::exchange(lines, {}); }
};

TEST(LineLog, AnErrorRepeatedWithinASecondIsWrittenOnceThenWithItsCount) {
  Fixture f;
  for (int i = 0; i < 1500; ++i) f.log.write(ks::LogLevel::kError, "storage: disk full");
  EXPECT_EQ(f.take(), std::vector<std::string>{"error storage: disk full"});

  // A flood that goes on: one line a second, with what came since the last one.
  f.now += 1s;
  for (int i = 0; i < 10; ++i) f.log.write(ks::LogLevel::kError, "storage: disk full");
  EXPECT_EQ(f.take(),
            std::vector<std::string>{"error storage: disk full [repeated 1500 times since "
                                     "2026-01-01T00:00:00Z]"});

  // What is still counted goes out at the next line after its second, of any level, and the
  // line then starts afresh.
  f.now += 1500ms;
  f.log.write(ks::LogLevel::kInfo, "127.0.0.1 GET /api/sales 200 1ms");
  f.log.write(ks::LogLevel::kError, "storage: disk full");
  EXPECT_EQ(f.take(), (std::vector<std::string>{
                          "error storage: disk full [repeated 9 times since 2026-01-01T00:00:01Z]",
                          "info 127.0.0.1 GET /api/sales 200 1ms", "error storage: disk full"}));

  // ... or at a flush.
  f.log.write(ks::LogLevel::kError, "storage: disk full");
  f.log.flush();
  EXPECT_EQ(f.take(), std::vector<std::string>{"error storage: disk full [repeated once since "
                                               "2026-01-01T00:00:02Z]"});
  f.log.flush();
  EXPECT_TRUE(f.take().empty());
}

TEST(LineLog, OnlyTheSameWarningOrErrorIsCounted) {
  Fixture f;
  for (int i = 0; i < 3; ++i) {
    // Request lines are each a request: every one is written.
    f.log.write(ks::LogLevel::kInfo, "127.0.0.1 POST /api/sales/batch 503 0ms");
    f.log.write(ks::LogLevel::kError, "storage: disk full");
    f.log.write(ks::LogLevel::kWarn, "storage: disk full");  // another level, another line
    f.log.write(ks::LogLevel::kError, "storage: locked");
  }
  EXPECT_EQ(f.take(), (std::vector<std::string>{
                          "info 127.0.0.1 POST /api/sales/batch 503 0ms",
                          "error storage: disk full",
                          "warn storage: disk full",
                          "error storage: locked",
                          "info 127.0.0.1 POST /api/sales/batch 503 0ms",
                          "info 127.0.0.1 POST /api/sales/batch 503 0ms",
                      }));
  // A clock set back ends the second rather than stretching it.
  f.now -= 1h;
  f.log.write(ks::LogLevel::kError, "storage: locked");
  EXPECT_EQ(f.take().back(), "error storage: locked [repeated 3 times since 2026-01-01T00:00:00Z]");
}

TEST(LineLog, BytesOutsidePrintableAsciiAreEscaped) {
  const struct {
    std::string text, written;
  } cases[] = {
      {"GET /api/products/a-b_c.d~ 200 1ms", "GET /api/products/a-b_c.d~ 200 1ms"},
      {"x\n2026-01-01T00:00:00Z error forged", "x\\x0a2026-01-01T00:00:00Z error forged"},
      {std::string("\r\t\x1b\x7f\0end", 8), "\\x0d\\x09\\x1b\\x7f\\x00end"},
      {"raw \xff\xfe bytes", "raw \\xff\\xfe bytes"},
      {"caf\xc3\xa9", "caf\\xc3\\xa9"},  // UTF-8 too: the log is ASCII
      {"a\\x0a b", "a\\x5cx0a b"},       // a backslash cannot pass for an escape
  };
  for (const auto& c : cases) {
    Fixture f;
    f.log.write(ks::LogLevel::kInfo, c.text);
    EXPECT_EQ(f.take(), std::vector<std::string>{"info " + c.written}) << c.text;
  }
}

}  // namespace
