/*
 * Writes a sale's totals and lines as a compact length-prefixed text, and reads that text back.
 * The fields every line shares are written once, then the line count, then each line's own fields.
 * read_kept_sale reads them in the same order through Reader, which consumes its view from the
 * front, and copies the shared fields into every line. The field orders of the two functions must
 * stay in step.
 */
#include "server/kept_sale.h"

#include <charconv>

namespace korvante::server {
namespace {

// The form's mark and version. Numbers end with ';', texts are their length, ':' and bytes.
constexpr std::string_view kMark = "k1;";

// Decimal digits then ';', e.g. -5 becomes "-5;".
void put(std::string& out, std::int64_t v) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
  out.push_back(';');
}

// For "ab", put writes "2;", whose ';' becomes ':', giving "2:ab"; the bytes need no escaping
// because the length marks their end.
void put(std::string& out, std::string_view s) {
  put(out, static_cast<std::int64_t>(s.size()));
  out.back() = ':';
  out.append(s);
}

class Reader {
 public:
  explicit Reader(std::string_view text) : rest_(text) {}
  // Succeeds only when the digits are followed by exactly `end`, and only then consumes both;
  // "12;x" leaves "x".
  bool number(std::int64_t& v, char end = ';') {
    auto [p, ec] = std::from_chars(rest_.data(), rest_.data() + rest_.size(), v);
    if (ec != std::errc() || p == rest_.data() + rest_.size() || *p != end) return false;
    rest_.remove_prefix(static_cast<std::size_t>(p - rest_.data()) + 1);
    return true;
  }
  bool text(std::string& s) {
    std::int64_t n = 0;
    // A negative length, or one past the remaining bytes, fails instead of reading beyond the
    // text.
    if (!number(n, ':') || n < 0 || static_cast<std::uint64_t>(n) > rest_.size()) return false;
    s.assign(rest_.substr(0, static_cast<std::size_t>(n)));
    rest_.remove_prefix(static_cast<std::size_t>(n));
    return true;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace

// The receipt, customer, notes and time are the sale's, the same on every line: kept once.
std::string kept_sale_text(const std::vector<Sale>& lines, std::int64_t total_kobo,
                           std::int64_t paid_kobo) {
  std::string out(kMark);
  out.reserve(128 + 64 * lines.size());
  put(out, total_kobo);
  put(out, paid_kobo);
  // With no lines, the shared fields come from a default Sale, so the text stays readable.
  const Sale none;
  const Sale& first = lines.empty() ? none : lines.front();
  put(out, first.receipt_no);
  put(out, first.customer_name);
  put(out, first.notes);
  put(out, first.created_ms);
  put(out, static_cast<std::int64_t>(lines.size()));
  for (const Sale& s : lines) {
    put(out, s.id);
    put(out, s.product_name);
    put(out, s.product_sku);
    put(out, s.quantity_sold);
    put(out, s.unit_price_kobo);
    put(out, s.total_kobo);
  }
  return out;
}

std::optional<KeptSale> read_kept_sale(std::string_view text) {
  if (!text.starts_with(kMark)) return std::nullopt;
  Reader in(text.substr(kMark.size()));
  KeptSale kept;
  Sale shared;
  std::int64_t count = 0;
  if (!in.number(kept.total_kobo) || !in.number(kept.paid_kobo) || !in.text(shared.receipt_no) ||
      !in.text(shared.customer_name) || !in.text(shared.notes) || !in.number(shared.created_ms) ||
      !in.number(count) || count < 0 || static_cast<std::uint64_t>(count) > text.size()) {
    return std::nullopt;
  }
  kept.lines.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    Sale s = shared;
    if (!in.text(s.id) || !in.text(s.product_name) || !in.text(s.product_sku) ||
        !in.number(s.quantity_sold) || !in.number(s.unit_price_kobo) || !in.number(s.total_kobo)) {
      return std::nullopt;
    }
    kept.lines.push_back(std::move(s));
  }
  // Leftover bytes mean the text is not one kept_sale_text made.
  if (!in.done()) return std::nullopt;
  return kept;
}

}  // namespace korvante::server
