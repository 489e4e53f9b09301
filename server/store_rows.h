// What the SQL stores share above their database's own API: records read from a row in the
// column order of their queries, a sale line priced from its product, the clock and refusals.
// `Row` is any type with text(col), opt_text(col) and integer(col).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "server/store.h"

namespace korvante::server::store_rows {

inline std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline StoreError refusal(StoreErrorKind kind, std::string detail = {},
                          std::int64_t available = 0) {
  return StoreError{kind, std::move(detail), available};
}

// The columns company() reads, from companies as c.
inline constexpr const char* kCompanyColumns =
    "c.id, c.name, c.slug, c.company_email, c.phone, c.industry, c.address, "
    "(SELECT u.email FROM users u WHERE u.company_id = c.id ORDER BY u.seq LIMIT 1)";

template <class Row>
Company company(const Row& q) {
  Company c;
  c.id = q.text(0);
  c.fields = {q.text(1), q.text(2), q.text(3), q.text(4), q.text(5), q.text(6)};
  c.admin_email = q.opt_text(7);
  return c;
}

// id, company_id, username, email, role, password_hash from column `at` on.
template <class Row>
User user(const Row& q, int at) {
  return User{q.text(at),     q.opt_text(at + 1), q.text(at + 2),
              q.text(at + 3), q.text(at + 4),     q.text(at + 5)};
}

// id, name, sku, category, quantity, price_kobo, description, image id ('' for none),
// created_ms.
template <class Row>
Product product(const Row& q) {
  Product p;
  p.id = q.text(0);
  p.fields.name = q.text(1);
  p.fields.sku = q.text(2);
  p.fields.category = q.text(3);
  p.fields.quantity = q.integer(4);
  p.fields.price_kobo = q.integer(5);
  p.fields.description = q.text(6);
  p.image_id = q.text(7);
  p.created_ms = q.integer(8);
  return p;
}

// id, receipt_no, product_name, product_sku, quantity_sold, unit_price_kobo, total_kobo,
// customer_name, notes, created_ms.
template <class Row>
Sale sale(const Row& q) {
  Sale s;
  s.id = q.text(0);
  s.receipt_no = q.text(1);
  s.product_name = q.text(2);
  s.product_sku = q.text(3);
  s.quantity_sold = q.integer(4);
  s.unit_price_kobo = q.integer(5);
  s.total_kobo = q.integer(6);
  s.customer_name = q.text(7);
  s.notes = q.text(8);
  s.created_ms = q.integer(9);
  return s;
}

// The line of a sale selling `quantity` of `p`, without id or receipt number, its total added
// to `total`; none when a total would overflow.
inline std::optional<Sale> priced_line(const Product& p, std::int64_t quantity,
                                       const SaleRequest& r, std::int64_t& total) {
  Sale s;
  s.product_name = p.fields.name;
  s.product_sku = p.fields.sku;
  s.quantity_sold = quantity;
  s.unit_price_kobo = p.fields.price_kobo;
  if (__builtin_mul_overflow(s.unit_price_kobo, s.quantity_sold, &s.total_kobo) ||
      __builtin_add_overflow(total, s.total_kobo, &total)) {
    return std::nullopt;
  }
  s.customer_name = r.customer_name;
  s.notes = r.notes;
  s.created_ms = r.created_ms;
  return s;
}

}  // namespace korvante::server::store_rows
