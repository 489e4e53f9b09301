// Magic-number checks of the four image formats the pages may upload.
#include "server/image.h"

namespace korvante::server {

std::optional<std::string> sniff_image_type(std::string_view b) {
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return b.size() >= at + magic.size() && b.substr(at, magic.size()) == magic;
  };
  if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8)) && b.size() > 24) return "image/png";
  if (starts("\xFF\xD8\xFF") && b.size() > 4) return "image/jpeg";
  if ((starts("GIF87a") || starts("GIF89a")) && b.size() > 13) return "image/gif";
  if (starts("RIFF") && starts("WEBP", 8) && b.size() > 16) return "image/webp";
  return std::nullopt;
}

}  // namespace korvante::server
