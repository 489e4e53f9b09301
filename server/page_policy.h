// The Content-Security-Policy of the front-end's HTML pages: scripts only from the service's own
// files and the page's own inline scripts by their digests, requests and images only to the
// service and the REST base the pages were built with, and no framing, plug-ins or base
// address. Inline style stays allowed: the pages and the printouts they write set style
// attributes and style blocks, which run no script.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/settings.h"

namespace korvante::server {

// The policy for pages that call and load images from `api_origins` besides their own origin.
// A page's inline scripts are added to its script-src by their digests (shell/local_scheme.h).
std::string page_policy(const std::vector<std::string>& api_origins);

// The origins of `api_base` (the REST base the pages were built with) and of the image
// addresses the service gives out, each once; an address that is not http(s) adds nothing.
std::vector<std::string> page_api_origins(std::string_view api_base, const Settings& settings);

// "'sha256-<base64>'" of each inline script of `html` (a <script> element without src), in
// document order: the digest of its text exactly as it stands between the tags.
std::vector<std::string> inline_script_hashes(std::string_view html);

}  // namespace korvante::server
