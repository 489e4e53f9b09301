// Connections, deadlines and caps of the HTTP server; the bytes are http_wire's.
#include "server/http_server.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cerrno>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "server/http_text.h"
#include "server/http_wire.h"
#include "server/log.h"
#include "server/worker_pool.h"

namespace korvante::server {
namespace {

// The answer when the server has no room for a connection or a request.
HttpResponse busy_response() {
  HttpResponse r = json_message(503, "The server is busy: try again shortly");
  r.set_header("Retry-After", "1");
  return r;
}

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBytes = 64 * 1024;
// Jobs waiting per worker before new requests get 503.
constexpr std::size_t kQueuedPerWorker = 64;
// After an answer that closes the connection, unread input is drained this long, so that the
// close does not reset the connection and lose the answer on its way to the client.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1024 * 1024;

// Open connections overall and per address.
class ConnectionCount {
 public:
  ConnectionCount(std::size_t max_total, std::size_t max_per_address,
                  std::vector<std::string> exempt)
      : max_total_(max_total), max_per_address_(max_per_address), exempt_(std::move(exempt)) {}

  bool try_add(const std::string& address) {
    std::lock_guard lock(mutex_);
    if (total_ >= max_total_) return false;
    bool exempt = std::find(exempt_.begin(), exempt_.end(), address) != exempt_.end();
    std::size_t& n = per_address_[address];
    if (!exempt && n >= max_per_address_) {
      if (n == 0) per_address_.erase(address);
      return false;
    }
    ++n;
    ++total_;
    return true;
  }

  void remove(const std::string& address) {
    std::lock_guard lock(mutex_);
    auto it = per_address_.find(address);
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
    --total_;
  }

 private:
  const std::size_t max_total_;
  const std::size_t max_per_address_;
  const std::vector<std::string> exempt_;
  std::mutex mutex_;
  std::size_t total_ = 0;
  std::map<std::string, std::size_t> per_address_;
};

struct Shared {
  Shared(const Settings& s, HttpRoutes r)
      : settings(s),
        routes(std::move(r)),
        limits{s.max_header_bytes, s.max_header_count, WireLimits{}.target_bytes, s.max_body_bytes},
        connections(s.max_connections, s.max_connections_per_address, s.trusted_proxies),
        pool(s.worker_threads, kQueuedPerWorker * static_cast<std::size_t>(s.worker_threads)) {}
  const Settings& settings;
  HttpRoutes routes;
  WireLimits limits;
  ConnectionCount connections;
  WorkerPool pool;
  std::atomic<bool> warned_forwarded{false};

  // `r` completed as the routes complete every answer, for what was read of `request`.
  void complete(const HttpRequest& request, HttpResponse& r) const {
    if (routes.refused) routes.refused(request, r);
  }
};

// "ADDRESS METHOD PATH STATUS TIMEms", and for an answer the connection code made itself (a
// refusal, a busy answer) " WHY". The address is the client's as the throttles count it.
void log_answer(const std::string& address, const HttpRequest& request, int status,
                Clock::time_point start, std::string_view why) {
  if (!log_enabled(LogLevel::kInfo)) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // The path only: a query string could carry anything.
  std::string method = request.method.empty() ? "-" : request.method;
  std::string path = request.path.empty() ? "-" : decoded_path(request.path);
  std::string line = address + " " + method + " " + path + " " + std::to_string(status) + " " +
                     std::to_string(ms) + "ms";
  if (!why.empty()) line += " " + std::string(why);
  log_line(LogLevel::kInfo, line);
}

// The X-Forwarded-For field of a request (its last one), or "".
std::string_view forwarded_for(const HttpRequest& request) {
  std::string_view forwarded;
  for (const auto& [name, value] : request.headers) {
    if (name == "x-forwarded-for") forwarded = value;
  }
  return forwarded;
}

constexpr std::string_view kBusy = "busy: no room for the request";

// Sends as much of `head` and `body` as the socket takes without waiting; the bytes sent (0 when
// none, or on an error, which the following asynchronous write then meets).
std::size_t send_now(int fd, std::string_view head, std::string_view body) {
  std::size_t sent = 0;
  std::size_t total = head.size() + body.size();
  while (sent < total) {
    iovec parts[2];
    int count = 0;
    if (sent < head.size()) {
      parts[count++] = {const_cast<char*>(head.data() + sent), head.size() - sent};
      parts[count++] = {const_cast<char*>(body.data()), body.size()};
    } else {
      parts[count++] = {const_cast<char*>(body.data() + (sent - head.size())), total - sent};
    }
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

// Whether the peer has closed the connection or it broke: nothing more to read and an end seen,
// or an error. Bytes still waiting (a request sent behind this one) mean it is there.
bool peer_gone(int fd) {
  char byte;
  for (;;) {
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return false;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

class Session;

// One I/O thread's own io_context and the connections it runs. A connection lives on one loop
// for its whole life, so its handlers never run at the same time and it needs no strand.
// Deadlines are times kept by each connection, not timers: a coarse sweep closes the
// connections whose deadline has passed, so that a request re-arms no timer.
struct Loop {
  Loop() : io(1), sweep(io) {}
  asio::io_context io;
  asio::steady_timer sweep;
  bool sweeping = false;
  // Every open connection of this loop; a connection leaves it when it closes.
  std::list<std::shared_ptr<Session>> sessions;

  void add(std::shared_ptr<Session> session);
  void start_sweep();
  void sweep_now();
};

// How late past its deadline a connection may be closed.
constexpr auto kSweepEvery = std::chrono::milliseconds(100);
constexpr auto kNever = Clock::time_point::max();

using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Socket socket, Loop& loop, std::shared_ptr<Shared> shared, std::string peer, bool counted)
      : socket_(std::move(socket)),
        loop_(loop),
        shared_(std::move(shared)),
        reader_(shared_->limits),
        peer_(std::move(peer)),
        counted_(counted),
        fd_(socket_.native_handle()) {}

  ~Session() {
    if (counted_) shared_->connections.remove(peer_);
  }

  // On any thread: the connection starts on its loop.
  void start() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->loop_.add(self);
      if (!self->counted_) {
        HttpResponse busy = busy_response();
        busy.close = true;
        self->shared_->complete(self->head_, busy);
        self->write(std::move(busy), kBusy, /*linger=*/false);
        return;
      }
      self->wait_for_request();
    });
  }

