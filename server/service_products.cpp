// Products: their list, their form's checks and their images.
#include <future>

#include "server/image.h"
#include "server/service.h"
#include "server/service_rules.h"

namespace korvante::server {

using nlohmann::json;
using namespace service_rules;

namespace {

// Bounds that keep every product of price and quantity inside 64 bits and exact in a page's
// JavaScript numbers.
constexpr std::int64_t kMaxQuantity = 1'000'000'000'000;  // 10^12 units
// Only plain digits are accepted: no sign, space or point. The 18-digit cap keeps v below 10^18,
// so v * 10 + digit cannot overflow 64 bits before the max check. For example, "007" gives 7.
std::optional<std::int64_t> parse_whole(const std::string& text, std::int64_t max) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

// An amount in naira, as decimal text, read exactly as whole kobo: more than two decimal places
// are refused rather than rounded, and so is anything outside 0 to kMaxKobo.
shell::Result<std::int64_t, ApiError> decimal_kobo(std::string_view text, const char* label) {
  // The text is walked in order: an optional sign, digits with at most one point, an optional
  // exponent, and then nothing else. The value is kept as significant digits and a power of ten,
  // so no floating point is used.
  ApiError not_a_number = bad(std::string(label) + " must be a number from 0");
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::string digits;      // significant digits, without leading zeros
  std::int64_t scale = 0;  // the value is digits × 10^scale
  bool any_digit = false, point = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      any_digit = true;
      // Leading zeros are dropped but still move the scale after the point. For example, "0.05"
      // gives digits "5" and scale -2.
      if (!(digits.empty() && c == '0')) digits += c;
      if (point) --scale;
    } else {
      // A second point, or any other character, stops the scan. Unless it is an exponent, the end
      // check then refuses the text.
      break;
    }
  }
  if (!any_digit) return not_a_number;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool minus = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) minus = text[i++] == '-';
    // "1e" and "1e-" are refused. "1ex" passes here with an exponent of 0, but the end check
    // refuses it.
    if (i == text.size()) return not_a_number;
    std::int64_t exponent = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      // The exponent is clamped at 1,000,000 so it cannot overflow. Any exponent that large still
      // fails the decimal-place check or the size check below.
      exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000);
    }
    scale += minus ? -exponent : exponent;
  }
  if (i != text.size()) return not_a_number;
  // Trailing zeros move into the scale. For example, "1.50" goes from digits "150", scale -2 to
  // digits "15", scale -1.
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++scale;
  }
  // Any all-zero value returns 0 here, before the sign check, so "-0" and "0e5" are read as 0.
  if (digits.empty()) return std::int64_t{0};
  if (negative) return not_a_number;
  // The scale is shifted to kobo. For example, "12.5" (digits 125, scale -1) gives a kobo scale of
  // 1 and so 1250 kobo. "1.005" gives -1 and is refused.
  std::int64_t kobo_scale = scale + 2;
  if (kobo_scale < 0) {
    return bad(std::string(label) + " can have at most two decimal places");
  }
  // More than 15 digits in kobo is refused before any multiplication, so the value stays below
  // 10^15.
  if (static_cast<std::int64_t>(digits.size()) + kobo_scale > 15) return not_a_number;
  std::int64_t kobo = 0;
  for (char c : digits) kobo = kobo * 10 + (c - '0');
  for (std::int64_t k = 0; k < kobo_scale; ++k) kobo *= 10;
  if (kobo > kMaxKobo) return not_a_number;
  return kobo;
}

}  // namespace

