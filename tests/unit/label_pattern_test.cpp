/*
 * Checks shell::compile_label_pattern against a table of glob patterns. Each compiled pattern must
 * give back its source text, match every label listed as matching and reject every other listed
 * label. Further tests check that many stars stay fast, that each compile error reports a byte
 * position and a message, and that the message names the fault. Results are read through value()
 * or error(), so every test first asserts success or failure.
 */
#include "shell/label_pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row of the table: a pattern, the labels it must match and the labels it must not match;
// either list may be empty, as for "*".
struct MatchCase {
  const char* pattern;
  std::vector<std::string> matching;
  std::vector<std::string> not_matching;
};

TEST(LabelPattern, MatchesAsTheWildcardsSay) {
  const MatchCase cases[] = {
      // Without wildcards only the identical label matches: case and length count.
      {"main", {"main"}, {"Main", "MAIN", "main2", "mai", " main", "main ", "", "xmain"}},
      {"", {""}, {"a", " "}},
      {"*", {"", "main", "*", "a b"}, {}},
      {"main*", {"main", "main2", "main-window"}, {"Main", "mai", "xmain"}},
      {"*-window", {"-window", "settings-window"}, {"settings-windows", "window"}},
      {"a*b*c", {"abc", "aXbYc", "abbbc", "acbc", "abcabc"}, {"ab", "acb", "abcx"}},
      {"**a**", {"a", "xax", "aaa"}, {"", "b"}},
      {"?", {"a", "?", "*"}, {"", "ab"}},
      {"win?", {"win1", "winX"}, {"win", "win12"}},
      {"*?", {"a", "ab"}, {""}},
      {"[abc]", {"a", "b", "c"}, {"d", "A", "", "ab"}},
      {"w[0-9]", {"w0", "w5", "w9"}, {"wa", "w", "w10"}},
      {"[a-cx-z]", {"a", "b", "c", "x", "z"}, {"d", "w"}},
      {"[!0-9]", {"a", "-", "!"}, {"0", "9", ""}},
      {"[\\]]", {"]"}, {"\\", "a"}},
      {"[-a]", {"-", "a"}, {"b"}},
      {"[a-]", {"-", "a"}, {"b"}},
      {"[\\!a]", {"!", "a"}, {"b"}},
      {"[!!]", {"a"}, {"!"}},
      {"[*?]", {"*", "?"}, {"a", ""}},
      {"\\*", {"*"}, {"a", "", "\\*"}},
      {"\\?x", {"?x"}, {"ax"}},
      {"a\\\\b", {"a\\b"}, {"ab", "a\\\\b"}},
      {"\\m\\a\\i\\n", {"main"}, {"Main"}},
      {"caf\xc3\xa9", {"caf\xc3\xa9"}, {"cafe", "caf\xc3\x89"}},
      {"caf?", {"cafe"}, {"caf\xc3\xa9"}},  // "?" is one byte, not one character
  };
  for (const MatchCase& c : cases) {
    auto compiled = shell::compile_label_pattern(c.pattern);
    // Stops this row on a compile failure and prints the message, because value() below needs a
    // compiled pattern.
    ASSERT_TRUE(compiled) << c.pattern << ": " << compiled.error().message;
    // text() gives the pattern back exactly as written, with its escapes and brackets.
    EXPECT_EQ(compiled.value().text(), c.pattern);
    for (const std::string& label : c.matching) {
      EXPECT_TRUE(compiled.value().matches(label))
          << c.pattern << " should match \"" << label << "\"";
    }
    for (const std::string& label : c.not_matching) {
      EXPECT_FALSE(compiled.value().matches(label))
          << c.pattern << " should not match \"" << label << "\"";
    }
  }
}

TEST(LabelPattern, ManyStarsAgainstALongLabelStayLinear) {
  // A backtracking matcher would take exponential time here; this one answers at once.
  auto compiled = shell::compile_label_pattern("*a*a*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(compiled);
  // 200 a's and no b means no placement of the stars can succeed, the case that grows without
  // bound in a backtracking matcher.
  EXPECT_FALSE(compiled.value().matches(std::string(200, 'a')));
  EXPECT_TRUE(compiled.value().matches(std::string(200, 'a') + "b"));
}

TEST(LabelPattern, ReportsErrorsWithTheirPosition) {
  const struct {
    const char* pattern;
    std::size_t position;
  } cases[] = {
      {"[", 0},     {"main[abc", 4},  {"[!", 0},       {"[a-", 0},     {"[]", 0},
      {"x[!]", 1},  {"\\", 0},        {"main\\", 4},   {"[a\\", 2},    {"[a-\\", 3},
      {"[z-a]", 1}, {"w[0-9a-Z]", 5}, {"ok[b-a]*", 3}, {"[\\z-a]", 1},
  };
  // The position is the byte where the fault starts: the bracket of an unclosed or empty class,
  // the backslash of a trailing escape, or the first character of a reversed range. In "w[0-9a-Z]"
  // the bytes run w=0, [=1, 0=2, -=3, 9=4, a=5, so the reversed "a-Z" reports 5.
  for (const auto& c : cases) {
    auto compiled = shell::compile_label_pattern(c.pattern);
    ASSERT_FALSE(compiled) << c.pattern << " compiled";
    EXPECT_EQ(compiled.error().position, c.position)
        << c.pattern << ": " << compiled.error().message;
    EXPECT_FALSE(compiled.error().message.empty()) << c.pattern;
  }
}

TEST(LabelPattern, ErrorMessagesNameTheFault) {
  auto message = [](const char* pattern) {
    return shell::compile_label_pattern(pattern).error().message;
  };
  // Each kind of fault has a fixed phrase in its message, and a reversed range quotes its own
  // text.
  EXPECT_NE(message("[ab").find("not closed"), std::string::npos);
  EXPECT_NE(message("[]").find("empty"), std::string::npos);
  EXPECT_NE(message("ab\\").find("escape"), std::string::npos);
  EXPECT_NE(message("[z-a]").find("z-a"), std::string::npos);
}

}  // namespace
