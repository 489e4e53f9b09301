// Request parsing on Boost.Beast's basic_parser with our framing rules, and answer writing.
#include "server/http_wire.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/status.hpp>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "server/http_text.h"
#include "server/wait_given.h"
#include "shell/local_scheme.h"

namespace korvante::server {
namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

// Header names are stored folded to lower case, so find_header can compare them exactly instead of
// folding on every lookup.
std::string lower(string_view s) {
  return ascii_lower(std::string_view(s.data(), s.size()));
}

// An empty value fails, as does any sign, space or other non-digit, so "Content-Length:" with
// nothing after it, or "+5", is refused.
bool all_digits(string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// True when a Transfer-Encoding value is exactly the one coding "chunked".
bool only_chunked(string_view value) {
  // The whole trimmed value must be this one word, so a list such as "gzip, chunked" is refused
  // rather than split.
  return ascii_iequals(trim_space(std::string_view(value.data(), value.size())), "chunked");
}

// The parser's callbacks fill an HttpRequest and apply the rules that Beast leaves to us. A
// rule broken sets `refused` and stops the parse through `ec`.
class Parser : public http::basic_parser<true> {
 public:
  // The head limit takes a 32-bit count, hence the cast; the body limit applies to the body after
  // chunked decoding.
  explicit Parser(const WireLimits& limits) : limits_(limits) {
    header_limit(static_cast<std::uint32_t>(limits.head_bytes));
    body_limit(limits.body_bytes);
    request.headers.reserve(16);  // one allocation for the fields of most requests
  }

  // Filled field by field as the parser calls back; RequestReader::take moves it out.
  HttpRequest request;
  struct Refusal {
    int status;
    std::string_view message;
  };
  // Set only by refuse; feed checks it before the parser's own error codes, so the status chosen
  // here wins over a generic 400.
  std::optional<Refusal> refused;

 private:
  // Any error in ec stops put; bad_value only carries the stop, while the Refusal carries the
  // status and message.
  void refuse(error_code& ec, int status, std::string_view message) {
    refused = Refusal{status, message};
    ec = http::error::bad_value;
  }

  // The fields are stored before any check, so a refused request still has its method and target
  // for the refused hook. `path` is the target up to '?', e.g. "/a?b=c" gives "/a"; version is
  // major*10+minor, so HTTP/1.1 gives 11.
  void on_request_impl(http::verb, string_view method, string_view target, int version,
                       error_code& ec) override {
    request.method.assign(method.data(), method.size());
    request.target.assign(target.data(), target.size());
    request.path = request.target.substr(0, request.target.find('?'));
    request.version = version;
    if (version != 10 && version != 11) return refuse(ec, 400, "Unsupported HTTP version");
    if (target.size() > limits_.target_bytes) {
      return refuse(ec, 414, "The request address is too long");
    }
    bool origin_form = !target.empty() && target[0] == '/';
    if (!origin_form && !(target == "*" && method == "OPTIONS")) {
      return refuse(ec, 400, "The request target must be a path");
    }
  }

  // A request parser has no status line; should this run anyway, the parse ends.
  void on_response_impl(int, string_view, int, error_code& ec) override {
    ec = http::error::bad_method;
  }

  void on_field_impl(http::field name, string_view name_text, string_view value,
                     error_code& ec) override {
    // Trailer fields of a chunked body: never taken as header fields.
    if (is_header_done()) return;
    // Every field counts, including repeats: with a limit of 100 the 101st field is refused.
    if (++fields_ > limits_.header_count) {
      return refuse(ec, 431, "The request has too many header fields");
    }
    // Even two equal Content-Length fields are refused, as are two Transfer-Encoding or Host
    // fields.
    if (name == http::field::content_length) {
      if (++content_lengths_ > 1 || !all_digits(value)) {
        return refuse(ec, 400, "Bad Content-Length");
      }
    } else if (name == http::field::transfer_encoding) {
      if (++transfer_encodings_ > 1 || !only_chunked(value)) {
        return refuse(ec, 400, "Unsupported Transfer-Encoding: only chunked is accepted");
      }
    } else if (name == http::field::host) {
      if (++hosts_ > 1) return refuse(ec, 400, "More than one Host field");
    }
    // Fields keep their arrival order and repeats; only the name is lowered, the value is kept as
    // given.
    request.headers.emplace_back(lower(name_text), std::string(value.data(), value.size()));
  }

  // Runs once the head is complete, when all fields have been counted; an HTTP/1.0 request may
  // lack Host.
  void on_header_impl(error_code& ec) override {
    if (content_lengths_ > 0 && transfer_encodings_ > 0) {
      return refuse(ec, 400, "Content-Length together with Transfer-Encoding");
    }
    if (request.version == 11 && hosts_ == 0) return refuse(ec, 400, "The Host field is missing");
  }

  // Chunked bodies give no length here, and their body grows as chunks arrive.
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length) request.body.reserve(static_cast<std::size_t>(*length));
  }