  Clock::time_point deadline() const { return deadline_; }
  // The deadline has passed: the connection goes, and what it waited for ends with an error.
  void expire() { close(); }

  void listed(std::list<std::shared_ptr<Session>>::iterator at) {
    listed_ = true;
    in_loop_ = at;
  }

 private:
  const Settings& settings() const { return shared_->settings; }

  // Waits for the first byte of a request: within the head deadline on a new connection,
  // within the idle timeout between requests.
  void wait_for_request() {
    if (buffer_.size() > 0) {
      head_deadline_ = Clock::now() + std::chrono::seconds(settings().head_timeout_seconds);
      return parse();
    }
    deadline_ = Clock::now() + std::chrono::seconds(first_ ? settings().head_timeout_seconds
                                                           : settings().idle_timeout_seconds);
    socket_.async_read_some(buffer_.prepare(kReadBytes), [self = shared_from_this()](
                                                             beast::error_code ec, std::size_t n) {
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->head_deadline_ =
          Clock::now() + std::chrono::seconds(self->settings().head_timeout_seconds);
      self->parse();
    });
  }

  void read_more() {
    if (in_body_) {
      // At least --min-body-rate on average, after a first head-timeout's grace.
      auto allowed = std::chrono::seconds(settings().head_timeout_seconds) +
                     std::chrono::milliseconds(body_seen_ * 1000 / settings().min_body_rate);
      deadline_ = body_start_ + allowed;
    } else {
      deadline_ = head_deadline_;
    }
    socket_.async_read_some(buffer_.prepare(kReadBytes),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->parse();
                            });
  }

  void parse() {
    for (;;) {
      auto data = buffer_.data();
      std::size_t used = 0;
      auto step =
          reader_.feed(std::string_view(static_cast<const char*>(data.data()), data.size()), used);
      buffer_.consume(used);
      if (in_body_) body_seen_ += used;
      switch (step) {
        case RequestReader::Step::kNeedMore:
          return read_more();
        case RequestReader::Step::kHead:
          if (on_head()) return;
          break;
        case RequestReader::Step::kDone:
          return on_request();
        case RequestReader::Step::kRefused: {
          start_ = Clock::now();
          head_ = reader_.request();
          // What was read of the head may name the client behind a trusted proxy.
          head_.client_address =
              client_address(peer_, forwarded_for(head_), settings().trusted_proxies);
          HttpResponse refusal = reader_.refusal();
          shared_->complete(head_, refusal);
          return write(std::move(refusal), "refused: " + reader_.refusal_reason());
        }
      }
    }
  }

