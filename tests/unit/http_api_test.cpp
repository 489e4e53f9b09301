// Routing without sockets: entity tags and 304, Retry-After, Content-Encoding of answers, the
// headers of the pages at /, and the answers given from the head alone.
#include "server/http_api.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <limits>

#include "server/crypto.h"
#include "server/http_encoding.h"
#include "server/http_wire.h"
#include "server/sqlite_store.h"

namespace ks = korvante::server;

namespace {

// Builds a GET request as the routes receive it, with the path being the target cut at the first
// '?'. For example, "/api/products?x=1" gives the path "/api/products". A target with no '?' keeps
// its whole text, since find returns npos and substr then takes everything.
ks::HttpRequest get(std::string target,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  ks::HttpRequest r;
  r.method = "GET";
  // The path is taken from `target` before `target` is moved into r.target on the next line; in
  // the other order it would be cut from a moved-from string.
  r.path = target.substr(0, target.find('?'));
  r.target = std::move(target);
  r.headers = std::move(headers);
  // Client and peer are the same loopback address, so no forwarding header takes part in these
  // requests.
  r.client_address = r.peer_address = "127.0.0.1";
  return r;
}

// Gives a 200 reply whose body is the JSON array [1,2], carrying the given entity tag; passing an
// empty tag gives a reply without any tag.
ks::ApiResult tagged(std::string etag) {
  ks::Reply reply(200, nlohmann::json::array({1, 2}));
  reply.etag = std::move(etag);
  return reply;
}

TEST(ApiResponse, SendsTheEntityTagAndAnswersAMatchWith304) {
  // The tag "c1-7" goes out weak and quoted. The answer is marked no-cache and varies on
  // x-auth-token, so a cache must revalidate each time and keep answers apart per token.
  auto plain = ks::api_response(get("/api/products"), tagged("c1-7"));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "[1,2]");
  EXPECT_EQ(plain.header("ETag"), "W/\"c1-7\"");  // one tag for every content coding
  EXPECT_EQ(plain.header("Cache-Control"), "no-cache");
  EXPECT_EQ(plain.header("Vary"), "x-auth-token");
  // Each If-None-Match value is paired with the status it must give. A match is the quoted tag,
  // its weak form, a list holding it, or "*". No match is another tag, the bare unquoted tag, an
  // unterminated quote, or an empty header.
  struct Case {
    const char* if_none_match;
    int status;
  } cases[] = {{"\"c1-7\"", 304}, {"W/\"c1-7\"", 304}, {"\"x\", \"c1-7\"", 304}, {"*", 304},
               {"\"c1-8\"", 200}, {"c1-7", 200},       {"\"c1-7", 200},          {"", 200}};
  for (const auto& c : cases) {
    auto r = ks::api_response(get("/api/products", {{"if-none-match", c.if_none_match}}),
                              tagged("c1-7"));
    EXPECT_EQ(r.status, c.status) << c.if_none_match;
    EXPECT_EQ(r.header("ETag"), "W/\"c1-7\"");
    // A 304 keeps the ETag checked above but carries neither a body nor a Content-Type.
    if (c.status == 304) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.header("Content-Type"), "");
    }
  }
  // Only a read is answered "not modified".
  auto post = get("/api/products", {{"if-none-match", "\"c1-7\""}});
  // Only the method differs from the first matching case above, so the 200 here comes from the
  // method alone.
  post.method = "POST";
  EXPECT_EQ(ks::api_response(post, tagged("c1-7")).status, 200);
  // No tag, no caching headers.
  auto untagged = ks::api_response(get("/api/products"), tagged(""));
  // With an empty tag neither ETag nor Cache-Control is sent.
  EXPECT_EQ(untagged.header("ETag"), "");
  EXPECT_EQ(untagged.header("Cache-Control"), "");
}

TEST(ApiResponse, SendsRetryAfterWithAnError) {
  // The third field of ApiError goes out as Retry-After, here the text "120". The message is
  // wrapped as {"message":...}, and an error built from two fields, as below, sends no
  // Retry-After.
  auto r =
      ks::api_response(get("/api/auth/login"), ks::ApiError{429, "Too many sign-in attempts", 120});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.header("Retry-After"), "120");
  EXPECT_EQ(r.body, R"({"message":"Too many sign-in attempts"})");
  EXPECT_EQ(ks::api_response(get("/"), ks::ApiError{400, "x"}).header("Retry-After"), "");
}

