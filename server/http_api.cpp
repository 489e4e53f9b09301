// Routes of the REST service.
#include "server/http_api.h"

#include <memory>
#include <set>

#include "server/encoded_cache.h"
#include "server/http_encoding.h"
#include "server/http_text.h"
#include "server/http_wire.h"
#include "server/json_body.h"
#include "server/log.h"
#include "server/multipart.h"

namespace korvante::server {
namespace {

using nlohmann::json;

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kAllowedMethods = "GET, HEAD, POST, PUT, DELETE, OPTIONS";
// What a page may read of an answer besides the plain headers: a list's entity tag, and of a
// changes answer the tag its changes start from.
constexpr const char* kExposedHeaders = "ETag, Delta-Base, IM";
// Directives every page at / gets, added to any policy the page already has.
constexpr const char* kPagePolicy = "frame-ancestors 'none'; object-src 'none'; base-uri 'none'";

HttpResponse json_response(int status, Body text) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", kJsonType);
  r.body = std::move(text);
  return r;
}

HttpResponse error_response(const ApiError& e) {
  HttpResponse r = json_message(e.status, e.message);
  if (e.retry_after_seconds > 0) {
    r.headers.emplace_back("Retry-After", std::to_string(e.retry_after_seconds));
  }
  return r;
}

// Whether an If-None-Match value names `etag` (weak comparison, as for GET).
bool etag_matches(std::string_view if_none_match, std::string_view etag) {
  for (auto tag : entity_tags(if_none_match)) {
    if (tag == "*" || tag == etag) return true;
  }
  return false;
}

// Whether the request's A-IM field names the instance manipulation `name`.
bool wants_manipulation(const HttpRequest& req, std::string_view name) {
  std::string_view rest = req.header("a-im");
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = trim_space(rest.substr(0, comma).substr(0, rest.find(';')));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (ascii_iequals(item, name)) return true;
  }
  return false;
}

// What a list request says of the list its caller holds.
ListAsk list_ask(const HttpRequest& req) {
  return ListAsk{req.header("if-none-match"), wants_manipulation(req, kListChanges)};
}

void add_vary(HttpResponse& r, std::string_view field) {
  std::string vary(r.header("Vary"));
  if (vary.find(field) != std::string::npos) return;
  r.set_header("Vary", vary.empty() ? std::string(field) : vary + ", " + std::string(field));
}

bool is_api(std::string_view path) {
  return path == "/api" || path.rfind("/api/", 0) == 0;
}

bool known_method(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "POST" || m == "PUT" || m == "DELETE" || m == "OPTIONS";
}

shell::Result<json, ApiError> json_object(const HttpRequest& req) {
  if (req.body.empty()) return ApiError{400, "The request body must be a JSON object"};
  JsonBody parsed = parse_json_body(req.body);
  if (parsed.error == JsonBodyError::kTooDeep) {
    return ApiError{400, "The request body is nested too deeply"};
  }
  if (parsed.error != JsonBodyError::kNone) {
    return ApiError{400, "The request body is not valid JSON"};
  }
  if (!parsed.value.is_object()) return ApiError{400, "The request body must be a JSON object"};
  return std::move(parsed.value);
}

shell::Result<ProductForm, ApiError> product_form(const HttpRequest& req) {
  auto boundary = multipart_boundary(req.header("content-type"));
  if (!boundary) return ApiError{400, "Send the product as multipart form data"};
  auto parts = parse_multipart(req.body, *boundary);
  if (!parts) return ApiError{400, "The product form is malformed: " + parts.error()};
  ProductForm form;
  for (auto& part : parts.value()) {
    if (part.name == "image") {
      // A file chooser left empty may still send an empty part: that is no new image.
      if (!part.content.empty() && !form.image) form.image = std::move(part.content);
      continue;
    }
    form.text.emplace(std::move(part.name), std::move(part.content));
  }
  return form;
}