  // Returning the full size tells the parser that every byte was taken.
  std::size_t on_body_impl(string_view body, error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }

  void on_finish_impl(error_code&) override {}

  // Refers to Impl::limits, not the caller's WireLimits, so it stays valid across each
  // re-emplacement in take.
  const WireLimits& limits_;
  std::size_t fields_ = 0;
  int content_lengths_ = 0;
  int transfer_encodings_ = 0;
  int hosts_ = 0;
};

// True when any LF is first in `data` or follows a byte other than CR; "5\nhello" is true,
// "5\r\nhello" is false.
bool has_bare_lf(std::string_view data) {
  for (std::size_t at = data.find('\n'); at != std::string_view::npos;
       at = data.find('\n', at + 1)) {
    if (at == 0 || data[at - 1] != '\r') return true;
  }
  return false;
}

// The Date field of an answer at `now` (IMF-fixdate), made once a second per thread.
std::string_view http_date(std::time_t now) {
  // The text is cached per thread and remade only when the second changes; -1 forces the first
  // call to format. The returned view points into this buffer, and the 29-character date fits its
  // 32 bytes.
  thread_local std::time_t made = -1;
  thread_local char text[32];
  if (now != made) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm t{};
    gmtime_r(&now, &t);
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday],
                  t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    made = now;
  }
  return text;
}

}  // namespace

// The parser is optional so that take can build a fresh one for each request on the same
// connection.
struct RequestReader::Impl {
  explicit Impl(const WireLimits& l) : limits(l) { parser.emplace(limits); }
  WireLimits limits;
  std::optional<Parser> parser;
  // Makes feed return kHead once per request, even over several calls.
  bool head_reported = false;
  HttpResponse refusal;
  std::string reason;

  // The answer always closes the connection; `detail` goes into the log reason only, never into
  // the answer.
  Step refuse(int status, std::string_view message, std::string_view detail = {}) {
    refusal = json_message(status, message);
    refusal.close = true;
    reason = message;
    if (!detail.empty()) reason += ": " + std::string(detail);
    return Step::kRefused;
  }
};

RequestReader::RequestReader(const WireLimits& limits) : impl_(std::make_unique<Impl>(limits)) {}
RequestReader::~RequestReader() = default;

