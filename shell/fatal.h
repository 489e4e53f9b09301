// The one way the program stops on a failure it cannot recover from at start-up: a report on
// standard error naming the failing thread, the source location and the message, then the end
// of the process with exit code 101.
//
// Thread safety: may be called from any thread; the report is written with one write call so
// that reports of two threads do not interleave within a line.
#pragma once

#include <string_view>

namespace shell {

inline constexpr int kFatalExitCode = 101;
// What the program's own lines on standard error start with.
inline constexpr std::string_view kReportPrefix = "korvante: ";

// Writes "korvante: fatal error in thread '<thread>' at <location>: <message>\n" to standard
// error.
void write_fatal_report(std::string_view thread, std::string_view location,
                        std::string_view message);

// Writes the report and ends the process with exit code 101. The process's end-of-run work
// (stream flushing, exit handlers) runs; nothing on the callers' stacks is destroyed.
[[noreturn]] void fatal_stop(std::string_view thread, std::string_view location,
                             std::string_view message);

// Writes `line` to standard error as it stands and ends the process with exit code 101.
[[noreturn]] void fatal_exit(std::string_view line);

}  // namespace shell