// Compresses `r` for `req` when the request allows it and the answer is text of some size.
// `cache_key`, when not empty, names the unencoded body for the cache. Without `may_compress`
// only a form in the cache is taken: false when the answer would need compressing.
bool encode_answer(const HttpRequest& req, HttpResponse& r, const std::string& cache_key,
                   EncodedCache& cache, bool may_compress = true) {
  if ((r.status != 200 && r.status != 226) || !compressible_type(r.header("Content-Type")) ||
      r.body.size() < kMinEncodedBytes || !r.header("Content-Encoding").empty()) {
    return true;
  }
  Encoding enc = choose_encoding(req.header("accept-encoding"));
  if (enc == Encoding::kIdentity || (!may_compress && cache_key.empty())) {
    add_vary(r, "Accept-Encoding");
    return enc == Encoding::kIdentity;
  }
  std::string key;
  if (!cache_key.empty()) {
    key = std::string(encoding_name(enc)) + "|" + std::to_string(r.body.size()) + "|" + cache_key;
    if (auto hit = cache.find(key)) {
      add_vary(r, "Accept-Encoding");
      r.body = std::move(hit);
      r.set_header("Content-Encoding", std::string(encoding_name(enc)));
      return true;
    }
  }
  if (!may_compress) return false;
  add_vary(r, "Accept-Encoding");
  auto encoded = encode(r.body, enc);
  if (!encoded) return true;
  auto kept = std::make_shared<const std::string>(std::move(*encoded));
  r.body = kept;
  r.set_header("Content-Encoding", std::string(encoding_name(enc)));
  if (!key.empty()) cache.put(key, std::move(kept));
  return true;
}

// Memory for encoded answers, besides the list cache's own bound.
constexpr std::size_t kEncodedCacheBytes = 64u * 1024 * 1024;

struct Context {
  Service* service;
  std::vector<std::string> origins;
  FrontEndHandler front_end;
  EncodedCache cache{kEncodedCacheBytes};
};

// The encoded cache's key of an entity-tagged answer: whose and what it is.
std::string encoded_key(const User& u, const HttpRequest& req, const std::string& etag) {
  return u.company_id.value_or("-") + "|" + u.id + "|" + req.path + "|" + etag;
}

// A kept list answered from memory on the connection's own thread (see Service::kept_list),
// as the route would answer it; nothing when the route must run.
std::optional<HttpResponse> kept_list_answer(Context& ctx, const HttpRequest& req,
                                             const std::string& path) {
  std::string_view kind = path == "/api/products" ? "products"
                          : path == "/api/sales"  ? "sales"
                                                  : "";
  if (kind.empty() || (req.method != "GET" && req.method != "HEAD")) return std::nullopt;
  // A request with a body is read whole first, as the routes read every request.
  if (!req.header("content-length").empty() || !req.header("transfer-encoding").empty()) {
    return std::nullopt;
  }
  auto kept = ctx.service->kept_list(std::string(req.header("x-auth-token")), kind);
  if (!kept) return std::nullopt;
  // A caller that holds an earlier version and takes changes is told them by the route.
  auto held = req.header("if-none-match");
  if (wants_manipulation(req, kListChanges) && !held.empty() &&
      !etag_matches(held, kept->reply.etag)) {
    return std::nullopt;
  }
  std::string etag = kept->reply.etag;
  HttpResponse r = api_response(req, std::move(kept->reply));
  if (r.status == 304) return r;  // no body to encode
  std::string key = encoded_key(*kept->user, req, etag);
  if (!encode_answer(req, r, key, ctx.cache, /*may_compress=*/false)) return std::nullopt;
  return r;
}

// What a route answers, and the cache key of its body when that is sent again unchanged.
struct Answer {
  HttpResponse response;
  std::string cache_key;
};

using RouteFn = std::function<Answer(const HttpRequest&, const std::string& arg)>;

struct Route {
  std::string method;  // GET routes answer HEAD too
  std::string prefix;  // the path, or with `segment` the part before it
  bool segment;        // one more non-empty path segment follows, passed as `arg`
  RouteFn run;
};

struct RouteTable {
  std::vector<Route> routes;
  // The paths of the routes without a segment. Such a path is those routes' alone: a route with
  // a segment never takes it, so that "/api/sales/batch" is no sale named "batch".
  std::set<std::string, std::less<>> fixed;
};

const Route* find_route(const RouteTable& table, std::string_view method, const std::string& path,
                        std::string& arg) {
  std::string_view m = method == "HEAD" ? std::string_view("GET") : method;
  const bool fixed = table.fixed.contains(path);
  for (const auto& r : table.routes) {
    if (r.method != m) continue;
    if (!r.segment) {
      if (path == r.prefix) return &r;
      continue;
    }
    if (!fixed && path.size() > r.prefix.size() &&
        path.compare(0, r.prefix.size(), r.prefix) == 0 &&
        path.find('/', r.prefix.size()) == std::string::npos) {
      arg = path.substr(r.prefix.size());
      return &r;
    }
  }
  return nullptr;
}

