// Serving the embedded front-end by request target: any target gets a complete answer (a
// page, or 500 naming the missing asset), never a crash or an empty type.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "shell/local_scheme.h"
#include "assets/asset_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::shared_ptr<shell::AssetSource> assets =
      shell::box_assets(korvante::embedded_asset_table());
  std::string_view target(reinterpret_cast<const char*>(data), size);
  shell::LocalResponse r = shell::serve_local_asset(*assets, target, "*");
  if ((r.status != 200 && r.status != 500) || r.content_type.empty() ||
      (r.status == 200 && r.body.empty())) {
    std::fprintf(stderr, "bad answer %d for a target of %zu bytes\n", r.status, size);
    std::abort();
  }
  return 0;
}
