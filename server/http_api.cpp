// Routes of the REST service.
#include "server/http_api.h"

#include <chrono>
#include <memory>

#include "server/log.h"

namespace korvante::server {
namespace {

using nlohmann::json;

constexpr const char* kJsonType = "application/json; charset=utf-8";

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  // Replacement of ill-formed UTF-8 keeps a stored byte string from failing the answer.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), kJsonType);
}

void send_error(httplib::Response& res, const ApiError& e) {
  if (e.retry_after_seconds > 0)
    res.set_header("Retry-After", std::to_string(e.retry_after_seconds));
  send_json(res, e.status, json{{"message", e.message}});
}

// Whether an If-None-Match value names the entity tag `etag` (given without quotes).
bool names_etag(const std::string& header, const std::string& etag) {
  std::size_t at = 0;
  while (at < header.size()) {
    std::size_t end = header.find(',', at);
    if (end == std::string::npos) end = header.size();
    std::string item = header.substr(at, end - at);
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (item.rfind("W/", 0) == 0) item.erase(0, 2);
    if (item == "*" || item == '"' + etag + '"') return true;
    at = end + 1;
  }
  return false;
}

void send(httplib::Response& res, ApiResult r, const httplib::Request* req = nullptr) {
  if (r && !r.value().etag.empty()) {
    res.set_header("ETag", '"' + r.value().etag + '"');
    res.set_header("Cache-Control", "no-cache");
    res.set_header("Vary", "x-auth-token");
    if (req != nullptr && names_etag(req->get_header_value("If-None-Match"), r.value().etag)) {
      res.status = 304;
      return;
    }
  }
  if (r && !r.value().text.empty()) {
    res.status = r.value().status;
    res.set_content(std::move(r.value().text), kJsonType);  // moved: list answers are large
  } else if (r) {
    send_json(res, r.value().status, r.value().body);
  } else {
    send_error(res, r.error());
  }
}

shell::Result<json, ApiError> json_object(const httplib::Request& req) {
  if (req.body.empty()) return ApiError{400, "The request body must be a JSON object"};
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) return ApiError{400, "The request body is not valid JSON"};
  if (!body.is_object()) return ApiError{400, "The request body must be a JSON object"};
  return body;
}

shell::Result<ProductForm, ApiError> product_form(const httplib::Request& req) {
  if (!req.is_multipart_form_data()) {
    return ApiError{400, "Send the product as multipart form data"};
  }
  ProductForm form;
  for (const auto& [name, part] : req.files) {
    if (name == "image") {
      // A file chooser left empty may still send an empty part: that is no new image.
      if (!part.content.empty() && !form.image) form.image = part.content;
      continue;
    }
    form.text.emplace(name, part.content);
  }
  return form;
}

const char* default_message(int status) {
  switch (status) {
    case 400:
      return "Bad request";
    case 401:
      return "Not signed in: please sign in";
    case 403:
      return "Forbidden";
    case 404:
      return "Not found";
    case 405:
      return "Method not allowed";
    case 413:
      return "The request is too large";
    case 414:
      return "The request address is too long";
    case 415:
      return "Unsupported content type";
    case 431:
      return "The request headers are too large";
    default:
      return status >= 500 ? "Internal server error" : "Request failed";
  }
}

bool is_api(const std::string& path) {
  return path == "/api" || path.rfind("/api/", 0) == 0;
}

thread_local std::chrono::steady_clock::time_point t_request_start{};

}  // namespace

