// Request bodies as JSON, with a bound on nesting: a body nested deeper than the bound is
// refused as soon as the parser reaches that depth, without reading the rest of it.
//
// Thread-safety: keeps no state.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace korvante::server {

inline constexpr int kMaxJsonDepth = 64;

enum class JsonBodyError { kNone, kMalformed, kTooDeep };

struct JsonBody {
  nlohmann::json value;  // discarded unless error is kNone
  JsonBodyError error = JsonBodyError::kNone;
};

JsonBody parse_json_body(std::string_view text, int max_depth = kMaxJsonDepth);

}  // namespace korvante::server
