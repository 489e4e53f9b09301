// Semantic Versioning 2.0.0 versions: parsing "MAJOR.MINOR.PATCH[-PRE][+BUILD]" and ordering by
// the standard's precedence rules. The shell reads the application's version with it.
//
// Thread safety: a Version is a plain value; parse_version keeps no state and may run on any
// thread at the same time.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.h"

namespace shell {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, as written ("alpha", "1")
  std::vector<std::string> build;  // build metadata identifiers, as written

  std::string to_string() const;  // "1.0.0-alpha.1+build.5"

  // Equality compares every field, build metadata included.
  friend bool operator==(const Version&, const Version&) = default;
  // Precedence: build metadata is ignored, so two versions that differ only in it are
  // equivalent (the ordering is weak) though not equal.
  friend std::weak_ordering operator<=>(const Version& a, const Version& b);
};

struct VersionError {
  std::string message;
};

// Parses a complete version; anything else (surrounding space, a missing part, a leading zero in
// a number or numeric pre-release identifier, an empty identifier, a number beyond 64 bits)
// fails with a message that names the offending position.
Result<Version, VersionError> parse_version(std::string_view text);

}  // namespace shell
