// Routing of the REST service: the routes under /api, CORS, JSON bodies, multipart product
// forms, image serving, entity tags and Content-Encoding of answers, and the hand-off of every
// other path to the front-end handler. The rules themselves are the Service's.
//
// Thread-safety: the routes returned may run on many threads at the same time; they share the
// (thread-safe) Service and an internal cache of encoded answers behind a mutex.
#pragma once

#include <functional>

#include "server/http_message.h"
#include "server/service.h"
#include "server/settings.h"

namespace korvante::server {

// Answers a GET for a path outside /api (the embedded front-end).
using FrontEndHandler = std::function<HttpResponse(const HttpRequest&)>;

// `service` and `settings` must outlive the routes.
HttpRoutes make_routes(Service& service, const Settings& settings, FrontEndHandler front_end);

// The answer to a request from a service result: JSON, with ETag (and 304 for a matching
// If-None-Match) when the reply carries an entity tag, and Retry-After when the error does.
HttpResponse api_response(const HttpRequest& request, ApiResult result);

}  // namespace korvante::server
