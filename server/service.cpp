// Validation, access rules and money of the REST service.
#include "server/service.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "server/crypto.h"
#include "server/http_text.h"
#include "server/image.h"
#include "server/json_writer.h"
#include "server/kept_sale.h"
#include "server/log.h"
#include "server/wait_given.h"
#include "text/ascii.h"

namespace korvante::server {
namespace {

using nlohmann::json;

// Longest texts accepted, in bytes.
constexpr std::size_t kShortText = 200;
constexpr std::size_t kEmailText = 254;
constexpr std::size_t kLongText = 2000;
constexpr std::size_t kMaxPassword = 1024;
constexpr std::size_t kMinPassword = 6;
constexpr std::size_t kMaxSaleLines = 500;
// Bounds that keep every product of price and quantity inside 64 bits and exact in a page's
// JavaScript numbers.
constexpr std::int64_t kMaxQuantity = 1'000'000'000'000;  // 10^12 units
constexpr std::int64_t kMaxLineQuantity = 1'000'000;
constexpr std::int64_t kMaxKobo = 100'000'000'000'000;  // 10^12 naira

using Text = shell::Result<std::string, ApiError>;

ApiError bad(std::string message) {
  return ApiError{400, std::move(message)};
}

ApiError storage_failure(const StoreError& e) {
  log_line(LogLevel::kError, "storage: " + e.detail);
  switch (e.kind) {
    case StoreErrorKind::kUnavailable:
      return ApiError{503, "The service is busy; please try again", 1};
    case StoreErrorKind::kStopped:
      return ApiError{503,
                      "The database cannot confirm writes: nothing was saved; please try "
                      "again in a moment",
                      1};
    case StoreErrorKind::kUncertain:
      return ApiError{503,
                      "The change may have been saved, but the database could not confirm "
                      "it: reload to check before making it again"};
    default:
      return ApiError{500, "The service could not complete the request; please try again"};
  }
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// Length as the pages count it: UTF-16 code units.
std::size_t utf16_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

// A text member of a JSON object: trimmed unless `raw`; absent or null reads as empty.
Text field(const json& body, const char* key, const char* label, bool required, std::size_t max_len,
           bool raw = false) {
  auto it = body.find(key);
  std::string value;
  if (it != body.end() && !it->is_null()) {
    if (!it->is_string()) return bad(std::string(label) + " must be text");
    value = raw ? it->get<std::string>() : trim(it->get<std::string>());
    if (value.find('\0') != std::string::npos) {
      return bad(std::string(label) + " must not contain a NUL character");
    }
  }
  if (required && (raw ? value.empty() : trim(value).empty())) {
    return bad(std::string(label) + " is required");
  }
  if (value.size() > max_len) {
    return bad(std::string(label) + " is too long (at most " + std::to_string(max_len) +
               " characters)");
  }
  return value;
}

bool plausible_email(const std::string& e) {
  auto at = e.find('@');
  if (at == std::string::npos || at == 0 || at + 1 >= e.size()) return false;
  if (e.find('@', at + 1) != std::string::npos) return false;
  for (char c : e) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '<' || c == '>') return false;
  }
  return true;
}

// Slugs as the pages form them: lower case, each run of white space one "-".
std::string normalize_slug(const std::string& s) {
  std::string out;
  bool in_space = false;
  for (char c : trim(s)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      in_space = true;
      continue;
    }
    if (in_space) out += '-';
    in_space = false;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

std::optional<std::string> check_password(const std::string& password) {
  if (utf16_length(password) < kMinPassword) return "Password must be at least 6 characters";
  if (password.size() > kMaxPassword) return "Password is too long";
  return std::nullopt;
}

shell::Result<CompanyFields, ApiError> company_fields(const json& body, const char* name_key,
                                                      const char* slug_key) {
  CompanyFields f;
  struct Spec {
    const char* key;
    const char* label;
    bool required;
    std::size_t max;
    std::string* out;
  };
  const Spec specs[] = {
      {name_key, "Company name", true, kShortText, &f.name},
      {slug_key, "Company slug", true, kShortText, &f.slug},
      {"companyEmail", "Company email", true, kEmailText, &f.company_email},
      {"phone", "Phone", false, kShortText, &f.phone},
      {"industry", "Industry", false, kShortText, &f.industry},
      {"address", "Address", false, kLongText, &f.address},
  };
  for (const auto& s : specs) {
    auto v = field(body, s.key, s.label, s.required, s.max);
    if (!v) return v.error();
    *s.out = std::move(v).value();
  }
  f.slug = normalize_slug(f.slug);
  if (!plausible_email(f.company_email)) return bad("Company email is not a valid email address");
  return f;
}

json company_record(const CompanyFields& f) {
  return json{{"name", f.name},
              {"address", f.address},
              {"phone", f.phone},
              {"companyEmail", f.company_email}};
}

json company_json(const Company& c) {
  json j{{"_id", c.id},
         {"name", c.fields.name},
         {"slug", c.fields.slug},
         {"companyEmail", c.fields.company_email},
         {"phone", c.fields.phone},
         {"industry", c.fields.industry},
         {"address", c.fields.address}};
  if (c.admin_email) j["admin"] = json{{"email", *c.admin_email}};
  return j;
}

double naira(std::int64_t kobo) {
  return static_cast<double>(kobo) / 100.0;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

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

ApiError forbidden_no_company() {
  return ApiError{403, "This account has no company: sign in with a company account"};
}

ApiError admin_only() {
  return ApiError{403, "Only a service administrator may do this"};
}

ApiError conflict(const StoreError& e) {
  if (e.kind == StoreErrorKind::kSlugTaken) {
    return ApiError{409, "A company with this slug already exists"};
  }
  return ApiError{409, "An account with this email already exists"};
}

std::string username_from_email(const std::string& email) {
  return email.substr(0, email.find('@'));
}

// The answer to a request whose client closed its connection before its costly work began: no
// one reads it.
ApiError gone() {
  return ApiError{408, "The connection was closed before the request was answered"};
}

ApiError busy() {
  return ApiError{503, "The service is busy; please try again in a moment", 1};
}

// The key that sign-in failures of an e-mail address are counted under: the address as the
// store compares it (ASCII letters in either case alike).
std::string account_key(const std::string& email) {
  return text::ascii_lower(email);
}

// An amount in naira, as decimal text, read exactly as whole kobo: more than two decimal places
// are refused rather than rounded, and so is anything outside 0 to kMaxKobo.
shell::Result<std::int64_t, ApiError> decimal_kobo(std::string_view text, const char* label) {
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
      if (!(digits.empty() && c == '0')) digits += c;
      if (point) --scale;
    } else {
      break;
    }
  }
  if (!any_digit) return not_a_number;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool minus = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) minus = text[i++] == '-';
    if (i == text.size()) return not_a_number;
    std::int64_t exponent = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000);
    }
    scale += minus ? -exponent : exponent;
  }
  if (i != text.size()) return not_a_number;
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++scale;
  }
  if (digits.empty()) return std::int64_t{0};
  if (negative) return not_a_number;
  std::int64_t kobo_scale = scale + 2;
  if (kobo_scale < 0) {
    return bad(std::string(label) + " can have at most two decimal places");
  }
  if (static_cast<std::int64_t>(digits.size()) + kobo_scale > 15) return not_a_number;
  std::int64_t kobo = 0;
  for (char c : digits) kobo = kobo * 10 + (c - '0');
  for (std::int64_t k = 0; k < kobo_scale; ++k) kobo *= 10;
  if (kobo > kMaxKobo) return not_a_number;
  return kobo;
}

