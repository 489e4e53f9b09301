// Serving the embedded front-end under the shell's local scheme: one pure function from a
// request path to a complete answer, shared by the window's scheme handler and by any server
// that hosts the same files.
//
// Thread safety: the function keeps no state; it may run on any thread at the same time, as the
// asset source it reads allows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/asset_source.h"

namespace shell {

struct LocalResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::uint8_t> body;
  // Further headers in the order they are sent (Access-Control-Allow-Origin, and the
  // Content-Security-Policy of an HTML page when the application configures one).
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers one request for an embedded file.
//
// `request_target` is what follows the origin: the path with any query or fragment, e.g.
// "/js/script.js?v=2" or "/privacy%2Dpolicy.html". The path is cut at the first "?" or "#", one
// trailing "/" is dropped, it is percent-decoded (bytes that are not valid UTF-8 become U+FFFD),
// one leading "/" is dropped, and an empty path means "index.html". Backslashes separate
// segments like "/". The keys tried, in order: the path, the path with ".html", the path with
// "/index.html", then "/index.html"; the first whose body decodes is served.
//
// `allow_origin` is sent as Access-Control-Allow-Origin: the origin of the requesting window's
// start address. `csp`, when given, is the configured content-security policy; an HTML page is
// then answered with it as Content-Security-Policy, completed with the page's script and style
// hashes. Without it no such header is sent.
//
// When no key yields a body the answer is 500, "text/plain", "asset not found: " and the path.
LocalResponse serve_local_asset(const AssetSource& assets, std::string_view request_target,
                                std::string_view allow_origin,
                                const std::optional<std::string>& csp = std::nullopt);

// The Content-Type for a served body: from recognisable content (PNG, JPEG, GIF, WebP, ICO),
// else from the extension of `path` (".html" "text/html", ".js" "text/javascript", ".css"
// "text/css", ...), else "text/html".
std::string local_content_type(std::string_view path, const std::vector<std::uint8_t>& body);

// `in` with each "%XX" (two hex digits) as its byte; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view in);

}  // namespace shell
