// Content-Encoding of answers: Brotli or gzip when the request's Accept-Encoding allows it and
// the answer is text of some size. Thread-safety: keeps no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvante::server {

enum class Encoding { kIdentity, kBrotli, kGzip };

// Answers smaller than this are sent as they are: compressing them saves less than it costs.
inline constexpr std::size_t kMinEncodedBytes = 1024;

// The coding to use for an answer to a request with this Accept-Encoding value (q-values
// honoured; Brotli preferred over gzip when both are allowed).
Encoding choose_encoding(std::string_view accept_encoding);

// Whether answers of this Content-Type are worth compressing (text, JSON, script, SVG).
bool compressible_type(std::string_view content_type);

// The level an answer of `size` bytes is compressed at (Brotli quality, gzip level): large
// answers at a lower one, so that compressing one costs less than building it.
int encoding_level(Encoding encoding, std::size_t size);

// `data` in `encoding` (kBrotli or kGzip) at `level`, or at encoding_level's; nullopt when the
// library fails.
std::optional<std::string> encode(std::string_view data, Encoding encoding, int level);
std::optional<std::string> encode(std::string_view data, Encoding encoding);

// The Content-Encoding token ("br", "gzip").
std::string_view encoding_name(Encoding encoding);

}  // namespace korvante::server
