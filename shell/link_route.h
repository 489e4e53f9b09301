// Where a link goes: into a window (the addresses the web view shows), to the desktop's own
// handler for its scheme (mailto:, tel:, ...), or, from a window a page opened, back to the
// application's main window when it points at the application itself.
//
// Thread safety: plain functions without state; safe on any thread.
#pragma once

#include <string_view>

namespace shell {

// True for the schemes that a window shows itself: http, https, `local_scheme` (the embedded
// files), and the web view's own (about, data, blob, javascript, file; WebKit refuses a file
// address from a web page itself). Any other address belongs to another application. The
// scheme compares without regard to case; an address without a scheme counts as shown, so that
// the web view reports it.
bool window_shows(std::string_view address, std::string_view local_scheme);

// True when `address` is the application at `start`, its start address: the same origin and
// the same path, where a last segment "index.html" counts as the folder it is in; the query and
// the fragment do not count. False for anything that does not parse.
bool is_app_address(std::string_view address, std::string_view start);

}  // namespace shell