// An amount paid in naira as whole kobo, rounded: the pages compute it in floating point
// (1.15 × 7 arrives as 8.049999999999999). Nothing when it is not a finite number from 0 within
// range.
std::optional<std::int64_t> amount_kobo(double v) {
  if (!std::isfinite(v) || v < 0 || v * 100 > static_cast<double>(kMaxKobo)) return std::nullopt;
  return std::llround(v * 100);
}

}  // namespace

std::string_view iso_utc(std::int64_t ms, char (&buf)[32]) {
  // Calendar arithmetic rather than gmtime_r, which takes a process-wide lock, and digits
  // written by hand: this runs once per row of every list answer.
  using namespace std::chrono;
  sys_time<milliseconds> tp{milliseconds(ms)};
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss hms{tp - day};
  int year = static_cast<int>(ymd.year());
  char* p = buf;
  if (year < 0 || year > 9999) {
    // Outside four digits: the plain form, never reached by a stored time.
    auto r = std::to_chars(p, p + 8, year);
    p = r.ptr;
  } else {
    for (int div = 1000; div > 0; div /= 10) *p++ = static_cast<char>('0' + year / div % 10);
  }
  auto two = [&p](unsigned v, char after) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
    *p++ = after;
  };
  *p++ = '-';
  two(static_cast<unsigned>(ymd.month()), '-');
  two(static_cast<unsigned>(ymd.day()), 'T');
  two(static_cast<unsigned>(hms.hours().count()), ':');
  two(static_cast<unsigned>(hms.minutes().count()), ':');
  two(static_cast<unsigned>(hms.seconds().count()), '.');
  auto milli = static_cast<unsigned>(hms.subseconds().count());
  *p++ = static_cast<char>('0' + milli / 100);
  *p++ = static_cast<char>('0' + milli / 10 % 10);
  *p++ = static_cast<char>('0' + milli % 10);
  *p++ = 'Z';
  return std::string_view(buf, static_cast<std::size_t>(p - buf));
}

