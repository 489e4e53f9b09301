// The short form of a keyed sale's answer, kept with its key: what the answer is built from
// rather than its JSON text, so that the sale's transaction writes and builds less. The answer
// is built from it when the key is used again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/store.h"

namespace korvante::server {

struct KeptSale {
  std::vector<Sale> lines;
  std::int64_t total_kobo = 0, paid_kobo = 0;
};

// Text (valid UTF-8 when the lines' texts are) that never begins with '{', so that an answer
// kept as JSON by an earlier build is told apart from it.
std::string kept_sale_text(const std::vector<Sale>& lines, std::int64_t total_kobo,
                           std::int64_t paid_kobo);
// Nothing when the text is not one kept_sale_text made.
std::optional<KeptSale> read_kept_sale(std::string_view text);

}  // namespace korvante::server