namespace {

// A product as the answers show it: a row of the list, or with `description` the product
// itself. With `spots`, where its stock figure stands is noted.
void write_product(JsonWriter& w, const ProductListRow& p, std::string_view image_base,
                   ListCache::SpotsBuilder* spots, const std::string* description = nullptr) {
  char date[32];
  w.begin_object();
  w.key("_id"), w.value(p.id);
  w.key("name"), w.value(p.name);
  w.key("sku"), w.value(p.sku);
  w.key("category"), w.value(p.category);
  w.key("quantity");
  // The offset is taken after the key and before the number, so it marks where the quantity's text
  // begins.
  if (spots) spots->add(p.id, w.size());
  w.value(p.quantity);
  w.key("price"), w.value(naira(p.price_kobo));
  w.key("image");
  // A product without an image gets an empty string. Otherwise the value is written from
  // image_base and the image id.
  if (p.image_id.empty()) {
    w.value(std::string_view());
  } else {
    w.value(image_base, p.image_id);
  }
  w.key("createdAt"), w.value(iso_utc(p.created_ms, date));
  if (description) w.key("description"), w.value(*description);
  w.end_object();
}

// The answer of one product, with its description.
Reply product_reply(int status, const Product& p, std::string_view image_base) {
  // The product is passed through the list-row writer with its description and no spots, so a
  // single product and a list row share one shape.
  Reply reply;
  reply.status = status;
  std::string text;
  JsonWriter w(text);
  write_product(w,
                ProductListRow{p.id, p.fields.name, p.fields.sku, p.fields.category, p.image_id,
                               p.fields.quantity, p.fields.price_kobo, p.created_ms},
                image_base, nullptr, &p.fields.description);
  reply.text = std::move(text);
  return reply;
}

}  // namespace

ApiResult Service::list_products(const Principal& who, const ListAsk& ask) {
  // A user with no company gets an empty array with no tag, and the store is never asked.
  if (!who.user.company_id) return Reply{200, json::array()};
  // Where each stock figure stands is noted, so that a sale can rewrite it in the kept answer.
  return list_answer(*who.user.company_id, "products", "quantity", ask,
                     [&](JsonWriter& w, ListCache::SpotsBuilder& spots) {
                       return store_.scan_products(*who.user.company_id,
                                                   [&](const ProductListRow& p) {
                                                     write_product(w, p, image_base_, &spots);
                                                   });
                     });
}

ApiResult Service::get_product(const Principal& who, const std::string& id) {
  // A user with no company gets the same 404 as a missing product.
  if (!who.user.company_id) return ApiError{404, "Product not found"};
  auto p = store_.get_product(*who.user.company_id, id);
  if (!p) {
    if (p.error().kind == StoreErrorKind::kNotFound) return ApiError{404, "Product not found"};
    return storage_failure(p.error());
  }
  return product_reply(200, p.value(), image_base_);
}

namespace {

struct ParsedProduct {
  ProductFields fields;
  std::optional<ImageData> image;
};

shell::Result<ParsedProduct, ApiError> parse_product(const ProductForm& form,
                                                     std::size_t max_image) {
  ParsedProduct out;
  // A missing key reads as empty and every value is trimmed, so a name of only spaces counts as
  // missing.
  auto text = [&](const char* key) -> std::string {
    auto it = form.text.find(key);
    return it == form.text.end() ? std::string() : trim(it->second);
  };
  // Every field sent, including keys not read below, is checked for UTF-8 and NUL before any other
  // check.
  for (const auto& [key, value] : form.text) {
    if (!valid_utf8(value) || value.find('\0') != std::string::npos) {
      return bad("The form field " + key + " is not UTF-8 text without NUL characters");
    }
  }
  struct Spec {
    const char* key;
    const char* label;
    bool required;
    std::size_t max;
    std::string* dest;
  };
  const Spec specs[] = {{"name", "Name", true, kShortText, &out.fields.name},
                        {"sku", "SKU", true, kShortText, &out.fields.sku},
                        {"category", "Category", true, kShortText, &out.fields.category},
                        {"description", "Description", false, kLongText, &out.fields.description}};
  for (const auto& s : specs) {
    *s.dest = text(s.key);
    if (s.required && s.dest->empty()) return bad(std::string(s.label) + " is required");
    if (s.dest->size() > s.max) {
      return bad(std::string(s.label) + " is too long (at most " + std::to_string(s.max) +
                 " characters)");
    }
  }
  std::string quantity = text("quantity");
  if (quantity.empty()) return bad("Quantity is required");
  auto q = parse_whole(quantity, kMaxQuantity);
  if (!q) return bad("Quantity must be a whole number from 0");
  out.fields.quantity = *q;
  std::string price = text("price");
  if (price.empty()) return bad("Price is required");
  auto kobo = decimal_kobo(price, "Price");
  if (!kobo) return kobo.error();
  out.fields.price_kobo = kobo.value();
  if (form.image) {
    // The size is checked before the bytes are sniffed, and an oversized image is refused with 413
    // rather than 400.
    if (form.image->size() > max_image) {
      return ApiError{413,
                      "The image is too large (at most " + std::to_string(max_image) + " bytes)"};
    }
    // The type comes from the bytes themselves, not from any file name or declared type.
    auto type = sniff_image_type(*form.image);
    if (!type) return bad("The image must be a PNG, JPEG, GIF or WebP file");
    out.image = ImageData{*type, *form.image};
  }
  return out;
}

}  // namespace

