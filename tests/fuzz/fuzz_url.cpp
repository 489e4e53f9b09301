// The URL parser: any input parses or fails with a message, never crashes; a parsed URL's
// serialization parses again to itself, alone and against a base.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  static const auto base = shell::parse_url("https://user:pw@example.com:8443/a/b/c?q=1#f");
  for (const shell::Url* b : {static_cast<const shell::Url*>(nullptr), &base.value()}) {
    auto url = shell::parse_url(input, b);
    if (!url) continue;
    auto again = shell::parse_url(url.value().href());
    if (!again || again.value().href() != url.value().href()) {
      std::fprintf(stderr, "serialization does not parse to itself: %s\n",
                   url.value().href().c_str());
      std::abort();
    }
  }
  return 0;
}