void install_routes(httplib::Server& svr, Service& service, const Settings& settings,
                    FrontEndHandler front_end) {
  auto origins = std::make_shared<std::vector<std::string>>(settings.allowed_origins);

  svr.set_pre_routing_handler([origins](const httplib::Request& req, httplib::Response& res) {
    t_request_start = std::chrono::steady_clock::now();
    res.set_header("X-Content-Type-Options", "nosniff");
    if (!is_api(req.path)) return httplib::Server::HandlerResponse::Unhandled;
    if (origins->empty()) {
      res.set_header("Access-Control-Allow-Origin", "*");
    } else {
      std::string origin = req.get_header_value("Origin");
      for (const auto& allowed : *origins) {
        if (origin == allowed) res.set_header("Access-Control-Allow-Origin", origin);
      }
      res.set_header("Vary", "Origin");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  svr.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) {
          send_json(res, res.status, json{{"message", default_message(res.status)}});
        }
        return httplib::Server::HandlerResponse::Handled;
      }));

  svr.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        log_line(LogLevel::kError, req.method + " " + req.path + " failed: " + what);
        send_json(res, 500, json{{"message", "Internal server error"}});
      });

  svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    if (!log_enabled(LogLevel::kInfo)) return;
    long long ms = 0;
    if (t_request_start != std::chrono::steady_clock::time_point{}) {
      ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t_request_start)
               .count();
    }
    t_request_start = {};
    // The path only: a query string could carry anything.
    log_line(LogLevel::kInfo, req.method + " " + req.path + " " + std::to_string(res.status) + " " +
                                  std::to_string(ms) + "ms");
  });

  svr.Options(R"(/api(/.*)?)", [](const httplib::Request&, httplib::Response& res) {
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "x-auth-token, Content-Type");
    res.set_header("Access-Control-Max-Age", "600");
  });

  Service* s = &service;
  // Handlers that need a session: the token is checked before the body is looked at.
  auto with_session = [s](auto body) {
    return [s, body](const httplib::Request& req, httplib::Response& res) {
      auto who = s->authenticate(req.get_header_value("x-auth-token"));
      if (!who) return send_error(res, who.error());
      send(res, body(req, who.value()), &req);
    };
  };
  auto with_json = [](auto body) {
    return [body](const httplib::Request& req, auto&&... rest) -> ApiResult {
      auto parsed = json_object(req);
      if (!parsed) return parsed.error();
      return body(parsed.value(), rest...);
    };
  };
  auto with_form = [](auto body) {
    return [body](const httplib::Request& req, auto&&... rest) -> ApiResult {
      auto form = product_form(req);
      if (!form) return form.error();
      return body(form.value(), rest...);
    };
  };
  using Req = const httplib::Request&;
  using Who = const Principal&;

  svr.Post("/api/auth/login", [s, with_json](Req req, httplib::Response& res) {
    send(res, with_json([s, &req](const json& b) { return s->login(b, req.remote_addr); })(req));
  });
  svr.Post("/api/auth/register", [s, with_json](Req req, httplib::Response& res) {
    send(res, with_json([s](const json& b) { return s->register_company(b); })(req));
  });
  svr.Get("/api/auth/me", with_session([s](Req, Who who) { return s->me(who); }));

  svr.Get("/api/products", with_session([s](Req, Who who) { return s->list_products(who); }));
  svr.Get(R"(/api/products/([^/]+))",
          with_session([s](Req req, Who who) { return s->get_product(who, req.matches[1]); }));
  svr.Post("/api/products", with_session(with_form([s](const ProductForm& f, Who who) {
             return s->create_product(who, f);
           })));
  svr.Put(R"(/api/products/([^/]+))", with_session([s, with_form](Req req, Who who) {
            return with_form([&](const ProductForm& f) {
              return s->update_product(who, req.matches[1], f);
            })(req);
          }));
  svr.Delete(R"(/api/products/([^/]+))", with_session([s](Req req, Who who) {
               return s->delete_product(who, req.matches[1]);
             }));
  svr.Get(R"(/api/images/([0-9a-f]{32}))", [s](Req req, httplib::Response& res) {
    auto img = s->image(req.matches[1]);
    if (!img) return send_error(res, img.error());
    res.set_header("Cache-Control", "public, max-age=31536000, immutable");
    res.set_content(img.value().bytes, img.value().content_type.c_str());
  });

  svr.Get("/api/sales", with_session([s](Req, Who who) { return s->list_sales(who); }));
  svr.Post("/api/sales/batch",
           with_session(with_json([s](const json& b, Who who) { return s->sell(who, b); })));
  svr.Delete(R"(/api/sales/([^/]+))",
             with_session([s](Req req, Who who) { return s->delete_sale(who, req.matches[1]); }));

  svr.Get("/api/admin/companies",
          with_session([s](Req, Who who) { return s->admin_companies(who); }));
  svr.Get("/api/admin/stats", with_session([s](Req, Who who) { return s->admin_stats(who); }));
  svr.Post("/api/admin/companies", with_session(with_json([s](const json& b, Who who) {
             return s->admin_create_company(who, b);
           })));
  svr.Put(R"(/api/admin/companies/([^/]+))", with_session([s, with_json](Req req, Who who) {
            return with_json([&](const json& b) {
              return s->admin_update_company(who, req.matches[1], b);
            })(req);
          }));
  svr.Delete(R"(/api/admin/companies/([^/]+))", with_session([s](Req req, Who who) {
               return s->admin_delete_company(who, req.matches[1]);
             }));

  // Everything else: unknown addresses under /api answer JSON; the rest is the front-end.
  auto fallback = [front_end](Req req, httplib::Response& res) {
    if (is_api(req.path) || !front_end) {
      return send_error(res, ApiError{404, "Not found"});
    }
    front_end(req, res);
  };
  svr.Get(".*", fallback);
  auto not_found = [](Req, httplib::Response& res) { send_error(res, ApiError{404, "Not found"}); };
  svr.Post(".*", not_found);
  svr.Put(".*", not_found);
  svr.Delete(".*", not_found);
}

}  // namespace korvante::server
