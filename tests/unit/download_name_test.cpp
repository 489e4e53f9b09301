/*
 * Checks that safe_download_name keeps only the last part after "/" or "\", drops control
 * characters including NUL and DEL, and falls back to "download" when nothing usable is left.
 * free_download_name puts " (n)" before the last extension, using the smallest n the taken
 * predicate allows.
 */
#include "shell/download_name.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(DownloadName, SuggestedNamesStayInsideTheFolder) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"sales-2026-01-02.csv", "sales-2026-01-02.csv"},
      {"../../.bashrc", ".bashrc"},
      {"/etc/passwd", "passwd"},
      {"a\\b\\c.txt", "c.txt"},
      {"dir/", "download"},
      {"..", "download"},
      {"", "download"},
      {std::string_view("bad\nname\x7f\0.csv", 14), "badname.csv"},
  };
  for (const auto& [suggested, expected] : cases) {
    EXPECT_EQ(shell::safe_download_name(suggested), expected) << suggested;
  }
}

TEST(DownloadName, ATakenNameGetsTheFirstFreeNumberBeforeItsExtension) {
  struct Case {
    std::string name;
    std::set<std::string> existing;
    std::string expected;
  };
  const Case cases[] = {
      {"products.csv", {}, "products.csv"},
      {"products.csv", {"products.csv"}, "products (1).csv"},
      {"products.csv", {"products.csv", "products (1).csv"}, "products (2).csv"},
      {"products.csv", {"products.csv", "products (2).csv"}, "products (1).csv"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
      {"notes", {"notes"}, "notes (1)"},
      {".profile", {".profile"}, ".profile (1)"},
  };
  for (const Case& c : cases) {
    // The predicate is the only way free_download_name learns which names exist. A gap, where
    // "(1)" is free but "(2)" is taken, is filled first. A leading dot is not treated as an
    // extension.
    const auto taken = [&](const std::string& name) { return c.existing.count(name) > 0; };
    EXPECT_EQ(shell::free_download_name(c.name, taken), c.expected) << c.name;
  }
}

}  // namespace
