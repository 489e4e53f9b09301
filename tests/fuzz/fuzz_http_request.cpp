// The request adapter end to end without sockets: the bytes of one connection (delivered in
// pieces of the size the first byte gives) read, framed and routed as the server does, every
// answer checked.
#include <cstddef>
#include <cstdint>

#include "server/http_wire.h"
#include "tests/fuzz/fuzz_service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& f = korvante::fuzz::fixture();
  if (size == 0) return 0;
  std::size_t piece = data[0];
  std::string stream =
      korvante::fuzz::with_session(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  std::vector<std::size_t> pieces(piece == 0 ? 0 : stream.size() / piece + 1, piece);
  korvante::server::WireLimits limits;
  limits.body_bytes = 256 * 1024;
  for (const auto& answer :
       korvante::server::serve_bytes(stream, pieces, f.routes, limits, "127.0.0.1")) {
    korvante::fuzz::check_answer(answer);
  }
  return 0;
}
