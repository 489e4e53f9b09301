// Semantic Versioning 2.0.0: the grammar of the standard's BNF and its precedence rules.
#include "shell/semver.h"

#include <algorithm>
#include <limits>

namespace shell {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// True only for a non-empty run of ASCII digits; anything else, a sign or a space included, makes
// an identifier alphanumeric.
bool is_numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// Positions are byte offsets into the whole text given to parse_version, counted from 0; for
// "1.02.3" the minor part fails at position 2.
VersionError error_at(std::size_t position, std::string_view what) {
  return VersionError{"invalid version at position " + std::to_string(position) + ": " +
                      std::string(what)};
}

// One of the three numbers starting at `position`; no leading zeros, at most 2^64 - 1.
Result<std::uint64_t, VersionError> parse_number(std::string_view s, std::size_t position,
                                                 std::string_view name) {
  if (s.empty()) return error_at(position, std::string(name) + " version is missing");
  if (!is_numeric(s)) return error_at(position, std::string(name) + " version is not a number");
  // A lone "0" is accepted; "00" and "01" fail because the first digit is zero and more digits
  // follow it.
  if (s.size() > 1 && s[0] == '0') {
    return error_at(position, std::string(name) + " version has a leading zero");
  }
  std::uint64_t value = 0;
  for (char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // value * 10 + digit fits exactly when value <= (max - digit) / 10. For "18446744073709551615"
    // the last step has value 1844674407370955161, digit 5 and limit 1844674407370955161, so it
    // passes; with a final 6 the limit drops to 1844674407370955160 and the number is too large.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return error_at(position, std::string(name) + " version is too large");
    }
    value = value * 10 + digit;
  }
  return value;
}

// Dot-separated identifiers starting at `position`; pre-release numbers must not have leading
// zeros, build metadata may.
Result<std::vector<std::string>, VersionError> parse_identifiers(std::string_view s,
                                                                 std::size_t position,
                                                                 bool pre_release) {
  std::vector<std::string> out;
  const std::string_view kind = pre_release ? "pre-release" : "build metadata";
  // Each pass takes the text up to the next dot, and `position` tracks where that identifier
  // starts in the full text. "alpha..1" fails at the empty identifier between the dots, and a
  // trailing dot fails the same way.
  for (;;) {
    const std::size_t dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    if (id.empty()) return error_at(position, "empty " + std::string(kind) + " identifier");
    for (std::size_t i = 0; i < id.size(); ++i) {
      if (!is_identifier_char(id[i])) {
        return error_at(position + i,
                        "character not allowed in a " + std::string(kind) + " identifier");
      }
    }
    // Only all-digit pre-release identifiers are checked: "01" fails, but "0a" is alphanumeric and
    // passes, and build metadata "001" passes.
    if (pre_release && is_numeric(id) && id.size() > 1 && id[0] == '0') {
      return error_at(position, "numeric pre-release identifier has a leading zero");
    }
    out.emplace_back(id);
    if (dot == s.npos) return out;
    s.remove_prefix(dot + 1);
    position += dot + 1;
  }
}

// Numeric identifiers have no leading zeros, so the longer one is the larger.
std::weak_ordering compare_identifiers(const std::string& a, const std::string& b) {
  // Precedence of one identifier pair: two numeric ones compare by length, then digit by digit; a
  // numeric one ranks below an alphanumeric one; two alphanumeric ones compare bytewise. So "2" <
  // "10" and "alpha" < "beta".
  const bool a_numeric = is_numeric(a);
  const bool b_numeric = is_numeric(b);
  if (a_numeric && b_numeric) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_numeric != b_numeric)
    return a_numeric ? std::weak_ordering::less : std::weak_ordering::greater;
  return a.compare(b) <=> 0;  // ASCII order
}

}  // namespace

// The first pre-release identifier follows "-" and the first build identifier follows "+", the
// rest follow ".", so a Version from parse_version prints back to text that parses to an equal
// Version.
std::string Version::to_string() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
  return out;
}

std::weak_ordering operator<=>(const Version& a, const Version& b) {
  // Major, minor and patch decide first, then the pre-release lists; build metadata never takes
  // part.
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release ranks below the release itself.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  // With all shared identifiers equal, the longer list ranks higher: 1.0.0-alpha < 1.0.0-alpha.1.
  const std::size_t common = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto c = compare_identifiers(a.pre[i], b.pre[i]); c != 0) return c;
  }
  return a.pre.size() <=> b.pre.size();
}

Result<Version, VersionError> parse_version(std::string_view text) {
  Version version;
  // npos is the largest size_t, so the minimum is whichever of "-" and "+" comes first, or npos
  // when neither occurs and the whole text is the core. In "1.0.0+b-1" the "+" comes first, so the
  // "-" belongs to the build metadata.
  const std::size_t core_end = std::min(text.find('-'), text.find('+'));
  const std::string_view core = text.substr(0, core_end);

  std::uint64_t* const numbers[] = {&version.major, &version.minor, &version.patch};
  const std::string_view names[] = {"major", "minor", "patch"};
  std::size_t position = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? core.find('.', position) : core.size();
    if (dot == core.npos)
      return error_at(core.size(),
                      "expected \".\" after the " + std::string(names[i]) + " version");
    auto number = parse_number(core.substr(position, dot - position), position, names[i]);
    if (!number) return std::move(number).error();
    *numbers[i] = number.value();
    position = dot + 1;
  }

  if (core_end == text.npos) return version;
  std::size_t build_start = text.find('+', core_end);
  // text[core_end] is "-" or "+". The pre-release runs up to the first "+" after it or to the end:
  // in "1.0.0-rc.1+b.2" it is "rc.1" at position 6 and the build is "b.2" at position 11.
  if (text[core_end] == '-') {
    const std::size_t pre_start = core_end + 1;
    const std::size_t pre_end = build_start == text.npos ? text.size() : build_start;
    auto pre = parse_identifiers(text.substr(pre_start, pre_end - pre_start), pre_start, true);
    if (!pre) return std::move(pre).error();
    version.pre = std::move(pre).value();
  }
  if (build_start != text.npos) {
    auto build = parse_identifiers(text.substr(build_start + 1), build_start + 1, false);
    if (!build) return std::move(build).error();
    version.build = std::move(build).value();
  }
  return version;
}

}  // namespace shell