std::string iso_utc(std::int64_t ms) {
  char buf[32];
  return std::string(iso_utc(ms, buf));
}

namespace {

// Sessions kept in memory at most (a few hundred bytes each).
constexpr std::size_t kKeptSessions = 20000;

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

// The list cache's key of a company's list.
std::string list_key(std::string_view kind, const std::string& company_id) {
  return std::string(kind) + '/' + company_id;
}

// The hash pool's share of the workers: a request waiting for a hash holds its worker, so
// computing and waiting together take at most half of them and cheap requests keep the rest.
HashPool sized_hash_pool(const Settings& s) {
  int budget = std::max(1, s.worker_threads / 2);
  int threads = std::min(s.hash_threads, budget);
  int queue = std::min(s.hash_queue < 0 ? threads : s.hash_queue, budget - threads);
  if (threads != s.hash_threads || (s.hash_queue >= 0 && queue != s.hash_queue)) {
    log_line(LogLevel::kWarn, "password hashing limited to " + std::to_string(threads) +
                                  " at once and " + std::to_string(queue) +
                                  " waiting: half of the " + std::to_string(s.worker_threads) +
                                  " worker threads");
  }
  return HashPool(threads, queue);
}

}  // namespace

Service::Service(Store& store, const Settings& settings)
    : store_(store),
      settings_(settings),
      image_base_(settings.image_base() + "/api/images/"),
      hashes_(sized_hash_pool(settings)),
      throttle_(store, settings),
      registrations_(ThrottleRule{
          settings.register_address_limit, settings.sign_in_window_seconds * 1000,
          settings.sign_in_backoff_seconds * 1000, settings.sign_in_max_backoff_seconds * 1000}),
      lists_(settings.list_cache_bytes),
      sessions_(kKeptSessions) {}

const std::string& Service::dummy_hash() {
  std::call_once(dummy_once_, [this] {
    dummy_hash_ = hash_password("not a password of anyone", settings_.hash_cost);
  });
  return dummy_hash_;
}

std::optional<ApiError> Service::taken(const std::string& slug, const std::string& email) {
  if (!slug.empty()) {
    auto t = store_.company_slug_taken(slug);
    if (!t) return storage_failure(t.error());
    if (t.value()) return conflict(StoreError{StoreErrorKind::kSlugTaken, {}});
  }
  if (!email.empty()) {
    auto user = store_.find_user_by_email(email);
    if (user) return conflict(StoreError{StoreErrorKind::kEmailTaken, {}});
    if (user.error().kind != StoreErrorKind::kNotFound) return storage_failure(user.error());
  }
  return std::nullopt;
}

std::optional<ApiError> Service::new_hash(const std::string& password, std::string& hash,
                                          const HashPool::Gone& client_gone) {
  auto made = hashes_.hash(password, settings_.hash_cost, client_gone);
  if (!made && client_gone && client_gone()) return gone();
  if (!made || made->empty()) return busy();
  hash = std::move(*made);
  return std::nullopt;
}

ApiResult Service::start_session(const User& user, int status, json extra) {
  std::string token = new_token();
  (void)store_.delete_expired_sessions(now_ms());
  auto done = store_.create_session(token_digest(token), user.id,
                                    now_ms() + settings_.session_seconds * 1000,
                                    settings_.max_sessions_per_user);
  if (!done) return storage_failure(done.error());
  extra["token"] = token;
  extra["role"] = user.role;
  return Reply{status, std::move(extra)};
}

