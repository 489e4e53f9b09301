/*
 * Builds the Content-Security-Policy text for the front-end's pages and the two lists that feed
 * it. page_api_origins gathers the distinct origins of the REST base and the image base, and
 * page_policy adds them to img-src and connect-src after 'self'. inline_script_hashes finds tags
 * in a lower-case copy of the HTML but hashes the same byte range of the original text, so the
 * digest matches the script as the browser receives it.
 */
#include "server/page_policy.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>

#include "server/http_text.h"
#include "shell/url.h"

namespace korvante::server {
namespace {

// The digest is written in standard padded base64 and quoted as a CSP hash source;
// sodium_base64_ENCODED_LEN makes room for the terminating NUL.
std::string sha256_source(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// Position of the next "<script" that opens a tag (the name ends there), case-insensitively.
std::size_t find_script_tag(std::string_view lower, std::size_t from) {
  for (std::size_t at; (at = lower.find("<script", from)) != std::string_view::npos;
       from = at + 1) {
    // 7 is the length of "<script". The next byte must end the name, so "<scripts" is passed over
    // and the search resumes one byte on.
    std::size_t end = at + 7;
    if (end == lower.size() || lower[end] == '>' || lower[end] == '/' ||
        std::isspace(static_cast<unsigned char>(lower[end]))) {
      return at;
    }
  }
  return std::string_view::npos;
}

// Whether the attributes of a start tag (lower case, between the name and ">") name src.
bool has_src(std::string_view attributes) {
  // A match counts only as a whole attribute name: after a blank or the start, and before '=',
  // '/', a blank or the end. So "data-src" and "srcset" are not src.
  for (std::size_t at = 0; (at = attributes.find("src", at)) != std::string_view::npos; at += 3) {
    bool starts = at == 0 || std::isspace(static_cast<unsigned char>(attributes[at - 1]));
    std::size_t after = at + 3;
    bool ends = after == attributes.size() || attributes[after] == '=' ||
                attributes[after] == '/' ||
                std::isspace(static_cast<unsigned char>(attributes[after]));
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace

std::string page_policy(const std::vector<std::string>& api_origins) {
  std::string others;
  // Each origin carries its own leading space; an empty list leaves both directives as 'self'
  // alone.
  for (const auto& origin : api_origins) others += " " + origin;
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self'" +
         others + "; connect-src 'self'" + others +
         "; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

std::vector<std::string> page_api_origins(std::string_view api_base, const Settings& settings) {
  std::vector<std::string> out;
  const std::string image_base = settings.image_base();
  for (std::string_view address : {api_base, std::string_view(image_base)}) {
    auto url = shell::parse_url(address);
    if (!url.ok()) continue;
    std::string origin = url.value().origin();
    if (origin == "null") continue;
    // An address that shares its origin with the REST base adds nothing new.
    if (std::find(out.begin(), out.end(), origin) == out.end()) out.push_back(std::move(origin));
  }
  return out;
}

std::vector<std::string> inline_script_hashes(std::string_view html) {
  const std::string lower = ascii_lower(html);
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t tag; (tag = find_script_tag(lower, from)) != std::string::npos;) {
    std::size_t open_end = lower.find('>', tag);
    // An unclosed tag or element ends the scan; the hashes found before it are still returned.
    if (open_end == std::string::npos) break;
    std::size_t close = lower.find("</script", open_end + 1);
    if (close == std::string::npos) break;
    if (!has_src(std::string_view(lower).substr(tag + 7, open_end - tag - 7))) {
      out.push_back(sha256_source(html.substr(open_end + 1, close - open_end - 1)));
    }
    // 8 is the length of "</script". A "<script" written inside a script's text lies before this
    // point and is skipped.
    from = close + 8;
  }
  return out;
}

}  // namespace korvante::server
