// Storage of the REST service: companies, users, sessions, products, their images and sales.
// One interface with one file per database (sqlite_store.cpp, postgres_store.cpp). Every
// company-data operation takes the company's id and touches only that company's rows; ids of other
// companies read as not found. Each write runs in one transaction: it happens whole or not at all.
//
// Thread-safety: a Store is shared by all worker threads; every member may be called from any
// thread at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.h"
#include "text/ascii.h"

namespace korvante::server {

enum class StoreErrorKind {
  kNotFound,           // no such record (for this company)
  kSlugTaken,          // a company with this slug exists
  kEmailTaken,         // an account with this e-mail address exists
  kUnknownProduct,     // a sale line names a product the company does not have (detail: its id)
  kInsufficientStock,  // a sale line asks for more than the stock (detail: name; available)
  kRejected,           // the caller's check refused the sale (amount paid)
  kFailure,            // the database failed (detail: its message, for the log only)
  kUnavailable,        // the database could not be reached; nothing was written, the request may
                       // be tried again
  kUncertain,          // the write may or may not have been saved: its end was not confirmed
  kStopped,            // the store takes no more writes: it could not confirm an earlier one
  kKeyReused,          // a sale's key came before with another request
  kKeyBusy,            // a sale's key is being recorded by another call that has not ended
};

struct StoreError {
  StoreErrorKind kind;
  std::string detail;
  std::int64_t available = 0;
};

template <class T>
using StoreResult = shell::Result<T, StoreError>;

struct Done {};

struct CompanyFields {
  std::string name, slug, company_email, phone, industry, address;
};

struct Company {
  std::string id;
  CompanyFields fields;
  std::optional<std::string> admin_email;  // the company's first administrator account
};

struct NewUser {
  std::string username, email, password_hash, role;
};

// The key an e-mail address is compared under, as SQLite's NOCASE compares: ASCII letters in
// either case alike. Accounts are unique by it and sign-in failures are counted under it.
inline std::string email_key(std::string_view email) {
  return text::ascii_lower(email);
}

struct User {
  std::string id;
  std::optional<std::string> company_id;  // none for a service administrator
  std::string username, email, role, password_hash;
};

struct ImageData {
  std::string content_type;
  std::string bytes;
};

struct ProductFields {
  std::string name, sku, category, description;
  std::int64_t quantity = 0;
  std::int64_t price_kobo = 0;
};

struct Product {
  std::string id;
  ProductFields fields;
  std::string image_id;  // empty when the product has no image
  std::int64_t created_ms = 0;
};

struct Sale {
  std::string id, receipt_no, product_name, product_sku, customer_name, notes;
  std::int64_t quantity_sold = 0, unit_price_kobo = 0, total_kobo = 0, created_ms = 0;
};

// Failed sign-ins of one account key, counted across every server process on the database.
struct SignInFailures {
  std::int64_t count = 0;            // failures since the count last started
  std::int64_t last_failure_ms = 0;  // time of the latest failure; 0 when there is none
};

// One row of a list as the list answers show it, its texts viewing the store's own buffers:
// valid only during the callback that receives it.
struct ProductListRow {
  std::string_view id, name, sku, category, image_id;  // image_id empty when there is none
  std::int64_t quantity = 0, price_kobo = 0, created_ms = 0;
};
struct SaleListRow {
  std::string_view id, receipt_no, product_name, product_sku, customer_name, notes;
  std::int64_t quantity_sold = 0, unit_price_kobo = 0, total_kobo = 0, created_ms = 0;
};
template <class Row>
using RowSink = std::function<void(const Row&)>;

// A sale as recorded: its lines under the new receipt number, and what it changed in the
// product list, so that a list kept from just before the sale can be brought up to it.
struct RecordedSale {
  // With a key: the answer stored with it. When `replayed`, the key's sale was recorded before
  // and this is all there is (no lines, nothing changed).
  std::string answer;
  bool replayed = false;
  std::vector<Sale> lines;
  std::int64_t version = 0;  // the company's data version after the sale (one above before it)
  std::vector<std::pair<std::string, std::int64_t>> stock;  // product id, quantity after it
};

struct SaleLine {
  std::string product_id;
  std::int64_t quantity = 0;
};

struct SaleRequest {
  std::vector<SaleLine> lines;
  std::string customer_name, notes;
  std::int64_t created_ms = 0;
  // Called inside the transaction with the sale's total in kobo; false rolls the sale back with
  // kRejected.
  std::function<bool(std::int64_t total_kobo)> accept_total;
  // Called once the sale is committed, before record_sale returns. Sales committed together
  // are told in the order they were recorded, before any of their callers goes on.
  std::function<void(const RecordedSale&)> committed;
  // When `key` is not empty: the client's key of this sale, kept per company with `key_digest`
  // (of the request it came with) and the text `answer` builds, in the sale's transaction, for
  // kSaleKeyKeepMs after created_ms. Again with the same digest in that time, the sale is not
  // recorded again: the stored answer is returned; with another digest, kKeyReused.
  std::string key, key_digest;
  std::function<std::string(const RecordedSale&)> answer;
};

inline constexpr std::int64_t kSaleKeyKeepMs = 24LL * 3600 * 1000;

class Store {
 public:
  virtual ~Store() = default;

