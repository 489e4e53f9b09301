// The service's own HTTP request and answer: plain values that the connection code fills and
// writes, and that routing (http_api) takes and gives, so that routing is a function from a
// request to an answer and runs in tests and fuzz targets without sockets.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/body.h"

namespace korvante::server {

struct HttpRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // as sent: the path with any query, e.g. "/api/products?x=1"
  std::string path;    // the target up to any "?"
  int version = 11;    // 10 or 11
  // Header fields in the order received; names in lower case, values trimmed.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peer_address;    // the address of the connected socket
  std::string client_address;  // the caller as the front determined it (see --trusted-proxy)
  // Whether the client has closed its connection (or it broke) since sending this request;
  // empty where nobody can tell (tests). Costly work asks before it starts.
  std::function<bool()> client_gone;

  // The value of the first field named `name` (lower case), or "" when there is none.
  std::string_view header(std::string_view name) const;
  // The same, telling a field sent empty from no field.
  std::optional<std::string_view> find_header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  // Header fields in the order they are sent; Content-Length and Connection are added when
  // the answer is written.
  std::vector<std::pair<std::string, std::string>> headers;
  Body body;           // a kept answer's body is shared with its keeper, not copied
  bool close = false;  // close the connection after this answer
  // Set when the answer comes later: called once, by the thread that took this answer, with
  // the function to which the maker of the real answer is given once, from any thread; the
  // maker runs where the connection code likes, with the request it answers.
  using Maker = std::function<HttpResponse(const HttpRequest&)>;
  std::function<void(std::function<void(Maker)> answer)> later;

  // Replaces every field named `name` (any case) with one field.
  void set_header(std::string_view name, std::string value);
  // The first field named `name` (any case), or "".
  std::string_view header(std::string_view name) const;
};

// Routing as the connection code calls it. `early` sees a request whose body has not been read
// (its `body` is empty) and answers it at once when the head alone decides it (an unknown
// address, a method outside the contract); std::nullopt means: read the body, then `handle`.
// `handle` may block (database, password hashing): the server runs it on its worker pool; an
// answer it leaves for `later` frees the worker while it waits.
// `refused`, when set, completes an answer that the connection code made itself (a refusal of
// the request reader, a busy answer) with what every answer of the service carries, such as
// CORS; `request` holds what was read of the head, possibly nothing.
struct HttpRoutes {
  std::function<std::optional<HttpResponse>(const HttpRequest&)> early;
  std::function<HttpResponse(const HttpRequest&)> handle;
  std::function<void(const HttpRequest&, HttpResponse&)> refused;
};

// `response` itself, or, when it comes later, the answer made once it is given (waiting for it):
// for callers that have a thread to spare, such as tests.
HttpResponse await_answer(const HttpRequest& request, HttpResponse response);

// `path` with its %XX sequences decoded (a "%" not followed by two hex digits is kept).
std::string decoded_path(std::string_view path);

// The reason phrase of a status code ("OK", "Not Found", ...).
std::string_view reason_phrase(int status);

}  // namespace korvante::server
