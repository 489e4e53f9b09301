// Small text helpers of the HTTP code: header names and tokens are ASCII and compared without
// case (text/ascii.h); values are trimmed of spaces and tabs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "text/ascii.h"

namespace korvante::server {

// Header names and tokens fold case as ASCII.
using text::ascii_iequals;
using text::ascii_lower;

// `s` without leading and trailing spaces and tabs.
inline std::string_view trim_space(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The entity tags of an If-None-Match value, without their quotes or weak mark; "*" as itself.
inline std::vector<std::string_view> entity_tags(std::string_view field) {
  std::vector<std::string_view> tags;
  while (!field.empty()) {
    auto comma = field.find(',');
    std::string_view item = trim_space(field.substr(0, comma));
    field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
    if (item.substr(0, 2) == "W/") item.remove_prefix(2);
    if (item == "*") {
      tags.push_back(item);
    } else if (item.size() >= 2 && item.front() == '"' && item.back() == '"') {
      tags.push_back(item.substr(1, item.size() - 2));
    }
  }
  return tags;
}

}  // namespace korvante::server
