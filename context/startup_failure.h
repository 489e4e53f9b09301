// The fatal error of building the application context.
//
// Building the context is a straight line over compiled-in values; a guarded call that fails
// (parsing the start address or the package version, compiling a window-label pattern) can only
// mean a broken build constant. It ends the build by throwing StartupFailure, which unwinds
// everything built so far; the run routine catches it at the top of the context thread and
// writes its fatal report, naming the thread, the location and the message.
//
// Thread safety: plain value.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "shell/label_pattern.h"
#include "shell/semver.h"
#include "shell/url.h"

namespace korvante {

struct StartupFailure {
  std::string location;  // "src/lib:14:10"
  std::string message;
};

// The one location reported for every guarded call of the build.
inline constexpr std::string_view kContextFailureLocation = "src/lib:14:10";

// The standard message for an unexpected error result, followed by the callee's error.
std::string unexpected_error_message(const shell::UrlError& error);
std::string unexpected_error_message(const shell::VersionError& error);
std::string unexpected_error_message(const shell::PatternError& error);

// The value of a guarded call, or StartupFailure carrying its error.
template <class T, class E>
T expect_value(shell::Result<T, E>&& result) {
  if (!result.ok()) {
    throw StartupFailure{std::string(kContextFailureLocation),
                         unexpected_error_message(std::move(result).error())};
  }
  return std::move(result).value();
}

}  // namespace korvante
