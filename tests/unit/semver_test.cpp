/*
 * Checks shell::parse_version against valid and invalid version strings and the precedence of
 * shell::Version. Each accepted text must round-trip through to_string unchanged, and each refused
 * one must carry a non-empty error message. The operators < and <=> must reproduce the order of a
 * list sorted from lowest to highest. Build metadata is left out of that ordering but still counts
 * for ==.
 */
#include "shell/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Expected parts of one text; pre and build list its dot-separated identifiers in order.
struct ValidCase {
  const char* text;
  std::uint64_t major, minor, patch;
  std::vector<std::string> pre;
  std::vector<std::string> build;
};

TEST(ParseVersion, AcceptsValidVersions) {
  // Edge cases include the largest 64-bit major, a numeric prerelease identifier too long for 64
  // bits, and leading zeros, which are allowed only in build metadata.
  const ValidCase cases[] = {
      {"1.0.0", 1, 0, 0, {}, {}},
      {"0.0.0", 0, 0, 0, {}, {}},
      {"10.20.30", 10, 20, 30, {}, {}},
      {"1.0.0-alpha", 1, 0, 0, {"alpha"}, {}},
      {"1.0.0-alpha.1", 1, 0, 0, {"alpha", "1"}, {}},
      {"1.0.0-0A.is.legal", 1, 0, 0, {"0A", "is", "legal"}, {}},
      {"1.0.0-x-y-z.--", 1, 0, 0, {"x-y-z", "--"}, {}},
      {"1.0.0-0", 1, 0, 0, {"0"}, {}},
      {"1.0.0+001", 1, 0, 0, {}, {"001"}},  // build metadata may have leading zeros
      {"1.0.0-rc.1+build.1-a", 1, 0, 0, {"rc", "1"}, {"build", "1-a"}},
      {"18446744073709551615.0.0", UINT64_MAX, 0, 0, {}, {}},
      {"1.2.3-99999999999999999999999", 1, 2, 3, {"99999999999999999999999"}, {}},
  };
  for (const ValidCase& c : cases) {
    auto v = shell::parse_version(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message;
    EXPECT_EQ(v.value().major, c.major) << c.text;
    EXPECT_EQ(v.value().minor, c.minor) << c.text;
    EXPECT_EQ(v.value().patch, c.patch) << c.text;
    EXPECT_EQ(v.value().pre, c.pre) << c.text;
    EXPECT_EQ(v.value().build, c.build) << c.text;
    // Printing must give back the exact text, so no part may be normalized; "+001" keeps its
    // zeros.
    EXPECT_EQ(v.value().to_string(), c.text);
  }
}

TEST(ParseVersion, RefusesInvalidVersions) {
  // Refused are missing or extra parts, leading zeros in numbers and numeric prerelease
  // identifiers, empty identifiers, characters outside the identifier set, overflow and any
  // surrounding text.
  const char* const cases[] = {
      "",
      "1",
      "1.0",
      "1.0.0.0",
      "1.0.",
      ".0.0",
      "01.0.0",
      "1.00.0",
      "1.0.01",
      "1.0.0-",
      "1.0.0+",
      "1.0.0-alpha..1",
      "1.0.0-alpha.",
      "1.0.0-alpha.01",
      "1.0.0-00",
      "1.0.0+build..1",
      "1.0.0-alpha+beta+gamma",  // '+' is not an identifier character
      "1.0.0-al_pha",
      "1.0.0-älpha",
      "18446744073709551616.0.0",  // one beyond 64 bits
      "1.99999999999999999999.0",
      " 1.0.0",
      "1.0.0 ",
      "1.0.0\n",
      "1. 0.0",
      "v1.0.0",
      "-1.0.0",
      "+1.0.0",
      "1.0.0-+",
  };
  for (const char* text : cases) {
    auto v = shell::parse_version(text);
    // gtest evaluates the streamed message only when the check fails, that is when parsing
    // succeeded, so value() is only called on a success.
    EXPECT_FALSE(v) << "\"" << text << "\" parsed as " << v.value().to_string();
    if (!v) {
      EXPECT_FALSE(v.error().message.empty());
    }
  }
}

TEST(VersionPrecedence, FollowsTheSemverOrder) {
  const char* const ordered[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0-rc.2",    "1.0.0-rc.3",
      "1.0.0",       "1.0.1",         "1.1.0-0",
      "1.1.0",       "2.0.0",         "10.0.0",
  };
  std::vector<shell::Version> versions;
  for (const char* text : ordered) {
    auto v = shell::parse_version(text);
    ASSERT_TRUE(v) << text;
    versions.push_back(v.value());
  }
  for (std::size_t i = 0; i < versions.size(); ++i) {
    for (std::size_t j = 0; j < versions.size(); ++j) {
      // All 15 × 15 pairs are checked both ways: < must follow list order, and <=> gives
      // equivalence only on the diagonal.
      EXPECT_EQ(versions[i] < versions[j], i < j) << ordered[i] << " vs " << ordered[j];
      EXPECT_EQ((versions[i] <=> versions[j]) == 0, i == j) << ordered[i] << " vs " << ordered[j];
    }
  }
}

TEST(VersionPrecedence, NumericIdentifiersCompareByValueAndBelowAlphanumeric) {
  auto v = [](const char* text) { return shell::parse_version(text).value(); };
  EXPECT_LT(v("1.0.0-9"), v("1.0.0-10"));
  // Identifiers beyond 64 bits must still compare by numeric value, not as text.
  EXPECT_LT(v("1.0.0-99999999999999999999"), v("1.0.0-100000000000000000000"));
  EXPECT_LT(v("1.0.0-999"), v("1.0.0-a"));
  EXPECT_LT(v("1.0.0-A"), v("1.0.0-a"));  // ASCII order
  // When the leading identifiers are equal, the longer list ranks higher.
  EXPECT_LT(v("1.0.0-a.b"), v("1.0.0-a.b.0"));
}

TEST(VersionPrecedence, IgnoresBuildMetadataButEqualityDoesNot) {
  auto a = shell::parse_version("1.0.0-rc.1+build.1").value();
  auto b = shell::parse_version("1.0.0-rc.1+build.2").value();
  // <=> ignores build metadata, while == compares it.
  EXPECT_TRUE((a <=> b) == 0);
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a == shell::parse_version("1.0.0-rc.1+build.1").value());
}

// A value read from a result that is itself a temporary stays alive for as long as it is used:
// the range below outlives the parse result it came from (a fault that ASan builds show).
TEST(ParseVersion, ValueOfATemporaryResultOutlivesIt) {
  std::vector<std::string> seen;
  for (const std::string& id : shell::parse_version("1.0.0-alpha.beta.gamma.delta").value().pre) {
    seen.push_back(id);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"alpha", "beta", "gamma", "delta"}));
}

}  // namespace