// Headers every answer gets: nosniff, and CORS for the API. The pages may read a list's entity
// tag, so that they can tell an unchanged list without reading it again.
// A refusal made before the request was read (or its path known) carries CORS whatever its
// path, so that a page can read why it was refused; when not even the origin was read, it is
// the one listed origin, if only one is.
void decorate(const Context& ctx, const HttpRequest& req, HttpResponse& r, bool refusal = false) {
  r.set_header("X-Content-Type-Options", "nosniff");
  if (!refusal && !is_api(req.path)) return;
  if (ctx.origins.empty()) {
    r.set_header("Access-Control-Allow-Origin", "*");
    r.set_header("Access-Control-Expose-Headers", kExposedHeaders);
    return;
  }
  std::string_view origin = req.header("origin");
  if (origin.empty() && refusal && ctx.origins.size() == 1) origin = ctx.origins.front();
  for (const auto& allowed : ctx.origins) {
    if (origin == allowed) {
      r.set_header("Access-Control-Allow-Origin", allowed);
      r.set_header("Access-Control-Expose-Headers", kExposedHeaders);
    }
  }
  add_vary(r, "Origin");
}

// The methods that `path` has routes for ("GET, HEAD, ..., OPTIONS"), or "" when it has none.
std::string allowed_methods(const RouteTable& routes, const std::string& path) {
  std::string out;
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    std::string arg;
    if (!find_route(routes, method, path, arg)) continue;
    out += method;
    out += std::string_view(method) == "GET" ? ", HEAD, " : ", ";
  }
  return out.empty() ? out : out + "OPTIONS";
}

