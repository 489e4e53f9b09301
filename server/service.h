// The domain rules of the REST service: who may do what, what input is valid, how money is
// counted. Takes parsed requests (JSON values, product forms) and gives JSON answers or an error
// with an HTTP status and a message for the pages. Knows nothing of HTTP framing or SQL.
//
// Thread-safety: one Service is shared by all worker threads; its members may be called at the
// same time from any thread (its state is the Store's, the throttle's, the hash pool's and the
// list cache's, each thread-safe, and constants).
#pragma once

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/address_throttle.h"
#include "server/body.h"
#include "server/hash_pool.h"
#include "server/json_writer.h"
#include "server/list_cache.h"
#include "server/session_cache.h"
#include "server/settings.h"
#include "server/sign_in_throttle.h"
#include "server/store.h"
#include "shell/result.h"

namespace korvante::server {

inline constexpr const char* kRoleSuperAdmin = "super_admin";
inline constexpr const char* kRoleCompanyAdmin = "company_admin";

struct ApiError {
  int status;
  std::string message;
  std::int64_t retry_after_seconds = 0;  // when above 0, sent as the Retry-After header
};

struct Reply {
  Reply() = default;
  Reply(int s, nlohmann::json b) : status(s), body(std::move(b)) {}
  int status = 200;
  nlohmann::json body;
  // When not empty: the body as JSON text already, sent instead of `body` (a kept list's text
  // is shared with the list cache, not copied).
  Body text;
  // When not empty: the entity tag of the body (without quotes). The HTTP front sends it as a
  // weak ETag (the same for every content coding of the body) with Cache-Control: no-cache
  // and Vary: x-auth-token, and answers a matching If-None-Match with 304.
  std::string etag;
  // The caller holds the answer tagged `etag` already: 304 without a body.
  bool unchanged = false;
  // When not empty: the body is what changed since the answer tagged so (status 226), not the
  // answer itself; see ListAsk.
  std::string changes_since;
};

// The instance manipulation that asks a list for its changes (A-IM request header).
inline constexpr const char* kListChanges = "list-changes";

// What a list request says of the list its caller holds. `held` is its If-None-Match value.
// With `changes` (the request's A-IM names kListChanges), a caller that holds an earlier
// version gets only what changed since, when the service can tell: status 226 with
//   {"added": [rows], "changed": [{"_id": id, <field>: value}], "removed": [ids]}
// where the new list is the added rows, first and in that order, then the held rows without
// the removed ones, each changed row with its fields replaced. Otherwise the whole list.
struct ListAsk {
  std::string_view held;
  bool changes = false;
};

using ApiResult = shell::Result<Reply, ApiError>;

// The signed-in account of a request.
struct Principal {
  User user;
  bool is_super_admin() const { return user.role == kRoleSuperAdmin; }
};

// The parts of a product's multipart form. `text` holds the text parts by name; `image` the
// bytes of the file part `image`, when one came.
struct ProductForm {
  std::map<std::string, std::string> text;
  std::optional<std::string> image;
};

class Service {
 public:
  Service(Store& store, const Settings& settings);

  // `client_address` is the caller's address as the HTTP front determined it (a forwarding
  // header only from a trusted proxy); sign-in failures are also counted per address.
  // `client_gone`, when given, tells whether the caller's client has closed its connection: a
  // password is then not hashed (nobody would hear the answer).
  ApiResult login(const nlohmann::json& body, const std::string& client_address,
                  const HashPool::Gone& client_gone = {});
  // Registrations refused as taken are counted per `client_address`.
  ApiResult register_company(const nlohmann::json& body, const std::string& client_address,
                             const HashPool::Gone& client_gone = {});
  // Ends the session of `token`; an unknown or missing token is no error.
  ApiResult logout(const std::string& token);
  // The account of a session token; 401 when it is missing, unknown or expired.
  shell::Result<Principal, ApiError> authenticate(const std::string& token);
  // The answer of list_products ("products") or list_sales ("sales") when memory alone gives
  // it, without a query or a wait: the session checked already and unchanged since, the
  // company's version known and its list kept at that version. Nothing otherwise (then ask
  // authenticate and the list as usual); never a refusal.
  struct KeptList {
    std::shared_ptr<const User> user;  // the session cache's, not a copy
    Reply reply;
  };
  std::optional<KeptList> kept_list(const std::string& token, std::string_view kind);
  ApiResult me(const Principal& who);

