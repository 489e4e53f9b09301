/*
 * Decides where a link goes from its text alone. window_shows looks only at the part before the
 * first colon and checks it against a fixed list and the local scheme. is_app_address parses both
 * addresses and compares scheme, host and page path.
 */
#include "shell/link_route.h"

#include <array>
#include <string>

#include "shell/url.h"

namespace shell {

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // ASCII-only lowering: 'A' is 65 and 'a' is 97, so adding 32 maps one onto the other, and all
    // other bytes compare as they are.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The path with a last segment "index.html" taken off: "/index.html" and "/" are one page.
std::string page_path(const Url& url) {
  std::string path = url.pathname();
  constexpr std::string_view kIndex = "/index.html";
  // The slash is kept: "/app/index.html" (15 bytes) is cut to 15 - 11 + 1 = 5 bytes, giving
  // "/app/".
  if (path.ends_with(kIndex)) path.resize(path.size() - kIndex.size() + 1);
  return path;
}

}  // namespace

bool window_shows(std::string_view address, std::string_view local_scheme) {
  const std::size_t colon = address.find(':');
  if (colon == std::string_view::npos) return true;
  const std::string_view scheme = address.substr(0, colon);
  constexpr std::array<std::string_view, 7> kShown = {"http", "https",      "about", "data",
                                                      "blob", "javascript", "file"};
  for (const std::string_view shown : kShown) {
    if (equal_ignoring_case(scheme, shown)) return true;
  }
  return equal_ignoring_case(scheme, local_scheme);
}

bool is_app_address(std::string_view address, std::string_view start) {
  const auto link = parse_url(address);
  const auto app = parse_url(start);
  if (!link || !app) return false;
  const Url& a = link.value();
  const Url& b = app.value();
  // An address such as "mailto:x" has no hierarchical path, so it never counts as the application.
  if (a.has_opaque_path() || b.has_opaque_path()) return false;
  // Scheme, host and port rather than the origin: the local scheme's origin is opaque.
  return a.scheme() == b.scheme() && a.host() == b.host() && page_path(a) == page_path(b);
}

}  // namespace shell