ApiResult Service::create_product(const Principal& who, const ProductForm& form) {
  if (!who.user.company_id) return forbidden_no_company();
  auto parsed = parse_product(form, settings_.max_image_bytes);
  if (!parsed) return parsed.error();
  auto p = store_.create_product(*who.user.company_id, parsed.value().fields, parsed.value().image);
  if (!p) return storage_failure(p.error());
  return product_reply(201, p.value(), image_base_);
}

ApiResult Service::update_product(const Principal& who, const std::string& id,
                                  const ProductForm& form) {
  if (!who.user.company_id) return forbidden_no_company();
  auto parsed = parse_product(form, settings_.max_image_bytes);
  if (!parsed) return parsed.error();
  auto p =
      store_.update_product(*who.user.company_id, id, parsed.value().fields, parsed.value().image);
  if (!p) {
    if (p.error().kind == StoreErrorKind::kNotFound) return ApiError{404, "Product not found"};
    return storage_failure(p.error());
  }
  return product_reply(200, p.value(), image_base_);
}

ApiResult Service::delete_product(const Principal& who, const std::string& id) {
  if (!who.user.company_id) return forbidden_no_company();
  auto done = store_.delete_product(*who.user.company_id, id);
  if (!done) {
    if (done.error().kind == StoreErrorKind::kNotFound) return ApiError{404, "Product not found"};
    return storage_failure(done.error());
  }
  return Reply{200, json{{"message", "Product deleted"}}};
}

// Reads of one image share a single store read. The first caller for an id sets up a shared future
// and reads; callers arriving meanwhile wait on that future. After the read, a weak pointer serves
// the image from memory for as long as any caller still holds it.
shell::Result<std::shared_ptr<const ImageData>, ApiError> Service::image(
    const std::string& image_id) {
  std::promise<ImageRead> read;
  {
    std::unique_lock lock(images_mu_);
    ImageSlot& slot = images_[image_id];
    if (auto held = slot.held.lock()) return held;
    if (slot.reading.valid()) {
      auto reading = slot.reading;
      lock.unlock();
      // The lock is released before waiting, so the reader can take the mutex again to finish.
      return reading.get();
    }
    slot.reading = read.get_future().share();
  }
  ImageRead result = [&]() -> ImageRead {
    StoreResult<ImageData> img = StoreError{StoreErrorKind::kFailure, "image read failed"};
    // If an exception went uncaught, the promise would be destroyed unset and the slot never
    // cleared. Waiters, and later callers, would then get a broken-promise error instead of this
    // answer.
    try {
      img = store_.get_image(image_id);
    } catch (const std::exception& e) {
      img = StoreError{StoreErrorKind::kFailure, e.what()};  // the waiting requests are told too
    }
    if (!img) {
      if (img.error().kind == StoreErrorKind::kNotFound) return ApiError{404, "Image not found"};
      return storage_failure(img.error());
    }
    return std::make_shared<const ImageData>(std::move(img).value());
  }();
  {
    std::lock_guard lock(images_mu_);
    // The slot is looked up again under the lock rather than kept from before, because the map may
    // have changed while it was unlocked.
    ImageSlot& slot = images_[image_id];
    // Clearing the future means a failed read leaves nothing held, so the next request tries the
    // store again.
    slot.reading = {};
    if (result) slot.held = result.value();
    // Past 256 entries, only slots that hold nothing and are not being read are removed. Slots in
    // use stay, so the map can stay above 256.
    if (images_.size() > 256) {
      std::erase_if(images_, [](const auto& e) {
        return e.second.held.expired() && !e.second.reading.valid();
      });
    }
  }
  // The value is set after the slot is cleared, and every waiter gets this same result, error or
  // image.
  read.set_value(result);
  return result;
}

}  // namespace korvante::server
