// The real window: GTK 3 windows holding WebKitGTK web views, the local scheme registered as a
// custom URI scheme of the web context, and the bridge as a script message handler with reply.
//
// Thread safety: GTK's: every call on the main thread, which runs the event loop.
#pragma once

#include <memory>

#include "shell/backend.h"

namespace shell {

std::unique_ptr<Backend> make_webkitgtk_backend();

}  // namespace shell
