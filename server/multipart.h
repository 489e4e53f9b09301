// multipart/form-data bodies (RFC 7578 on RFC 2046's framing), as the product forms send them:
// the boundary from the Content-Type, each part's Content-Disposition name (token or quoted
// string) and optional filename, its Content-Type, and its bytes. Bounded in parts and in the
// size of each part's head; the body's own size is bounded before it gets here.
//
// Thread-safety: keeps no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.h"

namespace korvante::server {

struct FormPart {
  std::string name;
  std::optional<std::string> filename;  // present for a file part
  std::string content_type;             // as sent; empty when none was
  std::string content;
};

struct MultipartLimits {
  std::size_t max_parts = 64;
  std::size_t max_part_head_bytes = 8 * 1024;
};

// The boundary of a "multipart/form-data" Content-Type value; nullopt for any other type or a
// missing or malformed boundary (RFC 2046: 1 to 70 characters).
std::optional<std::string> multipart_boundary(std::string_view content_type);

// The parts of `body`, in order; a message for the client when the body is not well formed or
// breaks a limit.
shell::Result<std::vector<FormPart>, std::string> parse_multipart(
    std::string_view body, std::string_view boundary, const MultipartLimits& limits = {});

}  // namespace korvante::server
