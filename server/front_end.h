// The embedded front-end at "/": the pages, resolved as the client's local scheme resolves
// them (shell/local_scheme.h), as answers of the HTTP front. Thread-safety: the handler keeps
// no state and may run on any thread.
#pragma once

#include "server/http_api.h"
#include "server/settings.h"

namespace korvante::server {

FrontEndHandler embedded_front_end(const Settings& settings);

}  // namespace korvante::server
