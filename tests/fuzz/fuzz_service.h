// What the service's fuzz targets share: one service on a fresh SQLite database in a temporary
// folder with a registered company and its session token, routed as the server routes it, and
// the check every answer must pass (a JSON answer is valid JSON, and so valid UTF-8).
#pragma once

#include <brotli/decode.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "server/crypto.h"
#include "server/front_end.h"
#include "server/http_api.h"
#include "server/service.h"
#include "server/settings.h"
#include "server/sqlite_store.h"

namespace korvante::fuzz {

namespace ks = korvante::server;

struct Fixture {
  ks::Settings settings;
  std::unique_ptr<ks::SqliteStore> store;
  std::unique_ptr<ks::Service> service;
  ks::HttpRoutes routes;
  std::string token;
  std::string product_id;
};

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::abort();
}

// The database folder, removed when the process ends.
inline std::filesystem::path& fixture_dir() {
  static std::filesystem::path dir;
  return dir;
}

inline nlohmann::json reply_json(const ks::Reply& reply) {
  return reply.text.empty() ? reply.body : nlohmann::json::parse(reply.text.view());
}

inline Fixture& fixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    if (!ks::init_crypto()) fail("libsodium");
    std::filesystem::path base = std::filesystem::exists("/dev/shm")
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    std::filesystem::path& dir = fixture_dir();
    dir = base / ("korvante-fuzz-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    fx->settings.hash_cost = ks::HashCost::kMin;
    fx->settings.max_image_bytes = 64 * 1024;
    auto opened = ks::SqliteStore::open((dir / "k.db").string());
    if (!opened) fail(opened.error());
    fx->store = std::move(opened).value();
    fx->service = std::make_unique<ks::Service>(*fx->store, fx->settings);
    fx->routes = ks::make_routes(*fx->service, fx->settings, ks::embedded_front_end(fx->settings));
    auto reg = fx->service->register_company(nlohmann::json{{"companyName", "Fuzz Shop"},
                                                            {"companySlug", "fuzz-shop"},
                                                            {"companyEmail", "office@fuzz.example"},
                                                            {"phone", ""},
                                                            {"industry", ""},
                                                            {"address", ""},
                                                            {"username", "fuzzer"},
                                                            {"email", "fuzzer@fuzz.example"},
                                                            {"password", "fuzz-password"}},
                                             "127.0.0.1");
    if (!reg) fail("registration: " + reg.error().message);
    fx->token = reply_json(reg.value())["token"].get<std::string>();
    std::atexit([] { std::filesystem::remove_all(fixture_dir()); });
    return fx;
  }();
  return *f;
}

inline std::string decoded_body(const ks::HttpResponse& r) {
  std::string_view encoding = r.header("Content-Encoding");
  if (encoding.empty()) return std::string(r.body.view());
  std::string out(64u << 20, '\0');
  if (encoding == "br") {
    std::size_t size = out.size();
    if (BrotliDecoderDecompress(r.body.size(), reinterpret_cast<const uint8_t*>(r.body.data()),
                                &size, reinterpret_cast<uint8_t*>(out.data())) !=
        BROTLI_DECODER_RESULT_SUCCESS) {
      fail("an answer's Brotli body does not decode");
    }
    out.resize(size);
    return out;
  }
  if (encoding == "gzip") {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) fail("zlib");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(r.body.data()));
    z.avail_in = static_cast<uInt>(r.body.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    if (rc != Z_STREAM_END) fail("an answer's gzip body does not decode");
    return out;
  }
  fail("unknown Content-Encoding " + std::string(encoding));
}

// A JSON answer must parse: nlohmann's reader also refuses ill-formed UTF-8 (overlong forms,
// surrogates, stray bytes) and lone surrogate escapes. Every answer has a status a client knows.
inline void check_answer(const ks::HttpResponse& r) {
  if (r.status < 100 || r.status > 599) fail("status " + std::to_string(r.status));
  if (r.header("Content-Type").find("json") == std::string_view::npos) return;
  if (r.status == 304 || r.status == 204) return;
  // An answer to HEAD: its length field kept, its body dropped.
  if (r.body.empty() && !r.header("Content-Length").empty()) return;
  std::string body = decoded_body(r);
  if (!nlohmann::json::accept(body)) {
    fail("answer " + std::to_string(r.status) + " is not valid JSON: " + body.substr(0, 400));
  }
}

// `text` with every "@TOKEN@" replaced by the company's session token and "@ID@" by the id of
// one of its products, so that inputs reach the routes behind the session check.
inline std::string with_session(std::string text) {
  Fixture& f = fixture();
  if (f.product_id.empty()) {
    ks::ProductForm form;
    form.text = {{"name", "Seed"},  {"sku", "S-1"},  {"category", "C"},
                 {"quantity", "5"}, {"price", "10"}, {"description", ""}};
    auto who = f.service->authenticate(f.token);
    if (!who) fail("session");
    auto p = f.service->create_product(who.value(), form);
    if (!p) fail("product: " + p.error().message);
    f.product_id = reply_json(p.value())["_id"].get<std::string>();
  }
  for (auto [placeholder, value] :
       {std::pair<std::string, std::string>{"@TOKEN@", f.token}, {"@ID@", f.product_id}}) {
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
      text.replace(at, placeholder.size(), value);
    }
  }
  return text;
}

}  // namespace korvante::fuzz