  // True when an answer or a "100 Continue" is on its way and parsing resumes after it.
  bool on_head() {
    start_ = Clock::now();
    // The head is completed where the reader holds it, not copied.
    HttpRequest& head = reader_.request();
    head.peer_address = peer_;
    std::string_view forwarded = forwarded_for(head);
    head.client_address = client_address(peer_, forwarded, settings().trusted_proxies);
    const auto& trusted = settings().trusted_proxies;
    if (!forwarded.empty() && std::find(trusted.begin(), trusted.end(), peer_) == trusted.end() &&
        !shared_->warned_forwarded.exchange(true)) {
      log_line(LogLevel::kWarn, "a request from " + peer_ +
                                    " names a client in X-Forwarded-For, but that peer is not a "
                                    "--trusted-proxy: its clients all count as " +
                                    peer_ + " (for sign-in limits too); logged once");
    }
    keep_alive_ = reader_.keep_alive();
    if (auto early = shared_->routes.early(head)) {
      // A body that follows is not read: nothing after it on this connection can be trusted.
      bool body = reader_.body_follows();
      if (body) {
        head_ = head;
      } else {
        head_ = reader_.take();
      }
      finish_response(head_, keep_alive_ && !body, *early);
      write(std::move(*early));
      return true;
    }
    if (reader_.body_follows()) {
      in_body_ = true;
      body_start_ = Clock::now();
      body_seen_ = 0;
      if (reader_.expects_continue()) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        deadline_ = Clock::now() + std::chrono::seconds(settings().head_timeout_seconds);
        asio::async_write(socket_, asio::buffer(kContinue),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->close();
                            self->parse();
                          });
        return true;
      }
    }
    return false;
  }

  void on_request() {
    in_body_ = false;
    auto request = std::make_shared<HttpRequest>(reader_.take());
    // The job holds the session, so the descriptor stays this connection's while it runs.
    request->client_gone = [fd = fd_] { return peer_gone(fd); };
    deadline_ = kNever;
    std::shared_ptr<const HttpRequest> held = request;
    auto job = [self = shared_from_this(), request = held]() {
      HttpResponse response;
      try {
        response = self->shared_->routes.handle(*request);
      } catch (const std::exception& e) {
        log_line(LogLevel::kError, request->method + " " + request->path + " failed: " + e.what());
        response = json_message(500, "Internal server error");
      }
      if (response.later) return self->answer_later(request, std::move(response.later));
      self->send_answer(*request, std::move(response));
    };
    if (!shared_->pool.submit(std::move(job))) {
      head_ = std::move(*request);
      HttpResponse busy = busy_response();
      shared_->complete(head_, busy);
      finish_response(head_, keep_alive_, busy);
      write(std::move(busy), kBusy);
    }
  }

  // Sends a worker's answer. What the socket takes at once is sent from this thread, so that
  // the answer does not wait for an I/O thread to wake; the rest, and the next read, run on the
  // connection's loop. While the answer is being made the connection has no operation
  // outstanding and no deadline, so only the kernel sees this.
  void send_answer(const HttpRequest& request, HttpResponse response) {
    finish_response(request, keep_alive_, response);
    auto [head, sent] = send_start(request, response);
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), r = std::move(response), h = std::move(head),
                s = sent]() mutable { self->write(std::move(r), std::move(h), s); });
  }

  // Serialises the head of `response`, logs the answer and sends what the socket takes at once,
  // on the calling thread; returns the head and how many bytes of it, then of the body, went.
  std::pair<std::string, std::size_t> send_start(const HttpRequest& request,
                                                 const HttpResponse& response,
                                                 std::string_view why = {}) {
    std::string head = response_head(response);
    // Logged before the answer leaves: a client that has it may stop the server at once.
    if (counted_) {
      log_answer(request.client_address.empty() ? peer_ : request.client_address, request,
                 response.status, start_, why);
    }
    std::size_t sent = send_now(fd_, head, response.body);
    return {std::move(head), sent};
  }

  // An answer that comes later: made and sent by a worker once it is given (or by the thread
  // that gives it when no worker can take it, or when it is given before `later` returns).
  void answer_later(std::shared_ptr<const HttpRequest> request,
                    std::function<void(std::function<void(HttpResponse::Maker)>)> later) {
    struct Handoff {
      std::mutex mu;
      bool returned = false;
      HttpResponse::Maker early;
    };
    auto handoff = std::make_shared<Handoff>();
    auto self = shared_from_this();
    auto send = [self, request](const HttpResponse::Maker& make) {
      HttpResponse response;
      try {
        response = make(*request);
      } catch (const std::exception& e) {
        log_line(LogLevel::kError, request->method + " " + request->path + " failed: " + e.what());
        response = json_message(500, "Internal server error");
      }
      self->send_answer(*request, std::move(response));
    };
    try {
      later([handoff, self, send](HttpResponse::Maker make) {
        {
          std::lock_guard lock(handoff->mu);
          if (!handoff->returned) {
            handoff->early = std::move(make);
            return;
          }
        }
        if (!self->shared_->pool.submit([send, make] { send(make); })) send(make);
      });
    } catch (const std::exception& e) {
      log_line(LogLevel::kError, request->method + " " + request->path + " failed: " + e.what());
      HttpResponse failed = json_message(500, "Internal server error");
      return send_answer(*request, std::move(failed));
    }
    HttpResponse::Maker early;
    {
      std::lock_guard lock(handoff->mu);
      handoff->returned = true;
      early = std::move(handoff->early);
    }
    if (early) send(early);
  }

  // Answered on this thread: what the socket takes at once goes now. `why` is logged with the
  // answer the connection code made itself.
  void write(HttpResponse response, std::string_view why = {}, bool linger = true) {
    auto [head, sent] = send_start(head_, response, why);
    write(std::move(response), std::move(head), sent, linger);
  }

  // Writes `response` with its serialised `head`, of which `sent` bytes (head, then body) have
  // already gone out; the answer has been logged.
  void write(HttpResponse response, std::string head, std::size_t sent, bool linger = true) {
    if (sent >= head.size() + response.body.size()) {
      // All of it has gone: nothing to keep.
      return written({}, response.close, linger);
    }
    out_ = std::move(response);
    out_head_ = std::move(head);
    out_sent_ = sent;
    send_rest(linger);
  }

  // Sends what is left of the answer, one write at a time. Each write has the idle timeout to
  // move some bytes: a client that takes none for that long is dropped, however long the
  // answer, while one that keeps reading may take as long as it needs.
  void send_rest(bool linger) {
    std::string_view h = out_head_, b = out_.body;
    if (out_sent_ >= h.size() + b.size()) {
      bool closing = out_.close;
      out_ = HttpResponse{};  // the body's memory goes now, not with the connection
      out_head_.clear();
      return written({}, closing, linger);
    }
    if (out_sent_ >= h.size()) {
      b.remove_prefix(out_sent_ - h.size());
      h = {};
    } else {
      h.remove_prefix(out_sent_);
    }
    std::array<asio::const_buffer, 2> buffers{asio::buffer(h.data(), h.size()),
                                              asio::buffer(b.data(), b.size())};
    deadline_ = Clock::now() + std::chrono::seconds(settings().idle_timeout_seconds);
    socket_.async_write_some(
        buffers, [self = shared_from_this(), linger](beast::error_code ec, std::size_t n) {
          if (ec) return self->written(ec, true, linger);
          self->out_sent_ += n;
          self->send_rest(linger);
        });
  }

  void written(beast::error_code ec, bool closing, bool linger) {
    if (ec) return close();
    if (closing) return linger ? this->linger() : close();
    first_ = false;
    wait_for_request();
  }

  // Half-closes, then reads and drops what the client still sends, for a bounded time.
  void linger() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    deadline_ = Clock::now() + kLinger;
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(drain_buffer_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kLingerBytes) return self->close();
                              self->drain();
                            });
  }

  // On the loop's thread; may be called again.
  void close() {
    auto keep = shared_from_this();  // the loop's list may hold the last reference
    beast::error_code ec;
    if (socket_.is_open()) {
      socket_.shutdown(tcp::socket::shutdown_both, ec);
      socket_.close(ec);
    }
    deadline_ = kNever;
    if (listed_) {
      listed_ = false;
      loop_.sessions.erase(in_loop_);
    }
  }

  Socket socket_;
  Loop& loop_;
  std::shared_ptr<Shared> shared_;
  beast::flat_buffer buffer_;
  RequestReader reader_;
  const std::string peer_;
  const bool counted_;
  const int fd_;
  bool listed_ = false;
  std::list<std::shared_ptr<Session>>::iterator in_loop_;
  Clock::time_point deadline_ = kNever;
  bool first_ = true;
  bool keep_alive_ = true;
  bool in_body_ = false;
  Clock::time_point head_deadline_;
  Clock::time_point body_start_;
  std::uint64_t body_seen_ = 0;
  Clock::time_point start_ = Clock::now();
  HttpRequest head_;
  HttpResponse out_;
  std::string out_head_;
  std::size_t out_sent_ = 0;  // bytes of out_head_, then of the body, sent so far
  std::array<char, 4096> drain_buffer_{};
  std::size_t drained_ = 0;
};

