// Standard-error logger with a UTC time stamp on each line.
#include "server/log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <optional>

namespace korvante::server {
namespace {
std::atomic<int> g_level{static_cast<int>(LogLevel::kInfo)};

constexpr auto kRepeatWindow = std::chrono::seconds(1);
// Distinct lines counted at once; past it the oldest one's count goes out early.
constexpr std::size_t kMaxRecent = 32;

const char* level_name(LogLevel l) {
  switch (l) {
    case LogLevel::kCritical:
      return "critical";
    case LogLevel::kError:
      return "error";
    case LogLevel::kWarn:
      return "warn";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kDebug:
      return "debug";
  }
  return "";
}

// Request paths and stored names reach the log: a control byte, a byte of another encoding or
// a backslash in them is written as "\xNN", so that no text can end a line early, forge one or
// pass for an escape.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e || byte == '\\') {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string stamp(LineLog::Clock::time_point at) {
  std::time_t t = LineLog::Clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

bool within_window(LineLog::Clock::time_point written, LineLog::Clock::time_point now) {
  // A clock set back ends the window rather than stretching it.
  return now >= written && now - written < kRepeatWindow;
}

// Never destroyed, so that a line written while the process exits still has its log.
LineLog& standard_error() {
  static LineLog* const log = new LineLog([](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  });
  return *log;
}
}  // namespace

LineLog::LineLog(Sink sink, std::function<Clock::time_point()> now)
    : sink_(std::move(sink)), now_(std::move(now)) {}

void LineLog::emit(Clock::time_point at, LogLevel level, std::string_view text) {
  std::string line = stamp(at) + " " + level_name(level) + " ";
  line += text;
  line += "\n";
  sink_(line);
}

void LineLog::emit_repeats(Clock::time_point at, const Recent& r) {
  std::string times = r.repeats == 1 ? "once" : std::to_string(r.repeats) + " times";
  emit(at, r.level, r.text + " [repeated " + times + " since " + stamp(r.written) + "]");
}

void LineLog::write(LogLevel level, std::string_view text) {
  const Clock::time_point now = now_();
  std::string clean = printable(text);
  std::lock_guard lock(mu_);
  const bool counted = level <= LogLevel::kWarn;
  std::optional<Recent> same;
  for (std::size_t i = 0; i < recent_.size();) {
    Recent& r = recent_[i];
    if (counted && r.level == level && r.text == clean) {
      if (within_window(r.written, now)) {
        ++r.repeats;
        return;
      }
      same = std::move(r);
    } else if (within_window(r.written, now)) {
      ++i;
      continue;
    } else if (r.repeats > 0) {
      // Its second is over: its count goes out before this line.
      emit_repeats(now, r);
    }
    recent_.erase(recent_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  if (same && same->repeats > 0) {
    // This line again after its second: written once, with what came since it was last written.
    ++same->repeats;
    emit_repeats(now, *same);
  } else {
    emit(now, level, clean);
  }
  if (!counted) return;
  if (recent_.size() >= kMaxRecent) {
    if (recent_.front().repeats > 0) emit_repeats(now, recent_.front());
    recent_.erase(recent_.begin());
  }
  recent_.push_back(Recent{level, std::move(clean), now});
}

void LineLog::flush() {
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  for (const auto& r : recent_) {
    if (r.repeats > 0) emit_repeats(now, r);
  }
  recent_.clear();
}

void set_log_level(LogLevel level) {
  g_level = static_cast<int>(level);
}

bool log_enabled(LogLevel level) {
  return static_cast<int>(level) <= g_level.load();
}

void log_line(LogLevel level, std::string_view text) {
  if (!log_enabled(level)) return;
  standard_error().write(level, text);
}

void flush_log() {
  standard_error().flush();
}

}  // namespace korvante::server
