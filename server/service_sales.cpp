// Sales: their list, recording one (once per Idempotency-Key) and removing a line.
#include <cmath>

#include "server/crypto.h"
#include "server/kept_sale.h"
#include "server/log.h"
#include "server/service.h"
#include "server/service_rules.h"
#include "server/wait_given.h"

namespace korvante::server {

using nlohmann::json;
using namespace service_rules;

namespace {

constexpr std::size_t kMaxSaleLines = 500;
constexpr std::int64_t kMaxLineQuantity = 1'000'000;

// An amount paid in naira as whole kobo, rounded: the pages compute it in floating point
// (1.15 × 7 arrives as 8.049999999999999). Nothing when it is not a finite number from 0 within
// range.
std::optional<std::int64_t> amount_kobo(double v) {
  if (!std::isfinite(v) || v < 0 || v * 100 > static_cast<double>(kMaxKobo)) return std::nullopt;
  return std::llround(v * 100);
}

// One row of the sales list; the same text for a list built anew and for the rows a sale
// places first in a kept one.
void write_sale_row(JsonWriter& w, const SaleListRow& s) {
  char date[32];
  w.begin_object();
  w.key("_id"), w.value(s.id);
  w.key("receiptNo"), w.value(s.receipt_no);
  w.key("productName"), w.value(s.product_name);
  w.key("productSku"), w.value(s.product_sku);
  w.key("quantitySold"), w.value(s.quantity_sold);
  w.key("unitPrice"), w.value(naira(s.unit_price_kobo));
  w.key("totalPrice"), w.value(naira(s.total_kobo));
  w.key("customerName"), w.value(s.customer_name);
  w.key("notes"), w.value(s.notes);
  w.key("createdAt"), w.value(iso_utc(s.created_ms, date));
  w.end_object();
}

void write_sale_rows(JsonWriter& w, const std::vector<Sale>& lines) {
  w.begin_array();
  for (const auto& s : lines) {
    write_sale_row(
        w, SaleListRow{s.id, s.receipt_no, s.product_name, s.product_sku, s.customer_name, s.notes,
                       s.quantity_sold, s.unit_price_kobo, s.total_kobo, s.created_ms});
  }
  w.end_array();
}

// The text of a sale's lines as rows of the sales list, without the brackets.
std::string sale_rows(const std::vector<Sale>& lines) {
  std::string text;
  JsonWriter w(text);
  write_sale_rows(w, lines);
  return text.substr(1, text.size() - 2);
}

}  // namespace

ApiResult Service::list_sales(const Principal& who, const ListAsk& ask) {
  if (!who.user.company_id) return Reply{200, json::array()};
  return list_answer(
      *who.user.company_id, "sales", "", ask, [&](JsonWriter& w, ListCache::SpotsBuilder&) {
        return store_.scan_sales(*who.user.company_id,
                                 [&](const SaleListRow& s) { write_sale_row(w, s); });
      });
}

namespace {

// An Idempotency-Key as sent: a token, or a structured-field string in double quotes.
std::optional<std::string> sale_key(std::string_view header) {
  if (header.size() >= 2 && header.front() == '"' && header.back() == '"') {
    header = header.substr(1, header.size() - 2);
  }
  if (header.empty() || header.size() > 255) return std::nullopt;
  for (char c : header) {
    if (c < 0x21 || c > 0x7e) return std::nullopt;
  }
  return std::string(header);
}

// The 201 answer of a recorded sale, as JSON text: its lines as the sales list shows them.
std::string sale_answer(const std::vector<Sale>& lines, std::int64_t total_kobo,
                        std::int64_t paid_kobo) {
  std::string text;
  JsonWriter w(text);
  w.begin_object();
  w.key("receiptNo"), w.value(lines.front().receipt_no);
  w.key("sales");
  write_sale_rows(w, lines);
  w.key("total"), w.value(naira(total_kobo));
  w.key("amountPaid"), w.value(naira(paid_kobo));
  w.key("change"), w.value(naira(paid_kobo - total_kobo));
  w.end_object();
  return text;
}

// The first answer of a sale whose key came again, from what was kept with the key: its short
// form, or the answer's text as earlier builds kept it.
ApiResult replayed_answer(const std::string& kept) {
  Reply reply;
  reply.status = 201;
  if (kept.starts_with('{')) {
    reply.text = std::string(kept);
    return reply;
  }
  auto sale = read_kept_sale(kept);
  if (!sale || sale->lines.empty()) {
    return storage_failure(
        {StoreErrorKind::kFailure, "the answer kept with a sale's key is unreadable"});
  }
  reply.text = sale_answer(sale->lines, sale->total_kobo, sale->paid_kobo);
  return reply;
}

ApiError sale_failure(const StoreError& e, bool keyed) {
  switch (e.kind) {
    case StoreErrorKind::kUnknownProduct:
      return bad("Product not found: " + e.detail);
    case StoreErrorKind::kInsufficientStock:
      return bad("Insufficient stock for " + e.detail + ": only " + std::to_string(e.available) +
                 " left");
    case StoreErrorKind::kRejected:
      if (e.detail == "total") return bad("The sale total is too large");
      return bad("Amount paid is less than the total");
    case StoreErrorKind::kKeyReused:
      return ApiError{422,
                      "This Idempotency-Key was already used for another sale: a new sale "
                      "needs a new key"};
    case StoreErrorKind::kKeyBusy:
      return ApiError{409, "This sale is still being recorded: please try again in a moment", 1};
    case StoreErrorKind::kUncertain:
      log_line(LogLevel::kError, "storage: " + e.detail);
      if (keyed) {
        return ApiError{503,
                        "The sale may have been recorded, but the service could not "
                        "confirm it: complete it again to finish it (it will not be "
                        "recorded twice), or check the sales history"};
      }
      return ApiError{503,
                      "The sale may have been recorded, but the service could not confirm "
                      "it: check the sales history before selling it again"};
    default:
      return storage_failure(e);
  }
}

}  // namespace

ApiResult Service::sell(const Principal& who, const json& body,
                        std::optional<std::string_view> key_header, std::string_view raw_body) {
  return wait_given<std::function<ApiResult()>>(
      [&](auto give) { sell_then(who, body, key_header, raw_body, give); })();
}

namespace {

// A sale on its way through the store: what its answer needs once it is recorded.
struct SaleCall {
  SaleRequest request;
  std::int64_t total_kobo = 0;
  std::optional<std::int64_t> paid;
  std::string products_key, sales_key;
};

}  // namespace

void Service::sell_then(const Principal& who, const json& body,
                        std::optional<std::string_view> key_header, std::string_view raw_body,
                        Answered done) {
  auto refuse = [&](ApiError e) { done([e = std::move(e)]() -> ApiResult { return e; }); };
  if (!who.user.company_id) return refuse(forbidden_no_company());
  std::optional<std::string> key;
  if (key_header) {
    key = sale_key(*key_header);
    if (!key) return refuse(bad("Idempotency-Key must be 1 to 255 visible ASCII characters"));
  }
  auto items = body.find("items");
  if (items == body.end() || !items->is_array() || items->empty()) {
    return refuse(bad("Add at least one item to the sale"));
  }
  if (items->size() > kMaxSaleLines) {
    return refuse(bad("A sale holds at most " + std::to_string(kMaxSaleLines) + " items"));
  }
  auto call = std::make_shared<SaleCall>();
  SaleRequest& request = call->request;
  for (const auto& item : *items) {
    if (!item.is_object()) return refuse(bad("Each item needs a productId and a quantitySold"));
    auto id = field(item, "productId", "productId", true, kShortText);
    if (!id) return refuse(id.error());
    auto qty = item.find("quantitySold");
    if (qty == item.end() || !qty->is_number()) {
      return refuse(bad("quantitySold must be a whole number from 1"));
    }
    double q = qty->get<double>();
    if (!std::isfinite(q) || q < 1 || q != std::floor(q) ||
        q > static_cast<double>(kMaxLineQuantity)) {
      return refuse(bad("quantitySold must be a whole number from 1"));
    }
    request.lines.push_back(SaleLine{id.value(), static_cast<std::int64_t>(q)});
  }
  auto customer = field(body, "customerName", "Customer name", false, kShortText);
  if (!customer) return refuse(customer.error());
  auto notes = field(body, "notes", "Notes", false, kLongText);
  if (!notes) return refuse(notes.error());
  request.customer_name = customer.value();
  request.notes = notes.value();

  // An absent or zero amount means the customer pays exactly the total: the point of sale's
  // own reading of an empty or zero cash field.
  auto amount = body.find("amountPaid");
  if (amount != body.end() && !amount->is_null()) {
    if (!amount->is_number()) return refuse(bad("amountPaid must be a number from 0"));
    call->paid = amount_kobo(amount->get<double>());
    if (!call->paid) return refuse(bad("amountPaid must be a number from 0"));
    if (*call->paid == 0) call->paid.reset();
  }
  // The request is the call's own: its functions reach the call through a plain pointer.
  SaleCall* c = call.get();
  request.accept_total = [c](std::int64_t total) {
    c->total_kobo = total;
    return !c->paid || *c->paid >= total;
  };
  request.created_ms = now_ms();
  // The sale changed the product list's stock figures and nothing else in it, and placed its
  // lines, in the order sold, first in the sales list (the newest receipt comes first).
  call->products_key = list_key("products", *who.user.company_id);
  call->sales_key = list_key("sales", *who.user.company_id);
  request.committed = [this, c](const RecordedSale& sale) {
    if (sale.replayed) return;  // recorded before: the lists were told then
    lists_.advance(c->products_key, sale.version - 1, sale.version, {sale.stock, {}});
    lists_.advance(c->sales_key, sale.version - 1, sale.version, {{}, sale_rows(sale.lines)});
  };
  if (key) {
    // Kept with the key in the sale's transaction: the short form, which the answer is built
    // from afterwards, outside it.
    request.key = std::move(*key);
    request.key_digest = token_digest(raw_body);
    request.answer = [c](const RecordedSale& sale) {
      return kept_sale_text(sale.lines, c->total_kobo, c->paid.value_or(c->total_kobo));
    };
  }
  std::shared_ptr<const SaleRequest> shared(call, &call->request);
  store_.record_sale_then(*who.user.company_id, std::move(shared),
                          [call, done = std::move(done)](StoreResult<RecordedSale> recorded) {
                            done([call, recorded = std::move(recorded)]() mutable -> ApiResult {
                              if (!recorded)
                                return sale_failure(recorded.error(), !call->request.key.empty());
                              RecordedSale& sale = recorded.value();
                              if (sale.replayed) return replayed_answer(sale.answer);
                              Reply reply;
                              reply.status = 201;
                              reply.text = sale_answer(sale.lines, call->total_kobo,
                                                       call->paid.value_or(call->total_kobo));
                              return reply;
                            });
                          });
}

ApiResult Service::delete_sale(const Principal& who, const std::string& id) {
  if (!who.user.company_id) return forbidden_no_company();
  auto done = store_.delete_sale(*who.user.company_id, id);
  if (!done) {
    if (done.error().kind == StoreErrorKind::kNotFound) return ApiError{404, "Sale not found"};
    return storage_failure(done.error());
  }
  return Reply{200, json{{"message", "Sale deleted"}}};
}

}  // namespace korvante::server