void Loop::add(std::shared_ptr<Session> session) {
  Session& s = *session;
  sessions.push_front(std::move(session));
  s.listed(sessions.begin());
  start_sweep();
}

void Loop::start_sweep() {
  if (sweeping || sessions.empty()) return;
  sweeping = true;
  sweep.expires_after(kSweepEvery);
  sweep.async_wait([this](beast::error_code ec) {
    sweeping = false;
    if (ec) return;
    sweep_now();
    start_sweep();
  });
}

void Loop::sweep_now() {
  auto now = Clock::now();
  std::vector<std::shared_ptr<Session>> late;
  for (const auto& s : sessions) {
    if (s->deadline() <= now) late.push_back(s);
  }
  for (const auto& s : late) s->expire();
}

}  // namespace

struct HttpServer::State {
  State(const Settings& s, HttpRoutes routes)
      : shared(std::make_shared<Shared>(s, std::move(routes))) {
    for (int i = 0; i < std::max(1, s.io_threads); ++i) loops.push_back(std::make_unique<Loop>());
    acceptor.emplace(loops.front()->io);
    retry.emplace(loops.front()->io);
  }
  ~State() {
    // The acceptor goes before its loop, and the first loop, whose accepting may hold another
    // loop's connection, before the others.
    acceptor.reset();
    retry.reset();
    for (auto& loop : loops) loop.reset();
  }
  std::shared_ptr<Shared> shared;
  std::vector<std::unique_ptr<Loop>> loops;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retry;
  std::size_t next_loop = 0;