RouteTable build_routes(Context& ctx) {
  Service* s = ctx.service;
  using Who = const Principal&;
  using Req = const HttpRequest&;
  using Arg = const std::string&;
  // A plain answer from a service result.
  auto plain = [](auto fn) -> RouteFn {
    return [fn](Req req, Arg arg) { return Answer{api_response(req, fn(req, arg)), {}}; };
  };
  // Routes that need a session: the token is checked before the body is looked at.
  auto with_session = [s](auto fn) -> RouteFn {
    return [s, fn](Req req, Arg arg) -> Answer {
      auto who = s->authenticate(std::string(req.header("x-auth-token")));
      if (!who) return Answer{error_response(who.error()), {}};
      ApiResult result = fn(req, arg, who.value());
      std::string key;
      // Changes are sent to one caller once: not worth keeping encoded.
      if (result && !result.value().etag.empty() && result.value().changes_since.empty()) {
        key = encoded_key(who.value().user, req, result.value().etag);
      }
      return Answer{api_response(req, std::move(result)), std::move(key)};
    };
  };
  auto with_json = [](auto fn) {
    return [fn](Req req, auto&&... rest) -> ApiResult {
      auto body = json_object(req);
      if (!body) return body.error();
      return fn(body.value(), req, rest...);
    };
  };
  auto with_form = [](auto fn) {
    return [fn](Req req, auto&&... rest) -> ApiResult {
      auto form = product_form(req);
      if (!form) return form.error();
      return fn(form.value(), req, rest...);
    };
  };

  RouteTable routes;
  auto add = [&routes](std::string method, std::string path, RouteFn fn) {
    bool segment = !path.empty() && path.back() == '*';
    if (segment) {
      path.pop_back();
    } else {
      routes.fixed.insert(path);
    }
    routes.routes.push_back(Route{std::move(method), std::move(path), segment, std::move(fn)});
  };

  add("POST", "/api/auth/login", plain(with_json([s](const json& b, Req req, Arg) {
        return s->login(b, req.client_address, req.client_gone);
      })));
  add("POST", "/api/auth/register", plain(with_json([s](const json& b, Req req, Arg) {
        return s->register_company(b, req.client_address, req.client_gone);
      })));
  add("POST", "/api/auth/logout",
      plain([s](Req req, Arg) { return s->logout(std::string(req.header("x-auth-token"))); }));
  add("GET", "/api/auth/me", with_session([s](Req, Arg, Who who) { return s->me(who); }));

  add("GET", "/api/products",
      with_session([s](Req req, Arg, Who who) { return s->list_products(who, list_ask(req)); }));
  add("GET", "/api/products/*",
      with_session([s](Req, Arg id, Who who) { return s->get_product(who, id); }));
  add("POST", "/api/products", with_session(with_form([s](const ProductForm& f, Req, Arg, Who who) {
        return s->create_product(who, f);
      })));
  add("PUT", "/api/products/*",
      with_session(with_form([s](const ProductForm& f, Req, Arg id, Who who) {
        return s->update_product(who, id, f);
      })));
  add("DELETE", "/api/products/*",
      with_session([s](Req, Arg id, Who who) { return s->delete_product(who, id); }));
  add("GET", "/api/images/*", [s](Req, Arg id) -> Answer {
    bool well_formed =
        id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!well_formed) return Answer{error_response(ApiError{404, "Not found"}), {}};
    auto img = s->image(id);
    if (!img) return Answer{error_response(img.error()), {}};
    HttpResponse r;
    std::shared_ptr<const ImageData> image = std::move(img).value();
    r.headers.emplace_back("Content-Type", image->content_type);
    r.headers.emplace_back("Cache-Control", "public, max-age=31536000, immutable");
    r.body = std::shared_ptr<const std::string>(image, &image->bytes);
    return Answer{std::move(r), {}};
  });

  add("GET", "/api/sales",
      with_session([s](Req req, Arg, Who who) { return s->list_sales(who, list_ask(req)); }));
  // A sale waits for the store's flush without holding a worker.
  add("POST", "/api/sales/batch", [s](Req req, Arg) -> Answer {
    auto who = s->authenticate(std::string(req.header("x-auth-token")));
    if (!who) return Answer{error_response(who.error()), {}};
    auto body = json_object(req);
    if (!body) return Answer{error_response(body.error()), {}};
    Answer a;
    auto key_field = req.find_header("idempotency-key");
    a.response.later = [s, who = std::move(who).value(), body = std::move(body).value(),
                        key = key_field ? std::optional<std::string>(*key_field) : std::nullopt,
                        raw = req.body](std::function<void(HttpResponse::Maker)> answer) {
      s->sell_then(who, body, key, raw, [answer](std::function<ApiResult()> made) {
        answer([made](const HttpRequest& r) { return api_response(r, made()); });
      });
    };
    return a;
  });
  add("DELETE", "/api/sales/*",
      with_session([s](Req, Arg id, Who who) { return s->delete_sale(who, id); }));

  add("GET", "/api/admin/companies",
      with_session([s](Req, Arg, Who who) { return s->admin_companies(who); }));
  add("GET", "/api/admin/stats",
      with_session([s](Req, Arg, Who who) { return s->admin_stats(who); }));
  add("POST", "/api/admin/companies", with_session(with_json([s](const json& b, Req, Arg, Who who) {
        return s->admin_create_company(who, b);
      })));
  add("PUT", "/api/admin/companies/*",
      with_session(with_json([s](const json& b, Req, Arg id, Who who) {
        return s->admin_update_company(who, id, b);
      })));
  add("DELETE", "/api/admin/companies/*",
      with_session([s](Req, Arg id, Who who) { return s->admin_delete_company(who, id); }));
  return routes;
}

// The front-end's answer with the headers every page gets.
HttpResponse page_response(const Context& ctx, const HttpRequest& req) {
  HttpResponse r = ctx.front_end(req);
  std::string policy(r.header("Content-Security-Policy"));
  if (policy.find("frame-ancestors") == std::string::npos) {
    policy = policy.empty() ? kPagePolicy : policy + "; " + kPagePolicy;
  }
  r.set_header("Content-Security-Policy", policy);
  r.set_header("Referrer-Policy", "no-referrer");
  return r;
}

}  // namespace

HttpResponse api_response(const HttpRequest& request, ApiResult result) {
  if (!result) return error_response(result.error());
  Reply& reply = result.value();
  bool safe = request.method == "GET" || request.method == "HEAD";
  if (!reply.etag.empty() && safe &&
      (reply.unchanged ||
       (reply.status == 200 && etag_matches(request.header("if-none-match"), reply.etag)))) {
    HttpResponse r;
    r.status = 304;
    r.headers.reserve(8);  // with what decorate adds
    r.headers.emplace_back("ETag", "W/\"" + reply.etag + "\"");
    r.headers.emplace_back("Cache-Control", "no-cache");
    add_vary(r, "x-auth-token");
    return r;
  }
  HttpResponse r =
      reply.text.empty()
          ? json_response(reply.status,
                          reply.body.dump(-1, ' ', false, json::error_handler_t::replace))
          : json_response(reply.status, std::move(reply.text));
  if (!reply.etag.empty()) {
    // Weak: the identity, gzip and br forms of a list are the same list, not the same bytes.
    r.headers.emplace_back("ETag", "W/\"" + reply.etag + "\"");
    add_vary(r, "x-auth-token");
    if (!reply.changes_since.empty()) {
      // Changes against what one caller holds: no cache may keep them for the list itself.
      r.headers.emplace_back("Cache-Control", "no-store");
      r.headers.emplace_back("IM", kListChanges);
      r.headers.emplace_back("Delta-Base", "W/\"" + reply.changes_since + "\"");
      add_vary(r, "A-IM");
    } else {
      r.headers.emplace_back("Cache-Control", "no-cache");
    }
  }
  return r;
}

