// Brotli (libbrotlienc) and gzip (zlib) answer bodies.
#include "server/http_encoding.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <cstdlib>

#include "server/http_text.h"

namespace korvante::server {
namespace {

// Small answers (a page, a short list) at levels that pay on a slow line. From kLargeBytes on,
// Brotli at its fastest quality, which still takes a list of JSON to about a seventh: quality 5
// cost more than building the list (bench/sales_list_bench.cpp), and from a few dozen KB on it
// cost more than the answer of a list brought forward by a sale, which is made anew after
// every sale (about 200 µs against 55 µs for 35 KB). gzip's level 1 was no faster than 6 on
// such lists, and larger.
constexpr int kBrotliQuality = 5;
constexpr int kGzipLevel = 6;
constexpr std::size_t kLargeBytes = 16 * 1024;
constexpr int kLargeBrotliQuality = 1;
constexpr int kLargeGzipLevel = 6;

// The first `size` bytes of a buffer sized for the worst case, in a string of their own size: a
// shortened string keeps its whole buffer, and a compressed answer is kept for reuse at a
// fraction of the size it was written in.
std::string tight(const std::string& out, std::size_t size) {
  return out.substr(0, size);
}

}  // namespace

Encoding choose_encoding(std::string_view accept_encoding) {
  // -1: not named, so "*" decides.
  double br = -1, gzip = -1, any = 0;
  std::string text = ascii_lower(accept_encoding);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    std::string_view coding = trim_space(item.substr(0, item.find(';')));
    double q = 1;
    if (auto semi = item.find(';'); semi != std::string_view::npos) {
      std::string_view param = trim_space(item.substr(semi + 1));
      if (param.substr(0, 2) == "q=") q = std::atof(std::string(param.substr(2)).c_str());
    }
    if (coding == "br") br = q;
    if (coding == "gzip" || coding == "x-gzip") gzip = q;
    if (coding == "*") any = q;
  }
  if (br < 0) br = any;
  if (gzip < 0) gzip = any;
  if (br > 0 && br >= gzip) return Encoding::kBrotli;
  if (gzip > 0) return Encoding::kGzip;
  return Encoding::kIdentity;
}

bool compressible_type(std::string_view content_type) {
  std::string t = ascii_lower(content_type);
  return t.rfind("text/", 0) == 0 || t.find("json") != std::string::npos ||
         t.find("javascript") != std::string::npos || t.find("svg") != std::string::npos;
}

int encoding_level(Encoding encoding, std::size_t size) {
  bool large = size >= kLargeBytes;
  if (encoding == Encoding::kBrotli) return large ? kLargeBrotliQuality : kBrotliQuality;
  return large ? kLargeGzipLevel : kGzipLevel;
}

std::optional<std::string> encode(std::string_view data, Encoding encoding) {
  return encode(data, encoding, encoding_level(encoding, data.size()));
}

std::optional<std::string> encode(std::string_view data, Encoding encoding, int level) {
  if (encoding == Encoding::kBrotli) {
    // A window no larger than the data: a larger one finds nothing more, and its tables cost.
    int window = BROTLI_MIN_WINDOW_BITS;
    while (window < BROTLI_DEFAULT_WINDOW && (std::size_t{1} << window) < data.size()) ++window;
    std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(level, window, BROTLI_MODE_TEXT, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
      return std::nullopt;
    }
    return tight(out, size);
  }
  if (encoding == Encoding::kGzip) {
    z_stream z{};
    // 15 + 16: the gzip wrapper rather than zlib's.
    if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return std::nullopt;
    }
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    return tight(out, z.total_out);
  }
  return std::string(data);
}

std::string_view encoding_name(Encoding encoding) {
  switch (encoding) {
    case Encoding::kBrotli:
      return "br";
    case Encoding::kGzip:
      return "gzip";
    case Encoding::kIdentity:
      break;
  }
  return "identity";
}

}  // namespace korvante::server