// The loop checks for an unreported head before checking for completion, so a bodiless GET parsed
// in one put still yields kHead and then kDone on the next call.
RequestReader::Step RequestReader::feed(std::string_view data, std::size_t& used) {
  Parser& p = *impl_->parser;
  // `used` counts across every put in this call, since one call may parse several pieces of the
  // head and body.
  used = 0;
  for (;;) {
    if (p.is_header_done() && !impl_->head_reported) {
      impl_->head_reported = true;
      return Step::kHead;
    }
    if (p.is_done()) return Step::kDone;
    error_code ec;
    std::size_t n = p.put(boost::asio::const_buffer(data.data() + used, data.size() - used), ec);
    used += n;
    if (ec == http::error::need_more) {
      // The head ended inside this put; loop round to report kHead before asking for more.
      if (p.is_header_done() && !impl_->head_reported) continue;
      // What the parser leaves unread of a chunked body is framing (sizes, line ends,
      // trailers), which it would wait on for ever if its lines end in a bare LF.
      if (p.is_header_done() && p.chunked() && has_bare_lf(data.substr(used))) {
        return impl_->refuse(400, "Malformed chunked body");
      }
      return Step::kNeedMore;
    }
    // An error stops the request for good: every branch below refuses it.
    if (ec) {
      if (p.refused) return impl_->refuse(p.refused->status, p.refused->message);
      if (ec == http::error::header_limit) {
        return impl_->refuse(431, "The request headers are too large");
      }
      if (ec == http::error::body_limit) return impl_->refuse(413, "The request is too large");
      // The parser's own words (such as "bad method") go to the log only.
      return impl_->refuse(400, "Malformed request", ec.message());
    }
    // No bytes taken, no error and nothing to report: return rather than loop on the same bytes.
    if (n == 0 && !p.is_done() && !(p.is_header_done() && !impl_->head_reported)) {
      return Step::kNeedMore;
    }
  }
}

const HttpRequest& RequestReader::request() const {
  return impl_->parser->request;
}

HttpRequest& RequestReader::request() {
  return impl_->parser->request;
}

// The new parser starts clean; bytes of the next request stay with the caller, who feeds them
// again.
HttpRequest RequestReader::take() {
  HttpRequest out = std::move(impl_->parser->request);
  impl_->parser.emplace(impl_->limits);
  impl_->head_reported = false;
  return out;
}

// After kHead, an unfinished parse means a Content-Length above zero or a chunked body is still to
// come.
bool RequestReader::body_follows() const {
  const Parser& p = *impl_->parser;
  return !p.is_done();
}

bool RequestReader::expects_continue() const {
  const HttpRequest& r = impl_->parser->request;
  // Only HTTP/1.1 uses this; the name is looked up lowercase and the value matched without case.
  return r.version == 11 && ascii_iequals(r.header("expect"), "100-continue");
}

// Taken from Beast's rule: HTTP/1.1 keeps the connection unless told to close, HTTP/1.0 only when
// asked to keep it.
bool RequestReader::keep_alive() const {
  return impl_->parser->keep_alive();
}

HttpResponse RequestReader::refusal() const {
  return impl_->refusal;
}

const std::string& RequestReader::refusal_reason() const {
  return impl_->reason;
}

// Ill-formed UTF-8 in `message` becomes replacement characters instead of throwing from dump.
HttpResponse json_message(int status, std::string_view message) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  // Replacement of ill-formed UTF-8 keeps a stored byte string from failing the answer.
  r.body = nlohmann::json{{"message", message}}.dump(-1, ' ', false,
                                                     nlohmann::json::error_handler_t::replace);
  return r;
}