ApiResult Service::login(const json& body, const std::string& client_address,
                         const HashPool::Gone& client_gone) {
  auto email = field(body, "email", "Email", true, kEmailText);
  if (!email) return email.error();
  auto password = field(body, "password", "Password", true, kMaxPassword, true);
  if (!password) return password.error();
  auto attempt = throttle_.begin(account_key(email.value()), client_address, now_ms());
  if (!attempt) {
    const auto& refusal = attempt.error();
    if (refusal.status != 429)
      return storage_failure(StoreError{StoreErrorKind::kFailure, refusal.detail});
    std::int64_t wait = refusal.retry_after_seconds;
    return ApiError{429,
                    "Too many sign-in attempts. Try again in " + std::to_string(wait) +
                        (wait == 1 ? " second." : " seconds."),
                    wait};
  }
  const std::string& dummy = dummy_hash();
  auto user = store_.find_user_by_email(email.value());
  if (!user && user.error().kind != StoreErrorKind::kNotFound) {
    return storage_failure(user.error());
  }
  auto ok =
      hashes_.verify(password.value(), user ? user.value().password_hash : dummy, client_gone);
  // Neither is counted: the password was not tried.
  if (!ok && client_gone && client_gone()) return gone();
  if (!ok) return busy();
  if (!*ok || !user) {
    attempt.value().failed(now_ms());
    return ApiError{401, "Invalid email or password"};
  }
  attempt.value().succeeded();
  return start_session(user.value(), 200, json::object());
}

ApiResult Service::logout(const std::string& token) {
  if (!token.empty() && token.size() <= 256) {
    auto done = store_.delete_session(token_digest(token));
    if (!done) return storage_failure(done.error());
  }
  return Reply{200, json{{"message", "Signed out"}}};
}

ApiResult Service::register_company(const json& body, const std::string& client_address,
                                    const HashPool::Gone& client_gone) {
  auto fields = company_fields(body, "companyName", "companySlug");
  if (!fields) return fields.error();
  auto username = field(body, "username", "Username", true, kShortText);
  if (!username) return username.error();
  auto email = field(body, "email", "Email", true, kEmailText);
  if (!email) return email.error();
  if (!plausible_email(email.value())) return bad("Email is not a valid email address");
  auto password = field(body, "password", "Password", true, kMaxPassword, true);
  if (!password) return password.error();
  if (auto weak = check_password(password.value())) return bad(*weak);
  // A conflict tells whether an address has an account: counted per client address, so that
  // addresses cannot be tried by the hundred.
  auto attempt = registrations_.begin(client_address, now_ms());
  if (!attempt) {
    std::int64_t wait = attempt.error();
    return ApiError{429,
                    "Too many registration attempts. Try again in " + std::to_string(wait) +
                        (wait == 1 ? " second." : " seconds."),
                    wait};
  }
  // Every refusal before the costly hash; the store's transaction still guards the race.
  if (auto conflict = taken(fields.value().slug, email.value())) {
    if (conflict->status == 409) attempt.value().count(now_ms());
    return *conflict;
  }
  std::string hash;
  if (auto failed = new_hash(password.value(), hash, client_gone)) return *failed;
  NewUser admin{username.value(), email.value(), hash, kRoleCompanyAdmin};
  auto company = store_.create_company(fields.value(), admin);
  if (!company) {
    auto k = company.error().kind;
    if (k == StoreErrorKind::kSlugTaken || k == StoreErrorKind::kEmailTaken) {
      attempt.value().count(now_ms());
      return conflict(company.error());
    }
    return storage_failure(company.error());
  }
  auto user = store_.find_user_by_email(email.value());
  if (!user) return storage_failure(user.error());
  return start_session(user.value(), 201,
                       json{{"username", user.value().username},
                            {"company", company_record(company.value().fields)}});
}

shell::Result<Principal, ApiError> Service::authenticate(const std::string& token) {
  if (token.empty()) return ApiError{401, "Not signed in: please sign in"};
  if (token.size() > 256) return ApiError{401, "Session expired or invalid: please sign in again"};
  std::string digest = token_digest(token);
  std::int64_t now = now_ms();
  // Read before the session is looked up: a session ended after this moment is not kept.
  auto generation = store_.auth_generation();
  if (generation) {
    if (auto kept = sessions_.find(digest, *generation, now)) return Principal{*kept};
  }
  std::int64_t expires_ms = 0;
  auto user = store_.session_user(digest, now, &expires_ms);
  if (!user) {
    if (user.error().kind == StoreErrorKind::kNotFound) {
      return ApiError{401, "Session expired or invalid: please sign in again"};
    }
    return storage_failure(user.error());
  }
  if (generation) sessions_.keep(digest, user.value(), expires_ms, *generation);
  return Principal{std::move(user).value()};
}