  // Companies and accounts. create_company makes the company and, when given, its first
  // account in one transaction.
  virtual StoreResult<Company> create_company(const CompanyFields& fields,
                                              const std::optional<NewUser>& admin) = 0;
  virtual StoreResult<Company> get_company(const std::string& id) = 0;
  virtual StoreResult<std::vector<Company>> list_companies() = 0;
  virtual StoreResult<std::int64_t> count_companies() = 0;
  virtual StoreResult<Company> update_company(const std::string& id,
                                              const CompanyFields& fields) = 0;
  // Removes the company with its users, sessions, products, images and sales.
  virtual StoreResult<Done> delete_company(const std::string& id) = 0;
  // A user without a company (a service administrator).
  virtual StoreResult<User> create_service_user(const NewUser& user) = 0;
  virtual StoreResult<User> find_user_by_email(const std::string& email) = 0;
  // Whether a company has this slug; a check before costly work, the write still guards.
  virtual StoreResult<bool> company_slug_taken(const std::string& slug) = 0;

  // Sessions, by the digest of their token. create_session keeps the user's `keep_per_user`
  // sessions that end last, the new one among them, and ends the others in the same
  // transaction. delete_session ends one session; an unknown digest is no error.
  virtual StoreResult<Done> create_session(const std::string& digest, const std::string& user_id,
                                           std::int64_t expires_ms, std::int64_t keep_per_user) = 0;
  // The account of an unexpired session; `expires_ms`, when given, is set to when it expires.
  virtual StoreResult<User> session_user(const std::string& digest, std::int64_t now_ms,
                                         std::int64_t* expires_ms = nullptr) = 0;
  virtual StoreResult<Done> delete_session(const std::string& digest) = 0;
  virtual StoreResult<Done> delete_expired_sessions(std::int64_t now_ms) = 0;

  // update_product keeps the stored image when `image` is empty.
  virtual StoreResult<Product> get_product(const std::string& company_id,
                                           const std::string& id) = 0;
  virtual StoreResult<Product> create_product(const std::string& company_id,
                                              const ProductFields& fields,
                                              const std::optional<ImageData>& image) = 0;
  virtual StoreResult<Product> update_product(const std::string& company_id, const std::string& id,
                                              const ProductFields& fields,
                                              const std::optional<ImageData>& image) = 0;
  virtual StoreResult<Done> delete_product(const std::string& company_id,
                                           const std::string& id) = 0;
  virtual StoreResult<ImageData> get_image(const std::string& image_id) = 0;
  // The company's products, most recent first, without their descriptions, given one at a time
  // to `row`.
  virtual StoreResult<Done> scan_products(const std::string& company_id,
                                          const RowSink<ProductListRow>& row) = 0;

  // Checks and lowers every line's stock and records the lines under one new receipt number.
  virtual StoreResult<RecordedSale> record_sale(const std::string& company_id,
                                                const SaleRequest& request) = 0;
  // record_sale without waiting: `done` is given its result once, from any thread (this one
  // when the store cannot do better), perhaps before this returns. The store keeps the request
  // until then.
  virtual void record_sale_then(const std::string& company_id,
                                std::shared_ptr<const SaleRequest> request,
                                std::function<void(StoreResult<RecordedSale>)> done) {
    done(record_sale(company_id, *request));
  }
  // Removes one sale line and gives its quantity back to the product when it still exists.
  virtual StoreResult<Done> delete_sale(const std::string& company_id, const std::string& id) = 0;
  // The company's sales, most recent receipt first, the lines of one receipt in the order they
  // were sold, given one at a time to `row`.
  virtual StoreResult<Done> scan_sales(const std::string& company_id,
                                       const RowSink<SaleListRow>& row) = 0;

  // The version of a company's product and sale lists: raised in the same transaction as every
  // write that changes what scan_products or scan_sales give for it, never lowered, so that an
  // answer built at one version can be reused while the version stays (by any process).
  virtual StoreResult<std::int64_t> data_version(const std::string& company_id) = 0;
  // Where a version once read may still be lost (a write read a moment before it was on disk,
  // then a crash of the machine), and the next write take it again with other lists: a text
  // that names this opening of the database, so that answers tagged before it are not taken
  // for answers after it. Empty where a version read is always on disk.
  virtual std::string version_epoch() const { return {}; }

  // A number that changes after every committed write that may end a session or change an
  // account (a session removed or changed, an account changed or removed), in this process or
  // in any other on the same database, before that write's caller hears of it. Nothing where
  // this store cannot know that without a query.
  virtual std::optional<std::uint64_t> auth_generation() const { return std::nullopt; }
  // data_version from memory, without a query: nothing when it is not known without one.
  virtual std::optional<std::int64_t> known_version(const std::string& company_id) {
    (void)company_id;
    return std::nullopt;
  }

  // Failed sign-ins per account key (the lower-cased e-mail address, whether or not an account
  // has it). A count whose latest failure is `window_ms` or more before `now_ms` reads as 0.
  virtual StoreResult<SignInFailures> sign_in_failures(const std::string& key, std::int64_t now_ms,
                                                       std::int64_t window_ms) = 0;
  // Adds one failure at `now_ms` (restarting a count that reads as 0) and returns the count
  // after it; atomic, so that processes counting at the same time lose no failure.
  virtual StoreResult<SignInFailures> add_sign_in_failure(const std::string& key,
                                                          std::int64_t now_ms,
                                                          std::int64_t window_ms) = 0;
  virtual StoreResult<Done> clear_sign_in_failures(const std::string& key) = 0;

  // `failed` is called once, from the thread that found it, when the store stops taking writes
  // because it can no longer confirm them (kStopped from then on); the process should end once
  // the answers in flight are sent, so that a fresh start opens the database again. Set it
  // before the store is used from other threads.
  virtual void on_failure(std::function<void(const std::string& why)> failed) { (void)failed; }
};

}  // namespace korvante::server
