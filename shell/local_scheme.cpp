/*
 * Maps a request target to a complete LocalResponse for the embedded files. serve_local_asset
 * cleans the path with percent_decode and utf8_lossy, and key_of turns it into a table key. It
 * then tries a fixed list of candidate keys against the AssetSource and takes the type from
 * local_content_type. For an HTML page it also completes the configured policy through
 * policy_with_hashes. No state is kept between calls.
 */
#include "shell/local_scheme.h"

#include <array>
#include <cstring>

#include "text/ascii.h"

namespace shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Two bytes must follow the '%'. A "%4" at the end, or "%zz" anywhere, is copied literally,
    // while "%2D" becomes the single byte 2*16+13 = 45.
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex_value(in[i + 1]);
      const int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t len;
  // The second byte's bounds reject overlong and surrogate forms: after 0xE0 it must be at least
  // 0xA0, so E0 80 80 yields 0.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut short by the end of the input is invalid, so no byte past the end is read.
  if (s.size() < len) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return len;
}

// Replaces every maximal invalid part with U+FFFD, one per offending byte.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  while (!in.empty()) {
    const std::size_t len = utf8_sequence_length(in);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is dropped per replacement, so the next byte is tried again as a possible
      // start: C3 41 yields U+FFFD, then 'A'.
      in.remove_prefix(1);
    } else {
      out.append(in.substr(0, len));
      in.remove_prefix(len);
    }
  }
  return out;
}

// The table key of a path: a leading "/" and its segments joined by "/". Empty segments and
// "." add nothing; a backslash separates segments as "/" does.
std::string key_of(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  // The loop runs up to i == size so the last segment is flushed without a trailing separator:
  // "a//./b\c" becomes "/a/b/c".
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      const std::string_view segment = path.substr(start, i - start);
      if (!segment.empty() && segment != ".") {
        key.push_back('/');
        key.append(segment);
      }
      start = i + 1;
    }
  }
  // A path made only of separators or "." segments maps to the root key.
  if (key.empty()) key = "/";
  return key;
}

bool starts_with_bytes(const std::vector<std::uint8_t>& body, std::string_view magic,
                       std::size_t offset = 0) {
  return body.size() >= offset + magic.size() &&
         std::memcmp(body.data() + offset, magic.data(), magic.size()) == 0;
}

std::string_view extension_of(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A name that starts with a dot, like ".env", has no extension here.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// The policy with the page's hashes added to its script-src and style-src directives (each
// directive is created when the policy lacks it).
std::string policy_with_hashes(std::string_view policy, const std::vector<ContentHash>& hashes) {
  std::string scripts, styles;
  for (const ContentHash& hash : hashes) {
    std::string& into = hash.kind == ContentHashKind::Script ? scripts : styles;
    into.push_back(' ');
    into.append(hash.text);
  }
  std::string out;
  bool saw_script = false, saw_style = false;
  std::size_t start = 0;
  // The test uses <= so that an empty tail after the last ';' is still visited. Empty directives
  // are skipped, and the rest are rejoined with "; ".
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = policy.substr(start, end - start);
    while (!directive.empty() && directive.front() == ' ') directive.remove_prefix(1);
    while (!directive.empty() && directive.back() == ' ') directive.remove_suffix(1);
    if (!directive.empty()) {
      const std::string_view name = directive.substr(0, directive.find(' '));
      if (!out.empty()) out += "; ";
      out.append(directive);
      // Only the directive name, up to its first space, is compared. The hashes of that kind are
      // appended after the directive's existing sources.
      if (name == "script-src") {
        out += scripts;
        saw_script = true;
      } else if (name == "style-src") {
        out += styles;
        saw_style = true;
      }
    }
    start = end + 1;
  }
  // A kind that has hashes but no directive in the policy gets a new directive at the end. With no
  // hashes of a kind, nothing is added for it.
  if (!saw_script && !scripts.empty()) out += (out.empty() ? "" : "; ") + ("script-src" + scripts);
  if (!saw_style && !styles.empty()) out += (out.empty() ? "" : "; ") + ("style-src" + styles);
  return out;
}

}  // namespace

std::string local_content_type(std::string_view path, const std::vector<std::uint8_t>& body) {
  // Signature bytes are checked before the extension, so a PNG stored under an ".html" name is
  // still sent as an image.
  if (starts_with_bytes(body, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with_bytes(body, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts_with_bytes(body, "GIF87a") || starts_with_bytes(body, "GIF89a")) return "image/gif";
  if (starts_with_bytes(body, "RIFF") && starts_with_bytes(body, "WEBP", 8)) return "image/webp";
  // The length is given explicitly because the signature begins with NUL bytes, where a conversion
  // from a plain literal would stop.
  if (starts_with_bytes(body, std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";

  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kByExtension{{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"txt", "text/plain"},
      {"ico", "image/x-icon"},
  }};
  const std::string_view ext = extension_of(path);
  for (const auto& [known, type] : kByExtension) {
    // Extensions compare without regard to case, so "INDEX.HTML" gives text/html. An unknown or
    // missing extension falls through to the final default.
    if (korvante::text::ascii_iequals(ext, known)) return std::string(type);
  }
  return "text/html";
}

LocalResponse serve_local_asset(const AssetSource& assets, std::string_view request_target,
                                std::string_view allow_origin,
                                const std::optional<std::string>& csp) {
  std::string_view raw = request_target.substr(0, request_target.find_first_of("?#"));
  // Dropping the trailing slash first lets "/docs/" try "/docs", "/docs.html" and
  // "/docs/index.html".
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = utf8_lossy(percent_decode(raw));
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  const std::string key = key_of(path);
  // The last candidate is the root page, so a path with no file of its own is served the root
  // index.html when that exists.
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const std::string& candidate : candidates) {
    std::optional<std::vector<std::uint8_t>> body = assets.lookup(candidate);
    if (!body) continue;
    LocalResponse response;
    response.status = 200;
    response.content_type = local_content_type(path, *body);
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(allow_origin));
    // The comparison uses the exact string that local_content_type returns, so only pages typed
    // text/html get the policy header.
    if (csp && response.content_type == "text/html") {
      response.headers.emplace_back("Content-Security-Policy",
                                    policy_with_hashes(*csp, assets.content_hashes(candidate)));
    }
    response.body = std::move(*body);
    return response;
  }

  LocalResponse missing;
  // A missing asset is answered with status 500 and the decoded path as plain text.
  missing.status = 500;
  missing.content_type = "text/plain";
  const std::string text = "asset not found: " + path;
  missing.body.assign(text.begin(), text.end());
  return missing;
}

}  // namespace shell