// Date is added only to final answers (status 200 and up) that lack one. Content-Length is added
// only when absent, so the length that finish_response sets for HEAD survives the emptied body.
std::string response_head(const HttpResponse& response) {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(response.status);
  out += ' ';
  out += reason_phrase(response.status);
  out += "\r\n";
  if (response.status >= 200 && response.header("Date").empty()) {
    out += "Date: ";
    out += http_date(std::time(nullptr));
    out += "\r\n";
  }
  for (const auto& [name, value] : response.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // 1xx, 204 and 304 carry no body and no length; a HEAD answer keeps its length field.
  bool bodiless = response.status < 200 || response.status == 204 || response.status == 304;
  if (!bodiless && response.header("Content-Length").empty()) {
    out += "Content-Length: ";
    out += std::to_string(response.body.size());
    out += "\r\n";
  }
  if (response.close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// The steps run in order: 204 and 304 drop their body first, then HEAD records the body's length
// before dropping it. A HEAD answer with a 120-byte body gets "Content-Length: 120" and an empty
// body.
void finish_response(const HttpRequest& request, bool keep_alive, HttpResponse& response) {
  if (!keep_alive) response.close = true;
  // An HTTP/1.0 client keeps the connection only when told so.
  if (!response.close && request.version == 10) response.set_header("Connection", "keep-alive");
  // A kept body is let go of, never copied.
  if (response.status == 204 || response.status == 304) response.body.clear();
  if (request.method == "HEAD") {
    if (response.status != 204 && response.status != 304) {
      response.set_header("Content-Length", std::to_string(response.body.size()));
    }
    response.body.clear();
  }
}

// `pending` plays the socket's buffer. With 10 input bytes and pieces {3, 0}, the reads are 3
// bytes, then max(1, 0) = 1 byte, then the remaining 6.
std::vector<HttpResponse> serve_bytes(std::string_view input,
                                      const std::vector<std::size_t>& pieces,
                                      const HttpRoutes& routes, const WireLimits& limits,
                                      const std::string& client_address) {
  std::vector<HttpResponse> out;
  RequestReader reader(limits);
  std::string pending;  // received and not yet consumed
  std::size_t offset = 0;
  std::size_t piece = 0;
  // Marks that the request in progress was already answered early, so its kDone only consumes the
  // body and skips routes.handle.
  bool early_answered = false;
  std::optional<HttpResponse> early;
  for (;;) {
    std::size_t used = 0;
    RequestReader::Step step = reader.feed(pending, used);
    pending.erase(0, used);
    switch (step) {
      case RequestReader::Step::kNeedMore: {
        // Input that ends inside a request gets no answer for it.
        if (offset >= input.size()) return out;
        std::size_t n = piece < pieces.size() ? pieces[piece++] : input.size() - offset;
        n = std::max<std::size_t>(1, std::min(n, input.size() - offset));
        pending.append(input.substr(offset, n));
        offset += n;
        break;
      }
      case RequestReader::Step::kHead: {
        // A copy, so that setting the addresses for `early` leaves the reader's request untouched.
        HttpRequest head = reader.request();
        head.peer_address = head.client_address = client_address;
        early = routes.early(head);
        if (early) {
          // The body, if any, is not read: nothing after it on this connection is trusted.
          bool keep = reader.keep_alive() && !reader.body_follows();
          finish_response(head, keep, *early);
          out.push_back(std::move(*early));
          // An early answer that closes ends the connection before its body is read.
          if (out.back().close) return out;
          early_answered = true;
        }
        break;
      }
      case RequestReader::Step::kDone: {
        bool keep = reader.keep_alive();
        HttpRequest request = reader.take();
        if (early_answered) {
          early_answered = false;
          break;
        }
        request.peer_address = request.client_address = client_address;
        // Blocks until a deferred answer is given.
        HttpResponse response = await_answer(request, routes.handle(request));
        finish_response(request, keep, response);
        out.push_back(std::move(response));
        if (out.back().close) return out;
        break;
      }
      case RequestReader::Step::kRefused: {
        HttpResponse refusal = reader.refusal();
        // The hook sees whatever part of the request was parsed before the refusal.
        if (routes.refused) routes.refused(reader.request(), refusal);
        out.push_back(std::move(refusal));
        return out;
      }
    }
  }
}

// An answer without `later` is final as it is; otherwise this waits until `later` gives a Maker,
// which is then applied to the request.
HttpResponse await_answer(const HttpRequest& request, HttpResponse response) {
  if (!response.later) return response;
  return wait_given<HttpResponse::Maker>([&](auto give) { response.later(give); })(request);
}

std::string decoded_path(std::string_view path) {
  return shell::percent_decode(path);
}

// An absent field and an empty one both give ""; find_header tells them apart.
std::string_view HttpRequest::header(std::string_view name) const {
  return find_header(name).value_or(std::string_view());
}

// An exact comparison: stored names are lowercase, so `name` must be given in lower case.
std::optional<std::string_view> HttpRequest::find_header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// Every field of this name, in any case, is removed, and the new one goes last.
void HttpResponse::set_header(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return ascii_iequals(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

// Unlike HttpRequest::find_header, this compares without case and returns the first match.
std::string_view HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (ascii_iequals(n, name)) return v;
  }
  return {};
}

std::string_view reason_phrase(int status) {
  string_view s = http::obsolete_reason(static_cast<http::status>(status));
  return std::string_view(s.data(), s.size());
}

}  // namespace korvante::server
