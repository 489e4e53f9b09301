// HTTP/1.1 on the wire without sockets: reading requests from received bytes (Boost.Beast's
// parser under our own framing rules) and writing answers as bytes. The connection code
// (http_server) feeds it what the socket delivers; tests and fuzz targets feed it byte strings.
//
// Framing rules on top of the parser's own: one Content-Length field of digits only; a
// Transfer-Encoding only as exactly "chunked" and never with Content-Length; origin-form
// targets ("*" only for OPTIONS); HTTP/1.0 or 1.1 with Host for 1.1; limits on the head's size,
// its field count, the target's length and the body's size. A refused request is answered and
// its connection closed, since what follows it can no longer be told apart from its body.
//
// Thread-safety: a RequestReader belongs to one connection; the functions keep no state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_message.h"

namespace korvante::server {

struct WireLimits {
  std::size_t head_bytes = 16 * 1024;           // request line and header fields (431 past it)
  std::size_t header_count = 100;               // header fields (431 past it)
  std::size_t target_bytes = 8 * 1024;          // request target (414 past it)
  std::uint64_t body_bytes = 8u * 1024 * 1024;  // body after any chunked decoding (413)
};

// Reads one request after another from the bytes of one connection.
class RequestReader {
 public:
  enum class Step {
    kNeedMore,  // give more bytes
    kHead,      // the head is complete: request() has all but the body
    kDone,      // the request is complete: take() it
    kRefused,   // the request breaks the framing rules or a limit: answer refusal(), close
  };

  explicit RequestReader(const WireLimits& limits);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Parses from the start of `data` and sets `used` to the bytes consumed; bytes not consumed
  // must be given again, followed by more, on the next call. Stops after the head (kHead) and
  // after a complete request (kDone), so that the caller sees each before going on.
  Step feed(std::string_view data, std::size_t& used);

  const HttpRequest& request() const;
  HttpRequest& request();
  // The complete request; the reader is then ready for the next one.
  HttpRequest take();
  // After kHead: whether body bytes follow the head.
  bool body_follows() const;
  // After kHead: whether the client waits for "100 Continue" before sending the body.
  bool expects_continue() const;
  // After kHead: whether the connection may carry another request after this one.
  bool keep_alive() const;
  // After kRefused: the answer (400, 413, 414 or 431, with a JSON message; close is set).
  HttpResponse refusal() const;
  // After kRefused: why, for the log (the answer's message, perhaps with the parser's detail).
  const std::string& refusal_reason() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An answer with a JSON {"message": ...} body.
HttpResponse json_message(int status, std::string_view message);

// The status line and header fields of `response` (with Content-Length, and Connection: close
// when `response.close`), ending in the empty line.
std::string response_head(const HttpResponse& response);

// Fills in what every answer to `request` needs before it is written: close when the
// request does not allow another one after it, and no body for HEAD (its length kept).
void finish_response(const HttpRequest& request, bool keep_alive, HttpResponse& response);

// Reads every request in `input` (one connection's bytes, delivered in pieces of the sizes in
// `pieces`, the rest at once) and answers each through `routes`, in order, as the server
// does; stops after an answer that closes the connection. Answers are returned finished.
std::vector<HttpResponse> serve_bytes(std::string_view input,
                                      const std::vector<std::size_t>& pieces,
                                      const HttpRoutes& routes, const WireLimits& limits,
                                      const std::string& client_address);

}  // namespace korvante::server
