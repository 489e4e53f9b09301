// Process-wide log lines to standard error, filtered by level. Thread-safe: each line is written
// whole. Never pass a token or a password.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/settings.h"

namespace korvante::server {

void set_log_level(LogLevel level);
bool log_enabled(LogLevel level);
void log_line(LogLevel level, std::string_view text);
// Writes the repeats of warnings and errors still counted (at exit).
void flush_log();

// Writes time-stamped lines to a sink, each byte outside printable ASCII of the text written as
// "\xNN". A warning or error written less than a second ago is counted, not written again: a
// failing disk would otherwise fill the log with one line per request. The count goes out as the
// line with " [repeated N times since TIME]" once that second is over, at the next line written
// or the next flush.
class LineLog {
 public:
  using Clock = std::chrono::system_clock;
  using Sink = std::function<void(std::string_view line)>;
  explicit LineLog(Sink sink, std::function<Clock::time_point()> now = Clock::now);

  void write(LogLevel level, std::string_view text);
  void flush();

 private:
  struct Recent {
    LogLevel level;
    std::string text;
    Clock::time_point written;
    std::int64_t repeats = 0;
  };
  void emit(Clock::time_point at, LogLevel level, std::string_view text);
  void emit_repeats(Clock::time_point at, const Recent& r);

  const Sink sink_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::vector<Recent> recent_;  // warnings and errors written within the last second
};

}  // namespace korvante::server
