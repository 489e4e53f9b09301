// The Store on PostgreSQL through libpq, for several server processes on one database: a pool
// of connections per process, every statement prepared once per connection with its values
// bound apart from the SQL text, each write one READ COMMITTED transaction whose row locks
// serialise what must be serial (a product's stock, a company's receipt numbers and list
// version). Locks are always taken products first (in id order), then the company, so that two
// transactions never wait for each other. The schema is versioned in the table korvante_schema
// and migrated forward when opened, under an advisory lock so that processes starting together
// migrate once.
//
// Every connection has its time bounds (PgLimits). A connection found broken is dropped with every
// idle one beside it (they most likely broke together); a call that met it before its
// transaction's end is run once more on a new connection, or answered kUnavailable. A write whose
// COMMIT got no answer is looked up by its transaction id on a new connection: it is reported as
// done, as not done (kUnavailable), or, when that cannot be learnt, as kUncertain. A database
// that restarted meanwhile may have given the id again to another transaction: its status then
// counts only with a trace of the write's own (its `Written` check), else the write is kUncertain.
//
// Thread-safety: as Store. Destroy it only after every thread that used it has stopped calling.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/sale_turns.h"
#include "server/store.h"

namespace korvante::server {

namespace pg {
class Conn;
}

// Bounds of every connection, in milliseconds (0: none), and of the wait for a pooled one.
struct PgLimits {
  int statement_timeout_ms = 5000;
  int lock_timeout_ms = 500;
  int idle_in_transaction_timeout_ms = 10000;
  int pool_wait_ms = 2000;
  int keepalive_seconds = 5;  // idle seconds before TCP keep-alive probes; three may go unanswered
};

class PostgresStore final : public Store {
 public:
  // Connects to the database named by the postgresql:// URI `uri`, creating or migrating the
  // schema. At most `pool_size` connections are open at once; a call waits for a free one, up to
  // limits.pool_wait_ms, and writes leave a quarter of them to reads. Fails with a message (never
  // holding the URI's password) when the database cannot be reached or was made by a newer
  // build. An up-to-date schema is only read.
  static shell::Result<std::unique_ptr<PostgresStore>, std::string> open(const std::string& uri,
                                                                         int pool_size,
                                                                         PgLimits limits = {});
  ~PostgresStore() override;

  StoreResult<Company> create_company(const CompanyFields& fields,
                                      const std::optional<NewUser>& admin) override;
  StoreResult<Company> get_company(const std::string& id) override;
  StoreResult<std::vector<Company>> list_companies() override;
  StoreResult<std::int64_t> count_companies() override;
  StoreResult<Company> update_company(const std::string& id, const CompanyFields& fields) override;
  StoreResult<Done> delete_company(const std::string& id) override;
  StoreResult<User> create_service_user(const NewUser& user) override;
  StoreResult<User> find_user_by_email(const std::string& email) override;

  StoreResult<Done> create_session(const std::string& digest, const std::string& user_id,
                                   std::int64_t expires_ms, std::int64_t keep_per_user) override;
  StoreResult<User> session_user(const std::string& digest, std::int64_t now_ms,
                                 std::int64_t* expires_ms = nullptr) override;
  StoreResult<Done> delete_session(const std::string& digest) override;
  StoreResult<Done> delete_expired_sessions(std::int64_t now_ms) override;

  StoreResult<Done> scan_products(const std::string& company_id,
                                  const RowSink<ProductListRow>& row) override;
  StoreResult<Product> get_product(const std::string& company_id, const std::string& id) override;
  StoreResult<Product> create_product(const std::string& company_id, const ProductFields& fields,
                                      const std::optional<ImageData>& image) override;
  StoreResult<Product> update_product(const std::string& company_id, const std::string& id,
                                      const ProductFields& fields,
                                      const std::optional<ImageData>& image) override;
  StoreResult<Done> delete_product(const std::string& company_id, const std::string& id) override;
  StoreResult<ImageData> get_image(const std::string& image_id) override;

  StoreResult<Done> scan_sales(const std::string& company_id,
                               const RowSink<SaleListRow>& row) override;
  StoreResult<bool> company_slug_taken(const std::string& slug) override;
  StoreResult<RecordedSale> record_sale(const std::string& company_id,
                                        const SaleRequest& request) override;
  StoreResult<Done> delete_sale(const std::string& company_id, const std::string& id) override;

  StoreResult<std::int64_t> data_version(const std::string& company_id) override;
  StoreResult<SignInFailures> sign_in_failures(const std::string& key, std::int64_t now_ms,
                                               std::int64_t window_ms) override;
  StoreResult<SignInFailures> add_sign_in_failure(const std::string& key, std::int64_t now_ms,
                                                  std::int64_t window_ms) override;
  StoreResult<Done> clear_sign_in_failures(const std::string& key) override;

  // The schema version this build writes.
  static int schema_version();

 private:
  class Lease;
  PostgresStore(std::string uri, int pool_size, PgLimits limits);
  std::unique_ptr<pg::Conn> acquire(bool writing);
  void release(std::unique_ptr<pg::Conn> conn, bool writing);
  // Drops every idle connection: one was found broken, and they most likely went with it.
  void drop_idle();
  // Whether a write's result is found in the database, asked on a new connection.
  using Written = std::function<bool(pg::Conn&)>;
  // What became of the transaction `txid`, begun on the database started at `started`, whose
  // COMMIT got no answer.
  StoreErrorKind commit_outcome(const std::string& txid, const std::string& started,
                                const std::string& why, const Written& written);
  template <class T, class F>
  StoreResult<T> read(F&& body);
  // `written`, when given, tells from a result whether it is in the database (see above).
  template <class T, class F>
  StoreResult<T> write(F&& body, std::function<bool(pg::Conn&, const T&)> written = nullptr);

  std::string uri_;
  int pool_size_;
  PgLimits limits_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<pg::Conn>> idle_;
  int open_ = 0;     // connections idle, lent out or being opened
  int writing_ = 0;  // of them, lent to writes
  // Raised when a broken connection is found: connections lent out before are dropped on return.
  std::uint64_t generation_ = 0;
  SaleTurns sale_turns_;
};

}  // namespace korvante::server
