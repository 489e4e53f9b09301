/*
 * Formats the messages that expect_value puts into StartupFailure: the shared prefix, the kind of
 * value that failed, then the callee's own message.
 */
#include "context/startup_failure.h"

namespace korvante {

namespace {
constexpr std::string_view kUnexpectedError = "unexpected error result: ";
}

std::string unexpected_error_message(const shell::UrlError& error) {
  return std::string(kUnexpectedError) + "invalid address: " + error.message;
}

std::string unexpected_error_message(const shell::VersionError& error) {
  return std::string(kUnexpectedError) + "invalid version: " + error.message;
}

// Also names the position, e.g. "invalid pattern at position 3: ...".
std::string unexpected_error_message(const shell::PatternError& error) {
  return std::string(kUnexpectedError) + "invalid pattern at position " +
         std::to_string(error.position) + ": " + error.message;
}

}  // namespace korvante
