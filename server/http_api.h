// HTTP routing of the REST service on cpp-httplib: the routes under /api, CORS, JSON framing,
// multipart product forms, image serving, request logging, and the hand-off of every other
// path to the front-end handler. The rules themselves are the Service's.
//
// Thread-safety: install_routes runs once before the server listens; the handlers it installs
// run on the server's worker threads at the same time and share only the (thread-safe) Service.
#pragma once

#include <httplib.h>

#include <functional>

#include "server/service.h"
#include "server/settings.h"

namespace korvante::server {

// Answers a request for a path outside /api (the embedded front-end).
using FrontEndHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

void install_routes(httplib::Server& server, Service& service, const Settings& settings,
                    FrontEndHandler front_end);

}  // namespace korvante::server