std::optional<Service::KeptList> Service::kept_list(const std::string& token,
                                                    std::string_view kind) {
  auto generation = store_.auth_generation();
  if (!generation || token.empty() || token.size() > 256) return std::nullopt;
  auto user = sessions_.find(token_digest(token), *generation, now_ms());
  if (!user || !user->company_id) return std::nullopt;
  auto version = store_.known_version(*user->company_id);
  if (!version) return std::nullopt;
  std::string key = list_key(kind, *user->company_id);
  auto text = lists_.find_kept(key, *version);
  if (!text) return std::nullopt;
  KeptList out{std::move(user), Reply{}};
  out.reply.etag = list_etag(key, *version);
  out.reply.text = std::move(text);
  return out;
}

ApiResult Service::me(const Principal& who) {
  json out{{"role", who.user.role},
           {"username", who.user.username},
           {"email", who.user.email},
           {"company", nullptr}};
  if (who.user.company_id) {
    auto company = store_.get_company(*who.user.company_id);
    if (!company) {
      // Removed since the session was checked: the session has gone with it.
      if (company.error().kind == StoreErrorKind::kNotFound) {
        return ApiError{401, "Session expired or invalid: please sign in again"};
      }
      return storage_failure(company.error());
    }
    out["company"] = company_record(company.value().fields);
  }
  return Reply{200, std::move(out)};
}

json Service::product_json(const Product& p, bool with_description) const {
  json j{{"_id", p.id},
         {"name", p.fields.name},
         {"sku", p.fields.sku},
         {"category", p.fields.category},
         {"quantity", p.fields.quantity},
         {"price", naira(p.fields.price_kobo)},
         {"image", p.image_id.empty() ? std::string() : image_base_ + p.image_id},
         {"createdAt", iso_utc(p.created_ms)}};
  if (with_description) j["description"] = p.fields.description;
  return j;
}

std::string Service::list_etag(const std::string& key, std::int64_t version) const {
  // The digest names the company, the list, its version, the store's epoch and what else the
  // text holds, so that no two answers that may differ share one; the version after it lets a
  // caller that holds the list be told what changed since.
  std::string epoch = store_.version_epoch();
  std::string named;
  named.reserve(key.size() + epoch.size() + image_base_.size() + 24);
  named.append(key).append(1, '/').append(std::to_string(version)).append(1, '/');
  named.append(epoch).append(1, '/').append(image_base_);
  // A tag is a function of what it names: the last one made on this thread is made again for
  // every request that revalidates the same list.
  thread_local std::string last_named;
  thread_local std::string last_tag;
  if (named == last_named) return last_tag;
  std::string digest = token_digest(named);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag;
  for (std::size_t i = 0; i < 16; ++i) {
    auto b = static_cast<unsigned char>(digest[i]);
    tag += kHex[b >> 4];
    tag += kHex[b & 15];
  }
  tag += '-' + std::to_string(version);
  last_named = std::move(named);
  last_tag = tag;
  return tag;
}

