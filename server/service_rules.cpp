// The rules the service's domains share: texts, e-mail addresses, passwords, companies, refusals
// and the clock.
#include "server/service_rules.h"

#include <chrono>

#include "server/log.h"

namespace korvante::server {

using nlohmann::json;

namespace service_rules {
namespace {

// The refusal text in check_password spells this minimum out as 6, so the two change together; it
// is counted in UTF-16 units, not bytes.
constexpr std::size_t kMinPassword = 6;

// Length as the pages count it: UTF-16 code units.
std::size_t utf16_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). A lead byte of 0xF0 or
    // above starts a four-byte sequence, which UTF-16 holds as a surrogate pair, so it counts 2.
    // Example: C3 A9 counts 1, and F0 9F 98 80 counts 2.
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

// Slugs as the pages form them: lower case, each run of white space one "-".
std::string normalize_slug(const std::string& s) {
  std::string out;
  bool in_space = false;
  // Trimming first keeps leading and trailing white space from becoming dashes. A run of white
  // space inside adds one '-' only when the next visible character arrives. Only ASCII A–Z is
  // lowered, and other bytes pass unchanged. Example: '  My  Shop\t1 ' becomes 'my-shop-1'.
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

}  // namespace

ApiError bad(std::string message) {
  return ApiError{400, std::move(message)};
}

// Only e.detail goes to the log; the answer text never carries it. Kinds not listed, kFailure
// among them, become a 500.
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
  // Empty or all-white-space input yields an empty string.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

Text field(const json& body, const char* key, const char* label, bool required, std::size_t max_len,
           bool raw) {
  auto it = body.find(key);
  std::string value;
  if (it != body.end() && !it->is_null()) {
    if (!it->is_string()) return bad(std::string(label) + " must be text");
    // A number or any other non-string value is refused, not converted. Trimming happens before
    // the NUL and length checks, so surrounding white space counts against max_len only when raw
    // is set.
    value = raw ? it->get<std::string>() : trim(it->get<std::string>());
    if (value.find('\0') != std::string::npos) {
      return bad(std::string(label) + " must not contain a NUL character");
    }
  }
  // Absent and null both arrive here as empty. With raw, only an empty value counts as missing, so
  // white space alone passes a required raw field.
  if (required && (raw ? value.empty() : trim(value).empty())) {
    return bad(std::string(label) + " is required");
  }
  // max_len is compared with bytes, so a two-byte character uses 2 of it.
  if (value.size() > max_len) {
    return bad(std::string(label) + " is too long (at most " + std::to_string(max_len) +
               " characters)");
  }
  return value;
}

bool plausible_email(const std::string& e) {
  auto at = e.find('@');
  // Needs exactly one '@' with at least one character on each side. 'a@b' passes, while '@b', 'a@'
  // and 'a@@b' fail. No dot is required.
  if (at == std::string::npos || at == 0 || at + 1 >= e.size()) return false;
  if (e.find('@', at + 1) != std::string::npos) return false;
  for (char c : e) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '<' || c == '>') return false;
  }
  return true;
}

std::optional<std::string> check_password(const std::string& password) {
  // The minimum is counted as the pages count it: three two-byte characters are 6 bytes but 3
  // units, so they are refused. The maximum is counted in bytes against kMaxPassword.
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
  // Fields are read in this order, and the first failure is returned. A request missing both name
  // and e-mail is told only about the name.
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
  // The slug is normalized after its length check, and normalizing only shortens it or keeps its
  // length. The e-mail shape is checked only after every field has passed.
  f.slug = normalize_slug(f.slug);
  if (!plausible_email(f.company_email)) return bad("Company email is not a valid email address");
  return f;
}

json company_record(const CompanyFields& f) {
  // Slug and industry are left out of this record.
  return json{{"name", f.name},
              {"address", f.address},
              {"phone", f.phone},
              {"companyEmail", f.company_email}};
}

double naira(std::int64_t kobo) {
  // Any amount within kMaxKobo (10^14, below 2^53) is exact as a double before the division.
  // Example: 1234 kobo gives 12.34.
  return static_cast<double>(kobo) / 100.0;
}

std::int64_t now_ms() {
  // Wall-clock milliseconds since the Unix epoch; the value follows any change to the system
  // clock.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ApiError forbidden_no_company() {
  return ApiError{403, "This account has no company: sign in with a company account"};
}

ApiError conflict(const StoreError& e) {
  // Any kind other than kSlugTaken gets the e-mail message.
  if (e.kind == StoreErrorKind::kSlugTaken) {
    return ApiError{409, "A company with this slug already exists"};
  }
  return ApiError{409, "An account with this email already exists"};
}

std::string username_from_email(const std::string& email) {
  // With no '@', find gives npos and the whole address is returned.
  return email.substr(0, email.find('@'));
}

// The list cache's key of a company's list.
std::string list_key(std::string_view kind, const std::string& company_id) {
  // Example: ("sales", "c1") gives "sales/c1".
  return std::string(kind) + '/' + company_id;
}

}  // namespace service_rules

}  // namespace korvante::server