// Decodes in one call into a 1 MiB buffer: `size` goes in as the buffer's room and comes back as
// the decoded length, which resize then keeps. Output larger than the buffer does not give
// SUCCESS.
std::string brotli_decoded(std::string_view data) {
  std::string out(1 << 20, '\0');
  std::size_t size = out.size();
  EXPECT_EQ(BrotliDecoderDecompress(data.size(), reinterpret_cast<const uint8_t*>(data.data()),
                                    &size, reinterpret_cast<uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(size);
  return out;
}

std::string gzip_decoded(std::string_view data) {
  z_stream z{};
  // Window bits 15 plus 16 make zlib expect a gzip header and trailer instead of a zlib wrapper.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  // next_in is a non-const pointer in z_stream, but inflate only reads through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // With all input and a 1 MiB output given at once, Z_FINISH asks for the whole stream in one
  // call. Z_STREAM_END shows the gzip trailer was reached, after which total_out is the decoded
  // length.
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// Each test gets its own database file in a temp directory with a random hex suffix. On it sit a
// Service at the minimum hash cost and routes whose page callback answers the non-API paths used
// below with HTML.
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ks::init_crypto());
    dir_ = std::filesystem::temp_directory_path() / ("korvante-routes-" + ks::random_hex(6));
    auto opened = ks::SqliteStore::open((dir_ / "k.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error();
    store_ = std::move(opened).value();
    settings_.hash_cost = ks::HashCost::kMin;
    service_ = std::make_unique<ks::Service>(*store_, settings_);
    routes_ = ks::make_routes(*service_, settings_, [](const ks::HttpRequest& req) {
      ks::HttpResponse r;
      r.headers.emplace_back("Content-Type", "text/html");
      // Only /policy brings its own Content-Security-Policy, so the tests can see that the page
      // policy is appended to it instead of replacing it.
      if (req.path == "/policy")
        r.headers.emplace_back("Content-Security-Policy", "script-src 'sha256-x'");
      // /big gives 20000 bytes, which is long enough to be compressed; every other page gives the
      // short "<p>small</p>".
      r.body = req.path == "/big" ? std::string(20000, 'k') : "<p>small</p>";
      return r;
    });
  }
  // Routes are built over the service and the service over the store, so each is dropped before
  // what it was built on. The directory is removed only after the database is closed.
  void TearDown() override {
    routes_ = {};
    service_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Takes the two steps a connection takes: early() may answer from the head alone, and otherwise
  // handle() runs and await_answer waits for its result.
  ks::HttpResponse answer(const ks::HttpRequest& req) {
    if (auto early = routes_.early(req)) return *early;
    return ks::await_answer(req, routes_.handle(req));
  }

  std::filesystem::path dir_;
  ks::Settings settings_;
  std::unique_ptr<ks::SqliteStore> store_;
  std::unique_ptr<ks::Service> service_;
  ks::HttpRoutes routes_;
};

TEST_F(RoutesTest, PagesCarryTheirSecurityHeadersAndKeepTheirOwnPolicy) {
  // This is the policy every page gets; a page with its own policy keeps it first, followed by ";
  // " and this text.
  const std::string page_policy = "frame-ancestors 'none'; object-src 'none'; base-uri 'none'";
  auto page = answer(get("/"));
  EXPECT_EQ(page.header("Content-Security-Policy"), page_policy);
  EXPECT_EQ(page.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(answer(get("/policy")).header("Content-Security-Policy"),
            "script-src 'sha256-x'; " + page_policy);
  // API answers get none of the page security headers.
  EXPECT_EQ(answer(get("/api/products")).header("Referrer-Policy"), "");
}

TEST_F(RoutesTest, EncodesLargeTextAnswersAsTheRequestAllows) {
  std::string big(20000, 'k');
  // Each Accept-Encoding value is paired with the coding it must pick. br is preferred whenever it
  // is allowed, also through "*", and q=0 rules a coding out. identity, both codings at q=0, or no
  // header leave the body unencoded.
  struct Case {
    const char* accept;
    const char* encoding;
  } cases[] = {{"gzip, deflate, br", "br"},
               {"gzip", "gzip"},
               {"br;q=0, gzip", "gzip"},
               {"*", "br"},
               {"identity", ""},
               {"br;q=0, gzip;q=0", ""},
               {"", ""}};
  for (int round = 0; round < 2; ++round) {  // the second round is served from the cache
    for (const auto& c : cases) {
      auto r = answer(get("/big", {{"accept-encoding", c.accept}}));
      EXPECT_EQ(r.header("Content-Encoding"), c.encoding) << c.accept;
      // Vary is sent for every case, including the unencoded ones, since each answer was chosen by
      // that header.
      EXPECT_EQ(r.header("Vary"), "Accept-Encoding") << c.accept;
      std::string body = std::string(c.encoding) == "br"     ? brotli_decoded(r.body)
                         : std::string(c.encoding) == "gzip" ? gzip_decoded(r.body)
                                                             : r.body.str();
      EXPECT_EQ(body, big) << c.accept;
    }
  }
  // The small page stays unencoded even though br is allowed, because it is shorter than the size
  // worth encoding.
  auto small = answer(get("/", {{"accept-encoding", "br"}}));
  EXPECT_EQ(small.header("Content-Encoding"), "");
  EXPECT_EQ(small.body, "<p>small</p>");
}

// A PATCH to a known API path gets a 405 with its Allow list, and a POST to an unknown API path
// gets a 404 with the cross-origin header. Plain GETs of a list, an item or a page are left to
// handle().
TEST_F(RoutesTest, AnswersFromTheHeadAloneWhatTheHeadDecides) {
  ks::HttpRequest patch = get("/api/products");
  patch.method = "PATCH";
  auto r = routes_.early(patch);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->header("Allow"), "GET, HEAD, POST, PUT, DELETE, OPTIONS");
  ks::HttpRequest unknown = get("/api/no-such-thing");
  unknown.method = "POST";
  r = routes_.early(unknown);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*");
  for (const char* target : {"/api/products", "/api/products/abc", "/index.html"}) {
    EXPECT_FALSE(routes_.early(get(target))) << target;
  }
}

// A kept list goes out as the very bytes the cache keeps, and so does its compressed form; a
// 304 and a HEAD carry none of them.
TEST_F(RoutesTest, SendsKeptListsFromTheKeptBytes) {
  // Registers a company and its user through the routes; the token from the 201 answer signs the
  // list requests below.
  ks::HttpRequest signup = get("/api/auth/register");
  signup.method = "POST";
  signup.body = R"({"companyName":"Kept","companySlug":"kept","companyEmail":"c@example.com",)"
                R"("username":"k",)"
                R"("email":"k@example.com","password":"Kept-list-42"})";
  auto made = answer(signup);
  ASSERT_EQ(made.status, 201) << made.body;
  std::string token = nlohmann::json::parse(made.body.view())["token"];
  auto who = service_->authenticate(token);
  ASSERT_TRUE(who);
  // Forty products make the list longer than kMinEncodedBytes, which is checked below so that a
  // compressed form exists.
  for (int i = 0; i < 40; ++i) {
    ks::ProductFields p{"Mug " + std::to_string(i), "SKU-" + std::to_string(i), "Cups", "", 5, 100};
    ASSERT_TRUE(store_->create_product(*who.value().user.company_id, p, std::nullopt));
  }
  auto list = [&](std::vector<std::pair<std::string, std::string>> more) {
    more.emplace_back("x-auth-token", token);
    return answer(get("/api/products", std::move(more)));
  };
  auto first = list({}), again = list({});
  ASSERT_EQ(first.status, 200);
  // A shared body refers to kept bytes; the second request returning the same pointer shows the
  // list was neither rebuilt nor copied.
  ASSERT_TRUE(first.body.shared());
  EXPECT_EQ(again.body.shared(), first.body.shared());
  EXPECT_GT(first.body.size(), ks::kMinEncodedBytes);
  // The brotli form is likewise kept once and shared, and it decodes to exactly the plain list.
  auto br = list({{"accept-encoding", "br"}}), br_again = list({{"accept-encoding", "br"}});
  EXPECT_EQ(br.header("Content-Encoding"), "br");
  ASSERT_TRUE(br.body.shared());
  EXPECT_EQ(br_again.body.shared(), br.body.shared());
  EXPECT_EQ(brotli_decoded(br.body), first.body.view());

  std::string etag(first.header("ETag"));
  // The tag is sent back exactly as received, weak prefix included, and it still matches.
  auto unchanged = list({{"if-none-match", etag}});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_TRUE(unchanged.body.empty());
  // A 304 holds no reference to the kept bytes.
  EXPECT_FALSE(unchanged.body.shared());
  ks::HttpRequest head = get("/api/products", {{"x-auth-token", token}});
  head.method = "HEAD";
  auto headed = answer(head);
  // After finish_response, the HEAD answer has lost its body but still gives the full list's
  // length.
  ks::finish_response(head, true, headed);
  EXPECT_TRUE(headed.body.empty());
  EXPECT_EQ(headed.header("Content-Length"), std::to_string(first.body.size()));
}

// The front answers a kept list from memory, but never after its session has ended or its
// company's version has moved on.
TEST_F(RoutesTest, AnswersKeptListsFromMemoryOnlyWhileSessionAndVersionStand) {
  ks::HttpRequest signup = get("/api/auth/register");
  signup.method = "POST";
  signup.body = R"({"companyName":"Mem","companySlug":"mem","companyEmail":"c@example.com",)"
                R"("username":"m","email":"m@example.com","password":"Kept-list-42"})";
  auto made = answer(signup);
  ASSERT_EQ(made.status, 201) << made.body;
  std::string token = nlohmann::json::parse(made.body.view())["token"];
  auto who = service_->authenticate(token).value();
  // This first product is kept, so the sale below can name it.
  auto p =
      store_->create_product(*who.user.company_id, {"Mug", "M", "Cups", "", 5, 100}, std::nullopt);
  ASSERT_TRUE(p.ok());
  for (int i = 0; i < 20; ++i) {  // a list long enough to be compressed
    ASSERT_TRUE(store_->create_product(*who.user.company_id, {"Cup", "C", "Cups", "", 5, 100},
                                       std::nullopt));
  }
  ks::HttpRequest list = get("/api/products", {{"x-auth-token", token}});
  EXPECT_FALSE(routes_.early(list)) << "nothing kept yet";
  // Calling handle() directly, bypassing early(), is what keeps the list for the early() calls
  // that follow.
  auto routed = routes_.handle(list);
  ASSERT_EQ(routed.status, 200);
  auto early = routes_.early(list);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 200);
  EXPECT_EQ(early->header("ETag"), routed.header("ETag"));
  // The early answer repeats the routed answer's tag and shares its very bytes.
  EXPECT_EQ(early->body.shared(), routed.body.shared());
  EXPECT_EQ(early->header("Access-Control-Allow-Origin"), "*");
  ks::HttpRequest revalidate = list;
  revalidate.headers.emplace_back("if-none-match", std::string(routed.header("ETag")));
  EXPECT_EQ(routes_.early(revalidate)->status, 304);
  ks::HttpRequest gzip = list;
  gzip.headers.emplace_back("accept-encoding", "gzip");
  EXPECT_FALSE(routes_.early(gzip)) << "a form not compressed yet is compressed by a worker";

  // A sale of one unit changes the company's data. After it, early() either declines or answers
  // with a new tag, and a routed answer has a new tag too.
  ks::HttpRequest sell = get("/api/sales/batch", {{"x-auth-token", token}});
  sell.method = "POST";
  sell.body = R"({"items":[{"productId":")" + p.value().id +
              R"(","quantitySold":1}],"customerName":"","notes":"","amountPaid":1})";
  ASSERT_EQ(answer(sell).status, 201);
  auto after_sale = routes_.early(list);
  if (after_sale) {
    EXPECT_NE(after_sale->header("ETag"), routed.header("ETag"));
  }
  EXPECT_NE(answer(list).header("ETag"), routed.header("ETag"));

  // Deleting sessions expired before the largest int64 time removes every session, this one
  // included.
  ASSERT_TRUE(store_->delete_expired_sessions(std::numeric_limits<std::int64_t>::max()).ok());
  EXPECT_FALSE(routes_.early(list)) << "the session has ended";
  EXPECT_EQ(answer(list).status, 401);
}

// A body of 100000 '[' is refused with a 400 and its message, without being read as JSON to the
// end.
TEST_F(RoutesTest, RefusesDeeplyNestedBodies) {
  ks::HttpRequest login = get("/api/auth/login");
  login.method = "POST";
  login.body = std::string(100000, '[');
  auto r = answer(login);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"message":"The request body is nested too deeply"})");
}

}  // namespace
