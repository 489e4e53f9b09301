// The service's HTTP/1.1 server on Boost.Asio: each I/O thread runs a loop of its own, and each
// connection (one session object, owning its socket, buffer and request reader) lives on one
// loop, so its handlers never race and need no strand; the routes' blocking work runs on a
// bounded worker pool, so an open connection costs no thread. An answer that comes from memory
// (the routes' `early`) is written on the connection's own thread.
// Every read carries a deadline: the request head within --head-timeout, the body at
// --min-body-rate, the wait for a next request within --idle-timeout; so does every write of an
// answer: some of it must go within --idle-timeout. A deadline is a time the connection keeps,
// which a sweep of its loop a few times a second enforces, so a request arms no timer.
// Connections past --max-connections, or past --max-connections-per-address from one address, get
// 503 and are closed.
//
// Thread-safety: construct, listen and run on one thread; stop may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "server/http_message.h"
#include "server/settings.h"

namespace korvante::server {

class HttpServer {
 public:
  HttpServer(const Settings& settings, HttpRoutes routes);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listening socket; a message when that fails.
  std::optional<std::string> listen();
  // Serves until stop(); returns once the I/O threads and the worker pool have finished.
  void run();
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The caller's address: the last X-Forwarded-For hop when the peer is one of `trusted_proxies`
// and that hop is an IP address, otherwise the peer. `forwarded_for` is the last such field.
std::string client_address(const std::string& peer, std::string_view forwarded_for,
                           const std::vector<std::string>& trusted_proxies);

}  // namespace korvante::server
