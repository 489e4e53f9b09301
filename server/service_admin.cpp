// The service administrators' view of the companies.
#include "server/service.h"
#include "server/service_rules.h"

namespace korvante::server {

using nlohmann::json;
using namespace service_rules;

namespace {

// Builds the company object every answer in this file returns. The "admin" key is present only
// when the company has an administrator email; otherwise the key is left out rather than set to
// null.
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

// This is the 403 refusal shared by every handler here. Each handler checks is_super_admin before
// it touches the store, so a refused caller causes no storage read.
ApiError admin_only() {
  return ApiError{403, "Only a service administrator may do this"};
}

}  // namespace

ApiResult Service::admin_companies(const Principal& who) {
  if (!who.is_super_admin()) return admin_only();
  auto list = store_.list_companies();
  if (!list) return storage_failure(list.error());
  // Because it starts as an array, a store with no companies is answered with [] rather than null.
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

// A company is created with an optional administrator account. Email and password are both read as
// not required, and the account is made only when either one is given.
ApiResult Service::admin_create_company(const Principal& who, const json& body) {
  if (!who.is_super_admin()) return admin_only();
  auto fields = company_fields(body, "name", "slug");
  if (!fields) return fields.error();
  auto email = field(body, "adminEmail", "Administrator email", false, kEmailText);
  if (!email) return email.error();
  auto password = field(body, "adminPassword", "Administrator password", false, kMaxPassword, true);
  if (!password) return password.error();
  std::optional<NewUser> admin;
  // A password without an email is refused. An email without a password still goes through
  // check_password, with an empty password.
  bool admin_wanted = !email.value().empty() || !password.value().empty();
  if (admin_wanted) {
    if (email.value().empty()) return bad("Administrator email is required with a password");
    if (!plausible_email(email.value())) {
      return bad("Administrator email is not a valid email address");
    }
    if (auto weak = check_password(password.value())) return bad(*weak);
  }
  // The slug is always checked, but the email only when an administrator is wanted, because taken
  // skips an empty email. Conflicts are refused here, before the costly hash.
  if (auto conflict = taken(fields.value().slug, admin_wanted ? email.value() : std::string())) {
    return *conflict;
  }
  if (admin_wanted) {
    std::string hash;
    if (auto failed = new_hash(password.value(), hash)) return *failed;
    admin = NewUser{username_from_email(email.value()), email.value(), hash, kRoleCompanyAdmin};
  }
  // The store can still report a taken slug or email if another request created one after the
  // check above. That case is answered as a conflict, like the early check.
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
  // No user is created on update, so the slug is the only conflict the store reports here. A
  // missing id gives 404.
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

}  // namespace korvante::server
