// Recognises product images by their leading bytes. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvante::server {

// The content type of `bytes` when they start as a PNG, JPEG, GIF or WebP file, else nothing.
// The type a client declares is never trusted.
std::optional<std::string> sniff_image_type(std::string_view bytes);

}  // namespace korvante::server
