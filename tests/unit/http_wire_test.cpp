// Requests read from bytes as a connection delivers them, in any pieces, and answers written
// as bytes: the same answers whether a stream comes at once or byte by byte, nothing read past
// a refused request, bodies (chunked or not) delivered whole.
#include "server/http_wire.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "server/http_server.h"

namespace ks = korvante::server;

namespace {

// Routes that echo what they were given, and answer /early from the head alone.
ks::HttpRoutes echo_routes(std::vector<std::string>* seen) {
  // handle() records each request's method, target and body in `seen` and echoes the body back in
  // a default answer. early() answers only /early, with a JSON 404, so those requests never reach
  // handle().
  ks::HttpRoutes routes;
  routes.early = [](const ks::HttpRequest& req) -> std::optional<ks::HttpResponse> {
    if (req.path != "/early") return std::nullopt;
    return ks::json_message(404, "early");
  };
  routes.handle = [seen](const ks::HttpRequest& req) {
    seen->push_back(req.method + " " + req.target + " " + req.body);
    ks::HttpResponse r;
    r.body = req.body;
    return r;
  };
  return routes;
}

std::vector<int> statuses(const std::vector<ks::HttpResponse>& answers) {
  std::vector<int> out;
  for (const auto& a : answers) out.push_back(a.status);
  return out;
}

// Host goes on every HTTP/1.1 request; the HTTP/1.0 requests in the stream go without it.
const std::string kHost = "Host: h\r\n";

TEST(ServeBytes, AnswersAPipelinedStreamAlikeInAnyPieces) {
  // Seven requests follow each other here, including a chunked body with a chunk extension and a
  // trailer. The HEAD over HTTP/1.0 without keep-alive closes the connection, so /never after it
  // is never read: five requests reach handle() and six are answered, counting /early.
  std::string stream =
      "GET /a?x=1 HTTP/1.1\r\n" + kHost + "\r\n" + "POST /b HTTP/1.1\r\n" + kHost +
      "Content-Length: 5\r\n\r\nhello" + "POST /early HTTP/1.1\r\n" + kHost + "\r\n" +
      "POST /c HTTP/1.1\r\n" + kHost +
      "Transfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n" +
      "GET /k HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + "HEAD /d HTTP/1.0\r\n\r\n" +
      "GET /never HTTP/1.1\r\n" + kHost + "\r\n";
  std::vector<std::string> want = {"GET /a?x=1 ", "POST /b hello", "POST /c abcde", "GET /k ",
                                   "HEAD /d "};
  // A piece size of 0 passes no pieces, so the stream arrives at once. Otherwise there are
  // stream.size() pieces of that size, enough to cover the stream even one byte at a time.
  for (std::size_t piece : {0, 1, 2, 7, 64}) {
    std::vector<std::string> seen;
    std::vector<std::size_t> pieces(piece == 0 ? 0 : stream.size(), piece);
    auto answers = ks::serve_bytes(stream, pieces, echo_routes(&seen), {}, "127.0.0.1");
    EXPECT_EQ(seen, want) << "pieces of " << piece;
    ASSERT_EQ(statuses(answers), (std::vector<int>{200, 200, 404, 200, 200, 200})) << piece;
    // The fourth answer is /c, whose two chunks are joined into "abcde".
    EXPECT_EQ(answers[3].body, "abcde");
    // HTTP/1.0 keeps the connection only when asked; HEAD keeps its length, without a body.
    EXPECT_EQ(answers[4].header("Connection"), "keep-alive");
    EXPECT_FALSE(answers[4].close);
    EXPECT_TRUE(answers[5].close);
    EXPECT_EQ(answers[5].body, "");
    EXPECT_EQ(answers[5].header("Content-Length"), "0");
  }
}

// Conflicting or doubled framing headers give a 400, /early gets its 404 from the head alone, and
// a length over the bound gives a 413. `hidden`, a complete request, follows each one and must
// never be read.
TEST(ServeBytes, ReadsNothingAfterARefusedOrEarlyAnsweredBody) {
  const std::string hidden = "GET /hidden HTTP/1.1\r\n" + kHost + "\r\n";
  struct Case {
    std::string stream;
    int status;
  } cases[] = {
      {"POST /b HTTP/1.1\r\n" + kHost +
           "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden,
       400},
      {"POST /b HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked, identity\r\n\r\n" + hidden,
       400},
      {"POST /b HTTP/1.1\r\n" + kHost + "Content-Length: " + std::to_string(hidden.size()) +
           "\r\n" + "Content-Length: 0\r\n\r\n" + hidden,
       400},
      {"POST /early HTTP/1.1\r\n" + kHost + "Content-Length: " + std::to_string(hidden.size()) +
           "\r\n\r\n" + hidden,
       404},
      {"POST /b HTTP/1.1\r\n" + kHost + "Content-Length: 100\r\n\r\n" + hidden, 413},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    ks::WireLimits limits;
    // `hidden` is 33 bytes, within this 64-byte bound, so only the 100-byte case is refused for
    // its size.
    limits.body_bytes = 64;
    auto answers = ks::serve_bytes(c.stream, {}, echo_routes(&seen), limits, "127.0.0.1");
    ASSERT_EQ(statuses(answers), std::vector<int>{c.status}) << c.stream;
    EXPECT_TRUE(answers[0].close) << c.stream;
    EXPECT_TRUE(seen.empty()) << c.stream;
  }
}

// `head` without its Date field, which must be there, as an IMF-fixdate.
std::string without_date(std::string head) {
  // Matches the Date field with the line breaks on both sides, so a single CRLF can stand in for
  // it and the rest of the head compares as fixed text.
  static const std::regex kDate(
      "\r\nDate: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n");
  std::smatch m;
  if (!std::regex_search(head, m, kDate)) {
    ADD_FAILURE() << "no Date in " << head;
    return head;
  }
  return head.replace(m.position(0), m.length(0), "\r\n");
}

// close=true adds Connection: close, and the 3-byte body gives Content-Length: 3. The 304 goes out
// with no Content-Length and no Connection field.
TEST(ResponseHead, FramesBodiesAndBodilessStatuses) {
  ks::HttpResponse ok;
  ok.headers.emplace_back("Content-Type", "text/plain");
  ok.body = "abc";
  ok.close = true;
  EXPECT_EQ(without_date(ks::response_head(ok)),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
            "Connection: close\r\n\r\n");
  ks::HttpResponse not_modified;
  not_modified.status = 304;
  not_modified.headers.emplace_back("ETag", "\"v1\"");
  EXPECT_EQ(without_date(ks::response_head(not_modified)),
            "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n\r\n");
}

// Only peers in `proxies` have X-Forwarded-For read, and then its last entry, trimmed, is used. An
// empty or unreadable entry falls back to the peer, and an untrusted peer's header is ignored.
TEST(ClientAddress, TakesTheLastForwardedHopOnlyFromATrustedProxy) {
  std::vector<std::string> proxies = {"10.0.0.1", "::1"};
  struct Case {
    const char* peer;
    const char* forwarded;
    const char* client;
  } cases[] = {
      {"10.0.0.1", "203.0.113.9", "203.0.113.9"},
      {"10.0.0.1", "198.51.100.1, 203.0.113.9 ", "203.0.113.9"},
      {"::1", "2001:db8::1", "2001:db8::1"},
      {"10.0.0.1", "", "10.0.0.1"},
      {"10.0.0.1", "not-an-address", "10.0.0.1"},
      {"192.0.2.7", "203.0.113.9", "192.0.2.7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ks::client_address(c.peer, c.forwarded, proxies), c.client) << c.forwarded;
  }
}

}  // namespace