  ApiResult list_products(const Principal& who, const ListAsk& ask = {});
  ApiResult get_product(const Principal& who, const std::string& id);
  ApiResult create_product(const Principal& who, const ProductForm& form);
  ApiResult update_product(const Principal& who, const std::string& id, const ProductForm& form);
  ApiResult delete_product(const Principal& who, const std::string& id);
  // An image shared with every answer that is sending it at the time, so that many clients
  // reading it slowly hold one copy between them.
  shell::Result<std::shared_ptr<const ImageData>, ApiError> image(const std::string& image_id);

  ApiResult list_sales(const Principal& who, const ListAsk& ask = {});
  // `key_header`, when given, is the request's Idempotency-Key (sent empty is a malformed key,
  // not none) and `raw_body` the body it came with: the sale is recorded once for every request
  // with that key and body.
  ApiResult sell(const Principal& who, const nlohmann::json& body,
                 std::optional<std::string_view> key_header = std::nullopt,
                 std::string_view raw_body = {});
  // sell without waiting for the store: `done` is given, once and from any thread (perhaps
  // before this returns), the function that makes the answer, to be run wherever the caller
  // likes.
  using Answered = std::function<void(std::function<ApiResult()> answer)>;
  void sell_then(const Principal& who, const nlohmann::json& body,
                 std::optional<std::string_view> key_header, std::string_view raw_body,
                 Answered done);
  ApiResult delete_sale(const Principal& who, const std::string& id);

  ApiResult admin_companies(const Principal& who);
  ApiResult admin_stats(const Principal& who);
  ApiResult admin_create_company(const Principal& who, const nlohmann::json& body);
  ApiResult admin_update_company(const Principal& who, const std::string& id,
                                 const nlohmann::json& body);
  ApiResult admin_delete_company(const Principal& who, const std::string& id);

  // Adds a service administrator (the create-superadmin command). Fails with a message.
  shell::Result<User, std::string> create_superadmin(const std::string& email,
                                                     const std::string& password);

 private:
  ApiResult start_session(const User& user, int status, nlohmann::json extra);
  // A list answer of a company: the kept one while the company's data version stays, else an
  // array of what `rows` writes, then kept with the spots it noted; or what changed since the
  // version the caller holds, the numbers rewritten in the list being its rows' `field`.
  using ListRows = std::function<StoreResult<Done>(JsonWriter&, ListCache::SpotsBuilder&)>;
  ApiResult list_answer(const std::string& company_id, std::string_view kind,
                        std::string_view field, const ListAsk& ask, const ListRows& rows);
  // The entity tag of the list kept under `key` at `version`.
  std::string list_etag(const std::string& key, std::int64_t version) const;
  // 409 when the slug or the e-mail address is taken (either may be empty: not checked).
  std::optional<ApiError> taken(const std::string& slug, const std::string& email);
  std::optional<ApiError> new_hash(const std::string& password, std::string& hash,
                                   const HashPool::Gone& client_gone = {});

  Store& store_;
  const Settings& settings_;
  std::string image_base_;  // absolute address that image paths are appended to
  // The hash verified against for unknown accounts, so that both take equally long: made at the
  // first sign-in, known account or not, rather than at every start.
  const std::string& dummy_hash();
  std::once_flag dummy_once_;
  std::string dummy_hash_;
  HashPool hashes_;
  SignInThrottle throttle_;
  AddressThrottle registrations_;
  ListCache lists_;
  SessionCache sessions_;
  // Images some answer still holds, or that a request is reading, by id (an id names one
  // content for good): requests for one image at the same time read it once between them.
  using ImageRead = shell::Result<std::shared_ptr<const ImageData>, ApiError>;
  struct ImageSlot {
    std::weak_ptr<const ImageData> held;
    std::shared_future<ImageRead> reading;
  };
  std::mutex images_mu_;
  std::unordered_map<std::string, ImageSlot> images_;
};

// Time stamps of answers: ISO 8601 in UTC with milliseconds ("2026-01-02T03:04:05.678Z").
std::string iso_utc(std::int64_t ms);
// The same into `buf`, without allocating; the answer views `buf`.
std::string_view iso_utc(std::int64_t ms, char (&buf)[32]);

}  // namespace korvante::server
