// ASCII case folding for protocol text: header names, tokens, schemes, file extensions and the
// e-mail addresses used as keys. Bytes outside A-Z are left as they are, whatever the locale.
// Free functions on views, safe on any thread; any layer may include this header.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvante::text {

constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

constexpr bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace korvante::text
