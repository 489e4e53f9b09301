// Sign-in, registration, sessions and the service administrators' accounts.
#include "server/crypto.h"
#include "server/service.h"
#include "server/service_rules.h"

namespace korvante::server {

using nlohmann::json;
using namespace service_rules;

namespace {

// The answer to a request whose client closed its connection before its costly work began: no
// one reads it.
ApiError gone() {
  // No one reads this answer. It only ends the request without counting it as a failed attempt.
  return ApiError{408, "The connection was closed before the request was answered"};
}

ApiError busy() {
  // The third value is the wait in seconds, as in the 429 answers. A caller is told to retry after
  // 1 second.
  return ApiError{503, "The service is busy; please try again in a moment", 1};
}

}  // namespace

// Built once, on first use, under call_once. Login verifies against this hash when the email has
// no account, so an unknown address costs the same verify work as a known one.
const std::string& Service::dummy_hash() {
  std::call_once(dummy_once_, [this] {
    dummy_hash_ = hash_password("not a password of anyone", settings_.hash_cost);
  });
  return dummy_hash_;
}

// Returns nullopt when nothing is taken. An empty slug or email skips its check. The slug is
// checked first, so when both are taken the answer names the slug. A user found means the email is
// taken; kNotFound means it is free; any other error becomes a storage failure.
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
  // The gone check comes first, so that a request whose client left is answered 408 and not
  // reported as busy.
  if (!made && client_gone && client_gone()) return gone();
  // An empty string is treated like no result at all, so a failed hash is never stored as a
  // password.
  if (!made || made->empty()) return busy();
  // The out-parameter is written only on success. On any returned error it keeps its earlier
  // value.
  hash = std::move(*made);
  return std::nullopt;
}

ApiResult Service::start_session(const User& user, int status, json extra) {
  std::string token = new_token();
  (void)store_.delete_expired_sessions(now_ms());
  // Only the token's digest is stored; the raw token reaches the client once, in this answer. The
  // expiry is in milliseconds: a session_seconds of 3600 gives now + 3,600,000.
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
  // Attempts are throttled per email key and client address. A refusal other than 429 comes from
  // the throttle's storage and is answered as a storage failure.
  auto attempt = throttle_.begin(email_key(email.value()), client_address, now_ms());
  if (!attempt) {
    const auto& refusal = attempt.error();
    if (refusal.status != 429)
      return storage_failure(StoreError{StoreErrorKind::kFailure, refusal.detail});
    std::int64_t wait = refusal.retry_after_seconds;
    // The wait is shown in words; for example, a wait of 1 gives "1 second." and 30 gives "30
    // seconds.".
    return ApiError{429,
                    "Too many sign-in attempts. Try again in " + std::to_string(wait) +
                        (wait == 1 ? " second." : " seconds."),
                    wait};
  }
  // Read before the lookup, so that the first sign-in of an unknown email does not skip the
  // one-time build of the dummy hash.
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
  // A wrong password and an unknown email get the same 401 and are both counted as failures, so
  // the answer does not tell which one it was.
  if (!*ok || !user) {
    attempt.value().failed(now_ms());
    return ApiError{401, "Invalid email or password"};
  }
  attempt.value().succeeded();
  return start_session(user.value(), 200, json::object());
}

ApiResult Service::logout(const std::string& token) {
  // Tokens that are empty or longer than 256 characters are not looked up. Sign-out still answers
  // 200.
  if (!token.empty() && token.size() <= 256) {
    auto done = store_.delete_session(token_digest(token));
    if (!done) return storage_failure(done.error());
  }
  return Reply{200, json{{"message", "Signed out"}}};
}

ApiResult Service::register_company(const json& body, const std::string& client_address,
                                    const HashPool::Gone& client_gone) {
  // The steps run in a fixed order: cheap field checks, the per-address throttle, the conflict
  // check, the costly hash, the create, and then the session.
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
    // Only real conflicts (409) are counted against the address; a storage failure is not counted.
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
  // The new administrator is read back by email, because create_company returns the company and
  // the session needs the user's id.
  auto user = store_.find_user_by_email(email.value());
  if (!user) return storage_failure(user.error());
  return start_session(user.value(), 201,
                       json{{"username", user.value().username},
                            {"company", company_record(company.value().fields)}});
}

shell::Result<Principal, ApiError> Service::authenticate(const std::string& token) {
  if (token.empty()) return ApiError{401, "Not signed in: please sign in"};
  // The 256-character cap matches logout, so an oversized token is never digested or looked up.
  if (token.size() > 256) return ApiError{401, "Session expired or invalid: please sign in again"};
  std::string digest = token_digest(token);
  std::int64_t now = now_ms();
  // Read before the session is looked up: a session ended after this moment is not kept.
  auto generation = store_.auth_generation();
  // When the generation cannot be read, the session cache is neither used nor filled; every
  // request then goes to the store.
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

// Errors are returned as plain text, not ApiError. The hash is made directly, not through the
// request pool. The email length is checked on the trimmed text.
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
