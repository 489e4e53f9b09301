// What the service's files by domain share: the bounds of input, the checks of texts, e-mail
// addresses, passwords and companies, the refusals more than one domain gives, and the clock.
// Internal to the service (service*.cpp); free functions, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "server/service.h"
#include "server/store.h"
#include "shell/result.h"

namespace korvante::server::service_rules {

// Longest texts accepted, in bytes.
constexpr std::size_t kShortText = 200;
constexpr std::size_t kEmailText = 254;
constexpr std::size_t kLongText = 2000;
constexpr std::size_t kMaxPassword = 1024;
// Bound that keeps every amount inside 64 bits and exact in a page's JavaScript numbers.
constexpr std::int64_t kMaxKobo = 100'000'000'000'000;  // 10^12 naira

using Text = shell::Result<std::string, ApiError>;

ApiError bad(std::string message);
// Logs the store's failure and gives the answer the pages show for it.
ApiError storage_failure(const StoreError& e);
ApiError forbidden_no_company();
// 409 for a slug or an e-mail address taken.
ApiError conflict(const StoreError& e);

std::string trim(std::string_view s);
// A text member of a JSON object: trimmed unless `raw`; absent or null reads as empty.
Text field(const nlohmann::json& body, const char* key, const char* label, bool required,
           std::size_t max_len, bool raw = false);
bool plausible_email(const std::string& e);
std::string username_from_email(const std::string& email);
// Why a password is refused; nothing when it is accepted.
std::optional<std::string> check_password(const std::string& password);
// A company's fields from a request, its name and slug under the keys given.
shell::Result<CompanyFields, ApiError> company_fields(const nlohmann::json& body,
                                                      const char* name_key, const char* slug_key);
// A company as the sign-in and account answers show it.
nlohmann::json company_record(const CompanyFields& f);

double naira(std::int64_t kobo);
std::int64_t now_ms();
// The list cache's key of a company's list.
std::string list_key(std::string_view kind, const std::string& company_id);

}  // namespace korvante::server::service_rules
