/*
 * Tests two address checks. window_shows, given the app's scheme name, decides whether an address
 * stays in the window. is_app_address decides whether an address is the app's own start page.
 */
#include "shell/link_route.h"

#include <gtest/gtest.h>

namespace {

// A scheme is compared without regard to case. A scheme that only begins with the app's scheme
// name is a different scheme, and a relative address with no scheme stays in the window.
TEST(LinkRoute, OnlyTheSchemesAWindowShowsStayInIt) {
  const std::pair<std::string_view, bool> cases[] = {
      {"http://127.0.0.1:8080/terms.html", true},
      {"HTTPS://example.com/", true},
      {"korvante://localhost/index.html", true},
      {"about:blank", true},
      {"blob:http://127.0.0.1:8080/5e3c", true},
      {"data:text/plain,hi", true},
      {"mailto:support@example.com", false},
      {"MAILTO:support@example.com", false},
      {"tel:+2348000000000", false},
      {"sms:+2348000000000", false},
      {"korvantex://localhost/", false},
      {"relative/page.html", true},
  };
  for (const auto& [address, shown] : cases) {
    EXPECT_EQ(shell::window_shows(address, "korvante"), shown) << address;
  }
}

TEST(LinkRoute, TheAppItselfIsItsStartAddressWithOrWithoutIndexHtml) {
  struct Case {
    std::string_view address;
    std::string_view start;
    bool app;
  };
  // An address is the app when its scheme, host, port and directory equal the start address's. A
  // trailing index.html on either side, a query and a fragment make no difference. A change in any
  // of those four parts, or an address that cannot be read, means it is not the app.
  const Case cases[] = {
      {"http://127.0.0.1:8080/index.html", "http://127.0.0.1:8080/", true},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/", true},
      {"http://127.0.0.1:8080/index.html#features", "http://127.0.0.1:8080/", true},
      {"http://127.0.0.1:8080/?from=terms", "http://127.0.0.1:8080/index.html", true},
      {"korvante://localhost/index.html", "korvante://localhost/", true},
      {"https://shop.example/app/index.html", "https://shop.example/app/", true},
      {"http://127.0.0.1:8080/terms.html", "http://127.0.0.1:8080/", false},
      {"http://127.0.0.1:8081/index.html", "http://127.0.0.1:8080/", false},
      {"https://127.0.0.1:8080/index.html", "http://127.0.0.1:8080/", false},
      {"http://localhost:8080/index.html", "http://127.0.0.1:8080/", false},
      {"https://shop.example/index.html", "https://shop.example/app/", false},
      {"korvante://other/index.html", "korvante://localhost/", false},
      {"mailto:support@example.com", "http://127.0.0.1:8080/", false},
      {"not an address", "http://127.0.0.1:8080/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shell::is_app_address(c.address, c.start), c.app) << c.address << " for " << c.start;
  }
}

}  // namespace