HttpRoutes make_routes(Service& service, const Settings& settings, FrontEndHandler front_end) {
  auto ctx = std::make_shared<Context>();
  ctx->service = &service;
  ctx->origins = settings.allowed_origins;
  ctx->front_end = std::move(front_end);
  auto routes = std::make_shared<const RouteTable>(build_routes(*ctx));

  HttpRoutes out;
  out.early = [ctx, routes](const HttpRequest& req) -> std::optional<HttpResponse> {
    std::optional<HttpResponse> r;
    std::string path = decoded_path(req.path);
    std::string arg;
    if (!known_method(req.method)) {
      r = json_message(405, "Method not allowed");
      r->set_header("Allow", kAllowedMethods);
    } else if (req.method == "OPTIONS") {
      r.emplace();
      r->status = 204;
      if (is_api(path)) {
        r->headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
        r->headers.emplace_back("Access-Control-Allow-Headers",
                                "x-auth-token, Content-Type, Idempotency-Key, If-None-Match, A-IM");
        r->headers.emplace_back("Access-Control-Max-Age", "600");
      } else {
        r->headers.emplace_back("Allow", "GET, HEAD, OPTIONS");
      }
    } else if (is_api(path)) {
      if (!find_route(*routes, req.method, path, arg)) {
        std::string allow = allowed_methods(*routes, path);
        r = allow.empty() ? json_message(404, "Not found")
                          : json_message(405, "Method not allowed");
        if (!allow.empty()) r->set_header("Allow", std::move(allow));
      } else {
        try {
          r = kept_list_answer(*ctx, req, path);
        } catch (const std::exception&) {
          r.reset();  // the route answers it
        }
      }
    } else if (req.method != "GET" && req.method != "HEAD") {
      // Every other path is a page (an unknown one answers the index page).
      r = json_message(405, "Method not allowed");
      r->set_header("Allow", "GET, HEAD, OPTIONS");
    }
    if (r) decorate(*ctx, req, *r);
    return r;
  };
  out.refused = [ctx](const HttpRequest& req, HttpResponse& r) {
    decorate(*ctx, req, r, /*refusal=*/true);
  };
  out.handle = [ctx, routes](const HttpRequest& req) -> HttpResponse {
    Answer a;
    try {
      std::string path = decoded_path(req.path);
      std::string arg;
      if (!is_api(path) && ctx->front_end && (req.method == "GET" || req.method == "HEAD")) {
        a.response = page_response(*ctx, req);
        if (a.response.status == 200) a.cache_key = "page|" + req.target;
      } else if (const Route* route = find_route(*routes, req.method, path, arg)) {
        a = route->run(req, arg);
        if (a.response.later) {
          // Encoded and decorated as every answer once it is made.
          HttpResponse out;
          out.later = [ctx, later = std::move(a.response.later)](auto answer) {
            later([ctx, answer](HttpResponse::Maker make) {
              answer([ctx, make](const HttpRequest& r) {
                HttpResponse made;
                try {
                  made = make(r);
                  encode_answer(r, made, "", ctx->cache);
                } catch (const std::exception& e) {
                  log_line(LogLevel::kError, r.method + " " + r.path + " failed: " + e.what());
                  made = json_message(500, "Internal server error");
                }
                decorate(*ctx, r, made);
                return made;
              });
            });
          };
          return out;
        }
      } else {
        a.response = json_message(404, "Not found");
      }
      encode_answer(req, a.response, a.cache_key, ctx->cache);
    } catch (const std::exception& e) {
      log_line(LogLevel::kError, req.method + " " + req.path + " failed: " + e.what());
      a.response = json_message(500, "Internal server error");
    }
    decorate(*ctx, req, a.response);
    return std::move(a.response);
  };
  return out;
}

}  // namespace korvante::server
