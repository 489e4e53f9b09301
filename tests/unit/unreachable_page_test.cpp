/*
 * Checks that the page for an unreachable address shows that address only as escaped text and as a
 * retry link, with no script, and that retry delays grow to a cap.
 */
#include "shell/unreachable_page.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(UnreachablePage, NamesTheAddressAsTextAndLinksBackToIt) {
  const std::string page = shell::unreachable_page("http://127.0.0.1:8080/");
  EXPECT_NE(page.find("<code>http://127.0.0.1:8080/</code>"), std::string::npos);
  EXPECT_NE(page.find("href=\"http://127.0.0.1:8080/\">Try again</a>"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);

  // An address carrying quotes, angle brackets and an ampersand must come out entity-encoded, so
  // none of its text becomes markup.
  const std::string hostile = shell::unreachable_page("http://h/\"><script>x('&')</script>");
  EXPECT_EQ(hostile.find("<script"), std::string::npos);
  EXPECT_NE(hostile.find("http://h/&quot;&gt;&lt;script&gt;x(&#39;&amp;&#39;)&lt;/script&gt;"),
            std::string::npos);
}

TEST(UnreachablePage, RetriesBackOffToThirtySeconds) {
  unsigned delay = 0;
  std::vector<unsigned> delays;
  // Each call gets the previous delay: starting from 0 it gives 1, then doubles through 16, and
  // the next doubling, 32, is held at 30.
  for (int i = 0; i < 8; ++i) delays.push_back(delay = shell::next_retry_delay(delay));
  EXPECT_EQ(delays, (std::vector<unsigned>{1, 2, 4, 8, 16, 30, 30, 30}));
}

}  // namespace