namespace {

// The version a list tag of ours names; none for any other text.
std::optional<std::int64_t> tagged_version(std::string_view tag) {
  auto dash = tag.rfind('-');
  if (dash == std::string_view::npos || dash + 1 >= tag.size() || tag.size() - dash > 19) {
    return std::nullopt;
  }
  std::int64_t v = 0;
  for (char c : tag.substr(dash + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The body of a changes answer: the added rows as the list writes them, the numbers changed
// under `field`, and no removals (the writes told never remove a row).
std::string changes_body(const ListCache::Changes& changes, std::string_view field) {
  std::string out = R"({"added":[)";
  out += changes.rows;
  out += "],";
  std::string rest;
  JsonWriter w(rest);
  w.begin_object();
  w.key("changed");
  w.begin_array();
  for (const auto& [id, value] : changes.numbers) {
    w.begin_object();
    w.key("_id"), w.value(id);
    w.key(field), w.value(value);
    w.end_object();
  }
  w.end_array();
  w.key("removed");
  w.begin_array();
  w.end_array();
  w.end_object();
  out.append(rest, 1);
  return out;
}

}  // namespace

ApiResult Service::list_answer(const std::string& company_id, std::string_view kind,
                               std::string_view field, const ListAsk& ask, const ListRows& rows) {
  auto version = store_.data_version(company_id);
  if (!version && version.error().kind != StoreErrorKind::kNotFound) {
    return storage_failure(version.error());
  }
  Reply reply;
  std::string built;
  std::string key = list_key(kind, company_id);
  if (version) {
    reply.etag = list_etag(key, version.value());
    auto held = entity_tags(ask.held);
    for (auto tag : held) {
      if (tag == reply.etag || tag == "*") {
        reply.unchanged = true;
        return reply;
      }
    }
    if (ask.changes && !held.empty()) {
      auto since = tagged_version(held.front());
      if (since && *since < version.value() && list_etag(key, *since) == held.front()) {
        if (auto changes = lists_.changes(key, *since, version.value())) {
          reply.status = 226;
          reply.text = changes_body(*changes, field);
          reply.changes_since = std::string(held.front());
          return reply;
        }
      }
    }
    std::size_t last_size = 0;
    if (auto kept = lists_.find(key, version.value(), last_size)) {
      reply.text = std::move(kept);
      return reply;
    }
    built.reserve(last_size + last_size / 8);
  }
  JsonWriter w(built);
  ListCache::SpotsBuilder spots;
  w.begin_array();
  auto done = rows(w, spots);
  w.end_array();
  if (!done) return storage_failure(done.error());
  if (version) {
    // Kept, it holds its whole buffer: one that grew past its reserve by doubling is made tight.
    if (built.capacity() - built.size() > built.size() / 8) built.shrink_to_fit();
    auto text = std::make_shared<const std::string>(std::move(built));
    lists_.keep(key, version.value(), text, spots.take());
    reply.text = std::move(text);
  } else {
    reply.text = std::move(built);
  }
  return reply;
}

ApiResult Service::list_products(const Principal& who, const ListAsk& ask) {
  if (!who.user.company_id) return Reply{200, json::array()};
  // Where each stock figure stands is noted, so that a sale can rewrite it in the kept answer.
  return list_answer(*who.user.company_id, "products", "quantity", ask,
                     [&](JsonWriter& w, ListCache::SpotsBuilder& spots) {
                       return store_.scan_products(
                           *who.user.company_id, [&](const ProductListRow& p) {
                             char date[32];
                             w.begin_object();
                             w.key("_id"), w.value(p.id);
                             w.key("name"), w.value(p.name);
                             w.key("sku"), w.value(p.sku);
                             w.key("category"), w.value(p.category);
                             w.key("quantity");
                             spots.add(p.id, w.size());
                             w.value(p.quantity);
                             w.key("price"), w.value(naira(p.price_kobo));
                             w.key("image");
                             if (p.image_id.empty()) {
                               w.value(std::string_view());
                             } else {
                               w.value(image_base_, p.image_id);
                             }
                             w.key("createdAt"), w.value(iso_utc(p.created_ms, date));
                             w.end_object();
                           });
                     });
}

ApiResult Service::get_product(const Principal& who, const std::string& id) {
  if (!who.user.company_id) return ApiError{404, "Product not found"};
  auto p = store_.get_product(*who.user.company_id, id);
  if (!p) {
    if (p.error().kind == StoreErrorKind::kNotFound) return ApiError{404, "Product not found"};
    return storage_failure(p.error());
  }
  return Reply{200, product_json(p.value(), true)};
}

namespace {

struct ParsedProduct {
  ProductFields fields;
  std::optional<ImageData> image;
};

shell::Result<ParsedProduct, ApiError> parse_product(const ProductForm& form,
                                                     std::size_t max_image) {
  ParsedProduct out;
  auto text = [&](const char* key) -> std::string {
    auto it = form.text.find(key);
    return it == form.text.end() ? std::string() : trim(it->second);
  };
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
    if (form.image->size() > max_image) {
      return ApiError{413,
                      "The image is too large (at most " + std::to_string(max_image) + " bytes)"};
    }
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
  return Reply{201, product_json(p.value(), true)};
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
  return Reply{200, product_json(p.value(), true)};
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
      return reading.get();
    }
    slot.reading = read.get_future().share();
  }
  ImageRead result = [&]() -> ImageRead {
    StoreResult<ImageData> img = StoreError{StoreErrorKind::kFailure, "image read failed"};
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
    ImageSlot& slot = images_[image_id];
    slot.reading = {};
    if (result) slot.held = result.value();
    if (images_.size() > 256) {
      std::erase_if(images_, [](const auto& e) {
        return e.second.held.expired() && !e.second.reading.valid();
      });
    }
  }
  read.set_value(result);
  return result;
}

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

ApiResult Service::admin_companies(const Principal& who) {
  if (!who.is_super_admin()) return admin_only();
  auto list = store_.list_companies();
  if (!list) return storage_failure(list.error());
  json out = json::array();
  for (const auto& c : list.value()) out.push_back(company_json(c));
  return Reply{200, std::move(out)};
}

ApiResult Service::admin_stats(const Principal& who) {
  if (!who.is_super_admin()) return admin_only();
  auto n = store_.count_companies();
  if (!n) return storage_failure(n.error());
  return Reply{200, json{{"total", n.value()}}};
}

ApiResult Service::admin_create_company(const Principal& who, const json& body) {
  if (!who.is_super_admin()) return admin_only();
  auto fields = company_fields(body, "name", "slug");
  if (!fields) return fields.error();
  auto email = field(body, "adminEmail", "Administrator email", false, kEmailText);
  if (!email) return email.error();
  auto password = field(body, "adminPassword", "Administrator password", false, kMaxPassword, true);
  if (!password) return password.error();
  std::optional<NewUser> admin;
  bool admin_wanted = !email.value().empty() || !password.value().empty();
  if (admin_wanted) {
    if (email.value().empty()) return bad("Administrator email is required with a password");
    if (!plausible_email(email.value())) {
      return bad("Administrator email is not a valid email address");
    }
    if (auto weak = check_password(password.value())) return bad(*weak);
  }
  if (auto conflict = taken(fields.value().slug, admin_wanted ? email.value() : std::string())) {
    return *conflict;
  }
  if (admin_wanted) {
    std::string hash;
    if (auto failed = new_hash(password.value(), hash)) return *failed;
    admin = NewUser{username_from_email(email.value()), email.value(), hash, kRoleCompanyAdmin};
  }
  auto company = store_.create_company(fields.value(), admin);
  if (!company) {
    auto k = company.error().kind;
    if (k == StoreErrorKind::kSlugTaken || k == StoreErrorKind::kEmailTaken) {
      return conflict(company.error());
    }
    return storage_failure(company.error());
  }
  return Reply{201, company_json(company.value())};
}

ApiResult Service::admin_update_company(const Principal& who, const std::string& id,
                                        const json& body) {
  if (!who.is_super_admin()) return admin_only();
  auto fields = company_fields(body, "name", "slug");
  if (!fields) return fields.error();
  auto company = store_.update_company(id, fields.value());
  if (!company) {
    auto k = company.error().kind;
    if (k == StoreErrorKind::kNotFound) return ApiError{404, "Company not found"};
    if (k == StoreErrorKind::kSlugTaken) return conflict(company.error());
    return storage_failure(company.error());
  }
  return Reply{200, company_json(company.value())};
}

ApiResult Service::admin_delete_company(const Principal& who, const std::string& id) {
  if (!who.is_super_admin()) return admin_only();
  auto done = store_.delete_company(id);
  if (!done) {
    if (done.error().kind == StoreErrorKind::kNotFound) return ApiError{404, "Company not found"};
    return storage_failure(done.error());
  }
  return Reply{200, json{{"message", "Company deleted"}}};
}

shell::Result<User, std::string> Service::create_superadmin(const std::string& raw_email,
                                                            const std::string& password) {
  std::string email = trim(raw_email);
  if (!plausible_email(email) || email.size() > kEmailText) {
    return std::string("not a valid email address: ") + email;
  }
  if (auto weak = check_password(password)) return *weak;
  std::string hash = hash_password(password, settings_.hash_cost);
  if (hash.empty()) return std::string("could not hash the password (out of memory)");
  auto user =
      store_.create_service_user(NewUser{username_from_email(email), email, hash, kRoleSuperAdmin});
  if (!user) {
    if (user.error().kind == StoreErrorKind::kEmailTaken) {
      return std::string("an account with this email already exists");
    }
    return "storage: " + user.error().detail;
  }
  return std::move(user).value();
}

}  // namespace korvante::server
