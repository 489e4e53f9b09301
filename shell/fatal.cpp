/*
 * Reports an unrecoverable failure on standard error and ends the process with kFatalExitCode.
 * Both exits write through write_all, which uses raw writes to the error descriptor rather than
 * buffered streams.
 */
#include "shell/fatal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace shell {

namespace {

void write_all(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    // An interrupted write is retried. Any other failure, or a write of zero bytes, ends the loop,
    // since no other channel is left for the report.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // nothing more can be told
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void write_fatal_report(std::string_view thread, std::string_view location,
                        std::string_view message) {
  std::string report(kReportPrefix);
  report.append("fatal error in thread '").append(thread).append("' at ").append(location);
  report.append(": ").append(message).append("\n");
  write_all(report);
}

void fatal_stop(std::string_view thread, std::string_view location, std::string_view message) {
  write_fatal_report(thread, location, message);
  std::exit(kFatalExitCode);
}

void fatal_exit(std::string_view line) {
  write_all(line);
  std::exit(kFatalExitCode);
}

}  // namespace shell
