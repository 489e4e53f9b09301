// Request bodies through the routes that read them: JSON bodies (depth-bounded parsing, then
// the service's checks) and multipart product forms (our parser, then the service's product
// rules). The first byte picks the route; the rest is the body. Every answer is checked.
#include <cstddef>
#include <cstdint>

#include "server/multipart.h"
#include "tests/fuzz/fuzz_service.h"

namespace {

struct Target {
  const char* method;
  const char* path;
  bool form;
};

constexpr Target kTargets[] = {
    {"POST", "/api/auth/login", false},       {"POST", "/api/auth/register", false},
    {"POST", "/api/sales/batch", false},      {"POST", "/api/admin/companies", false},
    {"PUT", "/api/admin/companies/x", false}, {"POST", "/api/products", true},
    {"PUT", "/api/products/@ID@", true},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ks = korvante::server;
  auto& f = korvante::fuzz::fixture();
  if (size == 0) return 0;
  const Target& t = kTargets[data[0] % std::size(kTargets)];
  ks::HttpRequest req;
  req.method = t.method;
  req.path = req.target = korvante::fuzz::with_session(t.path);
  req.body =
      korvante::fuzz::with_session(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  req.headers.emplace_back("x-auth-token", f.token);
  req.headers.emplace_back("content-type",
                           t.form ? "multipart/form-data; boundary=B" : "application/json");
  req.client_address = req.peer_address = "127.0.0.1";
  korvante::fuzz::check_answer(ks::await_answer(req, f.routes.handle(req)));
  if (t.form) {
    // The parser on its own: every part it gives lies within the body.
    if (auto parts = ks::parse_multipart(req.body, "B")) {
      std::size_t total = 0;
      for (const auto& p : parts.value()) total += p.content.size() + p.name.size();
      if (total > req.body.size()) korvante::fuzz::fail("parts larger than the body");
    }
  }
  return 0;
}