  void accept() {
    Loop& loop = *loops[next_loop];
    next_loop = (next_loop + 1) % loops.size();
    acceptor->async_accept(loop.io, [this, &loop](beast::error_code ec, Socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors or similar: try again shortly rather than spin.
        log_line(LogLevel::kWarn, "accept failed: " + ec.message());
        retry->expires_after(std::chrono::milliseconds(100));
        retry->async_wait([this](beast::error_code e) {
          if (!e) accept();
        });
        return;
      }
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);  // answers go out whole at once
      auto remote = socket.remote_endpoint(ignored);
      std::string peer = ignored ? std::string("-") : remote.address().to_string();
      bool counted = shared->connections.try_add(peer);
      std::make_shared<Session>(std::move(socket), loop, shared, std::move(peer), counted)->start();
      accept();
    });
  }
};

HttpServer::HttpServer(const Settings& settings, HttpRoutes routes)
    : state_(std::make_shared<State>(settings, std::move(routes))) {}

HttpServer::~HttpServer() = default;

std::optional<std::string> HttpServer::listen() {
  const Settings& s = state_->shared->settings;
  beast::error_code ec;
  auto address = asio::ip::make_address(s.listen_host, ec);
  if (ec) {
    // A host name: resolve it to its first address.
    tcp::resolver resolver(state_->loops.front()->io);
    auto results = resolver.resolve(s.listen_host, std::to_string(s.listen_port), ec);
    if (ec || results.empty()) return "cannot resolve " + s.listen_host;
    address = results.begin()->endpoint().address();
  }
  tcp::endpoint endpoint(address, static_cast<unsigned short>(s.listen_port));
  auto& acc = *state_->acceptor;
  acc.open(endpoint.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(endpoint, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return "cannot listen on " + s.listen_host + ":" + std::to_string(s.listen_port) + ": " +
           ec.message();
  }
  return std::nullopt;
}

void HttpServer::run() {
  state_->accept();
  // Each loop keeps running while it has no connection, until stop().
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle;
  for (auto& loop : state_->loops) idle.push_back(asio::make_work_guard(loop->io));
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < state_->loops.size(); ++i) {
    threads.emplace_back([loop = state_->loops[i].get()] { loop->io.run(); });
  }
  state_->loops.front()->io.run();
  for (auto& t : threads) t.join();
  // The jobs still queued finish; their answers are dropped with the stopped connections.
  state_->shared->pool.stop();
}

void HttpServer::stop() {
  asio::post(state_->loops.front()->io, [state = state_] {
    beast::error_code ignored;
    state->acceptor->close(ignored);
    for (auto& loop : state->loops) loop->io.stop();
  });
}

std::string client_address(const std::string& peer, std::string_view forwarded_for,
                           const std::vector<std::string>& trusted_proxies) {
  if (forwarded_for.empty() ||
      std::find(trusted_proxies.begin(), trusted_proxies.end(), peer) == trusted_proxies.end()) {
    return peer;
  }
  std::string_view hop = forwarded_for;
  if (auto comma = hop.rfind(','); comma != std::string_view::npos) hop = hop.substr(comma + 1);
  hop = trim_space(hop);
  beast::error_code ec;
  auto address = asio::ip::make_address(std::string(hop), ec);
  return ec ? peer : address.to_string();
}

}  // namespace korvante::server
