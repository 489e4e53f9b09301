// PostgreSQL implementation of the service's storage. Every statement is prepared with
// placeholders and its values sent apart from it; none is built from input. Database failures
// inside this file are thrown as DbError and turned into a result at the edge of each public
// member, after rolling back any open transaction.
#include "server/postgres_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "server/crypto.h"
#include "server/db_uri.h"
#include "server/log.h"
#include "server/store_migrations.h"
#include "server/store_rows.h"

namespace korvante::server {
namespace {

struct DbError : std::runtime_error {
  DbError(const std::string& message, std::string state = {}, std::string constraint_name = {},
          bool connection_lost = false)
      : std::runtime_error(message),
        sqlstate(std::move(state)),
        constraint(std::move(constraint_name)),
        lost(connection_lost) {}
  std::string sqlstate;    // five-character SQLSTATE; empty when the server sent none
  std::string constraint;  // the violated constraint, when there is one
  bool lost;               // the connection is gone
};

// The rows of one statement's answer, freed on every path.
class Rows {
 public:
  explicit Rows(PGresult* r) : r_(r, &PQclear) {}
  int size() const { return PQntuples(r_.get()); }
  bool null(int row, int col) const { return PQgetisnull(r_.get(), row, col) != 0; }
  // A text column, or a bytea column of a binary answer: the bytes as sent.
  std::string text(int row, int col) const {
    return std::string(PQgetvalue(r_.get(), row, col),
                       static_cast<std::size_t>(PQgetlength(r_.get(), row, col)));
  }
  std::optional<std::string> opt_text(int row, int col) const {
    if (null(row, col)) return std::nullopt;
    return text(row, col);
  }
  // An integer column of a text answer.
  std::int64_t integer(int row, int col) const {
    const char* p = PQgetvalue(r_.get(), row, col);
    std::int64_t v = 0;
    std::from_chars(p, p + PQgetlength(r_.get(), row, col), v);
    return v;
  }
  std::int64_t affected() const {
    const char* n = PQcmdTuples(r_.get());
    std::int64_t v = 0;
    std::from_chars(n, n + std::char_traits<char>::length(n), v);
    return v;
  }

 private:
  std::unique_ptr<PGresult, decltype(&PQclear)> r_;
};

// The values of one statement, in placeholder order. Text and numbers go as text, bytes as
// binary; a text value cannot hold a NUL byte, which would silently cut it short.
class Params {
 public:
  Params& text(std::string v) {
    if (v.find('\0') != std::string::npos) throw DbError("text holds a NUL byte");
    return add(std::move(v), 0);
  }
  Params& integer(std::int64_t v) { return add(std::to_string(v), 0); }
  Params& opt_text(const std::optional<std::string>& v) {
    if (v) return text(*v);
    values_.emplace_back();
    null_.push_back(true);
    formats_.push_back(0);
    return *this;
  }
  Params& bytes(std::string v) { return add(std::move(v), 1); }

  int count() const { return static_cast<int>(values_.size()); }
  // Pointer arrays for libpq, valid while this object lives unchanged.
  void arrays(std::vector<const char*>& values, std::vector<int>& lengths) const {
    values.clear();
    lengths.clear();
    for (std::size_t i = 0; i < values_.size(); ++i) {
      values.push_back(null_[i] ? nullptr : values_[i].data());
      lengths.push_back(static_cast<int>(values_[i].size()));
    }
  }
  const int* formats() const { return formats_.data(); }

 private:
  Params& add(std::string v, int format) {
    values_.push_back(std::move(v));
    null_.push_back(false);
    formats_.push_back(format);
    return *this;
  }
  std::vector<std::string> values_;
  std::vector<bool> null_;
  std::vector<int> formats_;
};

enum class Format { kText = 0, kBinary = 1 };

}  // namespace

namespace pg {

// One connection with the statements prepared on it.
class Conn {
 public:
  static std::unique_ptr<Conn> connect(const std::string& uri, const PgLimits& limits,
                                       std::uint64_t generation) {
    // Entries before the URI are defaults that the URI may override. A peer that stops answering
    // is given up after three unanswered keep-alive probes, or data unacknowledged as long.
    std::string idle = std::to_string(limits.keepalive_seconds);
    std::string unacknowledged = std::to_string(limits.keepalive_seconds * 4 * 1000);
    const char* keys[] = {"connect_timeout",
                          "application_name",
                          "keepalives",
                          "keepalives_idle",
                          "keepalives_interval",
                          "keepalives_count",
                          "tcp_user_timeout",
                          "dbname",
                          nullptr};
    const char* values[] = {"10", "korvante-server",      "1",         idle.c_str(), idle.c_str(),
                            "3",  unacknowledged.c_str(), uri.c_str(), nullptr};
    std::unique_ptr<Conn> c(new Conn(PQconnectdbParams(keys, values, 1)));
    if (c->pg_ == nullptr) throw DbError("out of memory", {}, {}, true);
    c->generation = generation;
    if (PQstatus(c->pg_) != CONNECTION_OK) {
      // libpq may quote parts of the URI, the password among them.
      throw DbError(mask_db_secrets(PQerrorMessage(c->pg_), uri), "08006", {}, true);
    }
    // With the bounds, when the database this connection reaches started: a connection does not
    // outlive its database's restart.
    std::string bounds = "SET statement_timeout = " + std::to_string(limits.statement_timeout_ms) +
                         "; SET lock_timeout = " + std::to_string(limits.lock_timeout_ms) +
                         "; SET idle_in_transaction_session_timeout = " +
                         std::to_string(limits.idle_in_transaction_timeout_ms) +
                         "; SELECT pg_postmaster_start_time()::text";
    c->started = c->check(PQexec(c->pg_, bounds.c_str())).text(0, 0);
    // Notices ("already exists, skipping") are the database talking to itself: debug lines.
    PQsetNoticeProcessor(
        c->pg_,
        [](void*, const char* message) {
          std::string_view text(message);
          while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
          log_line(LogLevel::kDebug, std::string("database: ").append(text));
        },
        nullptr);
    return c;
  }
  ~Conn() { PQfinish(pg_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs the statement `sql`, prepared on this connection at its first use. Statements are known
  // by the address of their text: a literal, or a static string built once.
  Rows run(const char* sql, const Params& params = Params(), Format format = Format::kText) {
    auto it = prepared_.find(sql);
    if (it == prepared_.end()) {
      std::string name = "k" + std::to_string(prepared_.size());
      check(PQprepare(pg_, name.c_str(), sql, params.count(), nullptr));
      it = prepared_.emplace(sql, std::move(name)).first;
    }
    std::vector<const char*> values;
    std::vector<int> lengths;
    params.arrays(values, lengths);
    return check(PQexecPrepared(pg_, it->second.c_str(), params.count(), values.data(),
                                lengths.data(), params.formats(), static_cast<int>(format)));
  }

  // Runs SQL without values: transaction control and migrations.
  void command(const char* sql) { check(PQexec(pg_, sql)); }

  // Starts a transaction; its id, by which its outcome can be asked for should its COMMIT go
  // unanswered. One round trip, as BEGIN alone.
  std::string begin() { return check(PQexec(pg_, "BEGIN; SELECT txid_current()")).text(0, 0); }

  std::string started;           // when the database this connection reaches started
  std::uint64_t generation = 0;  // of the pool, when this connection was opened

  void rollback_quietly() {
    if (PQtransactionStatus(pg_) != PQTRANS_IDLE && PQstatus(pg_) == CONNECTION_OK) {
      PQclear(PQexec(pg_, "ROLLBACK"));
    }
  }

  // Fit to lend again: connected and outside any transaction.
  bool reusable() const {
    return PQstatus(pg_) == CONNECTION_OK && PQtransactionStatus(pg_) == PQTRANS_IDLE;
  }

 private:
  explicit Conn(PGconn* pg) : pg_(pg) {}

  // Wraps an answer, throwing when it reports a failure.
  Rows check(PGresult* r) {
    Rows rows(r);
    ExecStatusType st = r == nullptr ? PGRES_FATAL_ERROR : PQresultStatus(r);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return rows;
    auto field = [r](int code) {
      const char* v = r == nullptr ? nullptr : PQresultErrorField(r, code);
      return v == nullptr ? std::string() : std::string(v);
    };
    std::string state = field(PG_DIAG_SQLSTATE);
    std::string message = r != nullptr && *PQresultErrorMessage(r) != '\0' ? PQresultErrorMessage(r)
                                                                           : PQerrorMessage(pg_);
    // Class 08 is a connection failure; 57P0x the server shutting down or restarting.
    bool lost =
        PQstatus(pg_) != CONNECTION_OK || state.rfind("08", 0) == 0 || state.rfind("57P0", 0) == 0;
    throw DbError(message, state, field(PG_DIAG_CONSTRAINT_NAME), lost);
  }

  PGconn* pg_;
  std::unordered_map<const char*, std::string> prepared_;
};

}  // namespace pg

namespace {

using pg::Conn;

const int kSchemaVersion = static_cast<int>(postgres_migrations().size());

// Any fixed number: processes that open the database at once take turns at the schema.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7164531209)";

using store_rows::kCompanyColumns;
using store_rows::now_ms;
using store_rows::refusal;

// Whether `id` can be a record id (random_hex): anything else names no record, and may not even
// be text that the database accepts.
bool our_id(const std::string& id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
  });
}

// The result of a failure that escaped a body: a unique key taken by a concurrent writer reads
// as the caller's conflict, a lost connection as unavailable, anything else as a failure.
// The start of the detail of a lock wait that ran out.
const std::string kLockTimeOut = "lock wait ran out: ";

StoreError from_db_error(const DbError& e) {
  if (e.sqlstate == "23505" && e.constraint == "companies_slug_key") {
    return refusal(StoreErrorKind::kSlugTaken);
  }
  if (e.sqlstate == "23505" && e.constraint == "users_email_key") {
    return refusal(StoreErrorKind::kEmailTaken);
  }
  // A time bound (a lock, a statement) or no free connection: nothing was done, try again.
  if (e.sqlstate == "55P03") return refusal(StoreErrorKind::kUnavailable, kLockTimeOut + e.what());
  bool bounded = e.sqlstate == "57014" || e.sqlstate.rfind("53", 0) == 0;
  return refusal(e.lost || bounded ? StoreErrorKind::kUnavailable : StoreErrorKind::kFailure,
                 e.what());
}

// Deadlocks and serialisation failures are the database's to resolve by retrying.
bool retryable(const DbError& e) {
  return e.sqlstate == "40P01" || e.sqlstate == "40001";
}

// Row i of an answer, as store_rows reads records.
struct Row {
  const Rows& rows;
  int i;
  std::string text(int col) const { return rows.text(i, col); }
  std::optional<std::string> opt_text(int col) const { return rows.opt_text(i, col); }
  std::int64_t integer(int col) const { return rows.integer(i, col); }
};

Company company_row(const Rows& r, int i) {
  return store_rows::company(Row{r, i});
}

constexpr const char* kUserColumns =
    "u.id, u.company_id, u.username, u.email, u.role, u.password_hash";

User user_row(const Rows& r, int i, int at) {
  return store_rows::user(Row{r, i}, at);
}

constexpr const char* kProductColumns =
    "id, name, sku, category, quantity, price_kobo, description, COALESCE(image_id, ''), "
    "created_ms";

Product product_row(const Rows& r, int i) {
  return store_rows::product(Row{r, i});
}

Sale sale_row(const Rows& r, int i) {
  return store_rows::sale(Row{r, i});
}

std::optional<Company> find_company(Conn& c, const std::string& id) {
  static const std::string sql =
      std::string("SELECT ") + kCompanyColumns + " FROM companies c WHERE c.id = $1";
  Rows r = c.run(sql.c_str(), Params().text(id));
  if (r.size() == 0) return std::nullopt;
  return company_row(r, 0);
}

bool slug_taken(Conn& c, const std::string& slug, const std::string& except_id) {
  return c.run("SELECT 1 FROM companies WHERE slug = $1 AND id <> $2",
               Params().text(slug).text(except_id))
             .size() > 0;
}

bool email_taken(Conn& c, const std::string& email) {
  return c.run("SELECT 1 FROM users WHERE email_key = $1", Params().text(email_key(email))).size() >
         0;
}

std::string insert_user(Conn& c, const NewUser& u, const std::optional<std::string>& company_id) {
  std::string id = random_hex(12);
  c.run(
      "INSERT INTO users (id, company_id, username, email, email_key, password_hash, role, "
      "created_ms) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
      Params()
          .text(id)
          .opt_text(company_id)
          .text(u.username)
          .text(u.email)
          .text(email_key(u.email))
          .text(u.password_hash)
          .text(u.role)
          .integer(now_ms()));
  return id;
}

// The product, locked against other writers until the transaction ends when `lock` is set.
std::optional<Product> find_product(Conn& c, const std::string& company_id, const std::string& id,
                                    bool lock = false) {
  static const std::string plain =
      std::string("SELECT ") + kProductColumns + " FROM products WHERE id = $1 AND company_id = $2";
  static const std::string locking = plain + " FOR UPDATE";
  Rows r = c.run((lock ? locking : plain).c_str(), Params().text(id).text(company_id));
  if (r.size() == 0) return std::nullopt;
  return product_row(r, 0);
}

std::string insert_image(Conn& c, const std::string& company_id, const ImageData& image) {
  std::string id = random_hex(16);
  c.run("INSERT INTO images (id, company_id, content_type, data) VALUES ($1, $2, $3, $4)",
        Params().text(id).text(company_id).text(image.content_type).bytes(image.bytes));
  return id;
}

void delete_image(Conn& c, const std::string& image_id) {
  if (image_id.empty()) return;
  c.run("DELETE FROM images WHERE id = $1", Params().text(image_id));
}

// Raises the company's list version; false when there is no such company. Called last in a
// transaction, after the product rows it locks.
bool bump_version(Conn& c, const std::string& company_id) {
  return c.run("UPDATE companies SET data_version = data_version + 1 WHERE id = $1",
               Params().text(company_id))
             .affected() == 1;
}

void migrate(Conn& c) {
  // An up-to-date schema is only read: a role without CREATE may run the service on it.
  if (c.run("SELECT to_regclass('korvante_schema') IS NOT NULL").text(0, 0) == "t") {
    Rows r = c.run("SELECT max(version) FROM korvante_schema");
    if (r.size() == 1 && !r.null(0, 0) && r.integer(0, 0) == kSchemaVersion) return;
  }
  c.command("BEGIN");
  c.command(kMigrationLock);
  c.command("CREATE TABLE IF NOT EXISTS korvante_schema (version integer NOT NULL)");
  Rows r = c.run("SELECT version FROM korvante_schema");
  std::int64_t version = 0;
  if (r.size() == 0) {
    c.command("INSERT INTO korvante_schema (version) VALUES (0)");
  } else {
    version = r.integer(0, 0);
  }
  if (version > kSchemaVersion) {
    throw DbError("the database was made by a newer build (schema version " +
                  std::to_string(version) + ", this build knows " + std::to_string(kSchemaVersion) +
                  ")");
  }
  for (std::int64_t v = version; v < kSchemaVersion; ++v) c.command(postgres_migrations()[v]);
  c.run("UPDATE korvante_schema SET version = $1", Params().integer(kSchemaVersion));
  c.command("COMMIT");
}

}  // namespace

// A connection lent from the pool for one call; given back, or dropped when unfit, at the end.
class PostgresStore::Lease {
 public:
  explicit Lease(PostgresStore& store, bool writing = false)
      : store_(store), writing_(writing), conn_(store.acquire(writing)) {}
  ~Lease() {
    conn_->rollback_quietly();
    store_.release(std::move(conn_), writing_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Conn& operator*() { return *conn_; }
  Conn* operator->() { return conn_.get(); }

 private:
  PostgresStore& store_;
  bool writing_;
  std::unique_ptr<Conn> conn_;
};

int PostgresStore::schema_version() {
  return kSchemaVersion;
}

PostgresStore::PostgresStore(std::string uri, int pool_size, PgLimits limits)
    : uri_(std::move(uri)), pool_size_(std::max(1, pool_size)), limits_(limits) {}

PostgresStore::~PostgresStore() = default;

shell::Result<std::unique_ptr<PostgresStore>, std::string> PostgresStore::open(
    const std::string& uri, int pool_size, PgLimits limits) {
  std::unique_ptr<PostgresStore> store(new PostgresStore(uri, pool_size, limits));
  try {
    Lease c(*store);
    migrate(*c);
  } catch (const DbError& e) {
    std::string message = e.what();
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
      message.pop_back();
    }
    return "cannot open the database " + printable_db(uri) + ": " + mask_db_secrets(message, uri);
  }
  return store;
}

// Waits up to limits_.pool_wait_ms for an idle connection or room for a new one. Writes, which
// may wait on locks, leave a quarter of the pool to reads.
std::unique_ptr<Conn> PostgresStore::acquire(bool writing) {
  int write_share = std::max(1, pool_size_ - pool_size_ / 4);
  std::unique_lock lock(mu_);
  bool free = freed_.wait_for(lock, std::chrono::milliseconds(limits_.pool_wait_ms), [&] {
    return (!idle_.empty() || open_ < pool_size_) && (!writing || writing_ < write_share);
  });
  if (!free) {
    throw DbError(
        "every database connection stayed busy for " + std::to_string(limits_.pool_wait_ms) + " ms",
        "53000");
  }
  if (writing) ++writing_;
  if (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    return c;
  }
  ++open_;
  std::uint64_t generation = generation_;
  lock.unlock();
  try {
    return Conn::connect(uri_, limits_, generation);
  } catch (...) {
    lock.lock();
    --open_;
    if (writing) --writing_;
    lock.unlock();
    freed_.notify_all();
    throw;
  }
}

void PostgresStore::release(std::unique_ptr<Conn> conn, bool writing) {
  std::unique_ptr<Conn> broken;
  {
    std::lock_guard lock(mu_);
    if (writing) --writing_;
    if (conn->reusable() && conn->generation == generation_) {
      idle_.push_back(std::move(conn));
    } else {
      broken = std::move(conn);
      --open_;
    }
  }
  freed_.notify_all();
}

void PostgresStore::drop_idle() {
  std::vector<std::unique_ptr<Conn>> dropped;
  {
    std::lock_guard lock(mu_);
    ++generation_;
    dropped.swap(idle_);
    open_ -= static_cast<int>(dropped.size());
  }
  freed_.notify_all();
}

template <class T, class F>
StoreResult<T> PostgresStore::read(F&& body) {
  for (int attempt = 1;; ++attempt) {
    try {
      Lease c(*this);
      return body(*c);
    } catch (const DbError& e) {
      if (!e.lost) return from_db_error(e);
      drop_idle();
      // A read can run again as it is, once, on a new connection.
      if (attempt == 1) continue;
      return from_db_error(e);
    }
  }
}

// Runs `body` in one transaction: committed when it returns a value, rolled back when it returns
// an error or the database fails. A deadlock or serialisation failure runs it again, and so does
// a connection lost before the COMMIT (the database rolls such a transaction back), once; a
// COMMIT that got no answer is looked up.
template <class T, class F>
StoreResult<T> PostgresStore::write(F&& body, std::function<bool(Conn&, const T&)> written) {
  bool lost_once = false;
  for (int attempt = 1;; ++attempt) {
    std::optional<StoreResult<T>> result;
    std::string txid, started;
    try {
      Lease c(*this, true);
      txid = c->begin();
      started = c->started;
      result.emplace(body(*c));
      if (!result->ok()) {
        c->command("ROLLBACK");
        return std::move(*result);
      }
      try {
        c->command("COMMIT");
      } catch (const DbError& e) {
        if (!e.lost) throw;
        drop_idle();
        Written found;
        if (written) found = [&](Conn& on) { return written(on, result->value()); };
        StoreErrorKind outcome = commit_outcome(txid, started, e.what(), found);
        if (outcome == StoreErrorKind::kNotFound) return std::move(*result);  // committed
        return refusal(outcome, e.what());
      }
      return std::move(*result);
    } catch (const DbError& e) {
      if (e.lost) {
        drop_idle();
        if (!lost_once) {
          lost_once = true;
          continue;
        }
      }
      if (attempt < 4 && retryable(e)) continue;
      return from_db_error(e);
    }
  }
}

// kNotFound stands for "committed" here: the transaction's outcome as the database knows it,
// asked on new connections for a while (the database may be restarting after a crash). After a
// restart, ids whose use never reached the log are given out again: such an id "in the future"
// never committed, and one reported committed may be another transaction's.
StoreErrorKind PostgresStore::commit_outcome(const std::string& txid, const std::string& started,
                                             const std::string& why, const Written& written) {
  static constexpr int kAttempts = 40;  // 250 ms apart: 10 s
  const std::string lost_id = "aborted (its id was lost in a restart)";
  auto known = [&](const std::string& status) {
    log_line(LogLevel::kWarn, "storage: the COMMIT of transaction " + txid + " got no answer (" +
                                  why + "); the database has it " + status);
    return status == "committed" ? StoreErrorKind::kNotFound : StoreErrorKind::kUnavailable;
  };
  for (int i = 0; i < kAttempts; ++i) {
    try {
      auto c = Conn::connect(uri_, limits_, 0);
      std::string status;
      try {
        Rows r = c->run("SELECT txid_status($1::bigint)", Params().text(txid));
        status = r.size() == 1 && !r.null(0, 0) ? r.text(0, 0) : "";
      } catch (const DbError& e) {
        if (e.sqlstate != "22023") throw;  // "in the future"
        return known(lost_id);
      }
      if (status == "aborted") return known(status);
      if (status == "committed") {
        if (c->started == started) return known(status);
        if (written) return known(written(*c) ? status : lost_id);
        break;
      }
      if (status.empty()) break;  // too old to be known
      // "in progress": the old session has not ended yet.
    } catch (const DbError&) {
      // Not reachable yet.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  log_line(LogLevel::kError, "storage: the outcome of transaction " + txid +
                                 " is not known (its COMMIT got no answer: " + why + ")");
  return StoreErrorKind::kUncertain;
}

StoreResult<Company> PostgresStore::create_company(const CompanyFields& f,
                                                   const std::optional<NewUser>& admin) {
  return write<Company>([&](Conn& c) -> StoreResult<Company> {
    if (slug_taken(c, f.slug, "")) return refusal(StoreErrorKind::kSlugTaken);
    if (admin && email_taken(c, admin->email)) return refusal(StoreErrorKind::kEmailTaken);
    std::string id = random_hex(12);
    c.run(
        "INSERT INTO companies (id, name, slug, company_email, phone, industry, address, "
        "created_ms) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
        Params()
            .text(id)
            .text(f.name)
            .text(f.slug)
            .text(f.company_email)
            .text(f.phone)
            .text(f.industry)
            .text(f.address)
            .integer(now_ms()));
    if (admin) insert_user(c, *admin, id);
    return *find_company(c, id);
  });
}

StoreResult<Company> PostgresStore::get_company(const std::string& id) {
  if (!our_id(id)) return refusal(StoreErrorKind::kNotFound);
  return read<Company>([&](Conn& c) -> StoreResult<Company> {
    auto found = find_company(c, id);
    if (!found) return refusal(StoreErrorKind::kNotFound);
    return *found;
  });
}

StoreResult<bool> PostgresStore::company_slug_taken(const std::string& slug) {
  return read<bool>([&](Conn& c) -> StoreResult<bool> { return slug_taken(c, slug, ""); });
}

StoreResult<std::vector<Company>> PostgresStore::list_companies() {
  return read<std::vector<Company>>([&](Conn& c) -> StoreResult<std::vector<Company>> {
    static const std::string sql =
        std::string("SELECT ") + kCompanyColumns + " FROM companies c ORDER BY c.seq DESC";
    Rows r = c.run(sql.c_str());
    std::vector<Company> out;
    for (int i = 0; i < r.size(); ++i) out.push_back(company_row(r, i));
    return out;
  });
}

StoreResult<std::int64_t> PostgresStore::count_companies() {
  return read<std::int64_t>([&](Conn& c) -> StoreResult<std::int64_t> {
    return c.run("SELECT COUNT(*) FROM companies").integer(0, 0);
  });
}

StoreResult<Company> PostgresStore::update_company(const std::string& id, const CompanyFields& f) {
  if (!our_id(id)) return refusal(StoreErrorKind::kNotFound);
  return write<Company>([&](Conn& c) -> StoreResult<Company> {
    if (!find_company(c, id)) return refusal(StoreErrorKind::kNotFound);
    if (slug_taken(c, f.slug, id)) return refusal(StoreErrorKind::kSlugTaken);
    c.run(
        "UPDATE companies SET name = $1, slug = $2, company_email = $3, phone = $4, "
        "industry = $5, address = $6 WHERE id = $7",
        Params()
            .text(f.name)
            .text(f.slug)
            .text(f.company_email)
            .text(f.phone)
            .text(f.industry)
            .text(f.address)
            .text(id));
    return *find_company(c, id);
  });
}

StoreResult<Done> PostgresStore::delete_company(const std::string& id) {
  if (!our_id(id)) return refusal(StoreErrorKind::kNotFound);
  return write<Done>([&](Conn& c) -> StoreResult<Done> {
    // Products first, in the byte order of their ids, as a sale locks them; then its sales, so that
    // their product references need no update; the rest cascades from the company.
    c.run("SELECT 1 FROM products WHERE company_id = $1 ORDER BY id COLLATE \"C\" FOR UPDATE",
          Params().text(id));
    c.run("DELETE FROM sales WHERE company_id = $1", Params().text(id));
    if (c.run("DELETE FROM companies WHERE id = $1", Params().text(id)).affected() == 0) {
      return refusal(StoreErrorKind::kNotFound);
    }
    return Done{};
  });
}

StoreResult<User> PostgresStore::create_service_user(const NewUser& u) {
  return write<User>([&](Conn& c) -> StoreResult<User> {
    if (email_taken(c, u.email)) return refusal(StoreErrorKind::kEmailTaken);
    std::string id = insert_user(c, u, std::nullopt);
    return User{id, std::nullopt, u.username, u.email, u.role, u.password_hash};
  });
}

StoreResult<User> PostgresStore::find_user_by_email(const std::string& email) {
  return read<User>([&](Conn& c) -> StoreResult<User> {
    static const std::string sql =
        std::string("SELECT ") + kUserColumns + " FROM users u WHERE u.email_key = $1";
    Rows r = c.run(sql.c_str(), Params().text(email_key(email)));
    if (r.size() == 0) return refusal(StoreErrorKind::kNotFound);
    return user_row(r, 0, 0);
  });
}

StoreResult<Done> PostgresStore::create_session(const std::string& digest,
                                                const std::string& user_id, std::int64_t expires_ms,
                                                std::int64_t keep) {
  return write<Done>([&](Conn& c) -> StoreResult<Done> {
    c.run("INSERT INTO sessions (token_digest, user_id, expires_ms) VALUES ($1, $2, $3)",
          Params().bytes(digest).text(user_id).integer(expires_ms));
    c.run(
        "DELETE FROM sessions WHERE user_id = $1 AND token_digest <> $2 AND token_digest NOT IN "
        "(SELECT token_digest FROM sessions WHERE user_id = $1 AND token_digest <> $2 "
        "ORDER BY expires_ms DESC LIMIT $3)",
        Params().text(user_id).bytes(digest).integer(std::max<std::int64_t>(0, keep - 1)));
    return Done{};
  });
}

StoreResult<Done> PostgresStore::delete_session(const std::string& digest) {
  return write<Done>([&](Conn& c) -> StoreResult<Done> {
    c.run("DELETE FROM sessions WHERE token_digest = $1", Params().bytes(digest));
    return Done{};
  });
}

StoreResult<User> PostgresStore::session_user(const std::string& digest, std::int64_t now,
                                              std::int64_t* expires_ms) {
  return read<User>([&](Conn& c) -> StoreResult<User> {
    // A binary answer: the digest comes back as its bytes, the rest are text columns.
    static const std::string sql = std::string("SELECT s.token_digest, s.expires_ms::text, ") +
                                   kUserColumns +
                                   " FROM sessions s JOIN users u ON u.id = s.user_id "
                                   "WHERE s.token_digest = $1 AND s.expires_ms > $2";
    Rows r = c.run(sql.c_str(), Params().bytes(digest).integer(now), Format::kBinary);
    if (r.size() == 0 || !digests_equal(r.text(0, 0), digest)) {
      return refusal(StoreErrorKind::kNotFound);
    }
    if (expires_ms) *expires_ms = std::stoll(std::string(r.text(0, 1)));
    return user_row(r, 0, 2);
  });
}

StoreResult<Done> PostgresStore::delete_expired_sessions(std::int64_t now) {
  return write<Done>([&](Conn& c) -> StoreResult<Done> {
    c.run("DELETE FROM sessions WHERE expires_ms <= $1", Params().integer(now));
    return Done{};
  });
}

StoreResult<Done> PostgresStore::scan_products(const std::string& company_id,
                                               const RowSink<ProductListRow>& row) {
  return read<Done>([&](Conn& c) -> StoreResult<Done> {
    static const std::string sql = std::string("SELECT ") + kProductColumns +
                                   " FROM products WHERE company_id = $1 ORDER BY seq DESC";
    Rows r = c.run(sql.c_str(), Params().text(company_id));
    for (int i = 0; i < r.size(); ++i) {
      Product p = product_row(r, i);
      row(ProductListRow{p.id, p.fields.name, p.fields.sku, p.fields.category, p.image_id,
                         p.fields.quantity, p.fields.price_kobo, p.created_ms});
    }
    return Done{};
  });
}

StoreResult<Product> PostgresStore::get_product(const std::string& company_id,
                                                const std::string& id) {
  if (!our_id(id)) return refusal(StoreErrorKind::kNotFound);
  return read<Product>([&](Conn& c) -> StoreResult<Product> {
    auto p = find_product(c, company_id, id);
    if (!p) return refusal(StoreErrorKind::kNotFound);
    return *p;
  });
}

StoreResult<Product> PostgresStore::create_product(const std::string& company_id,
                                                   const ProductFields& f,
                                                   const std::optional<ImageData>& image) {
  return write<Product>([&](Conn& c) -> StoreResult<Product> {
    if (!find_company(c, company_id)) return refusal(StoreErrorKind::kNotFound);
    std::optional<std::string> image_id;
    if (image) image_id = insert_image(c, company_id, *image);
    std::string id = random_hex(12);
    c.run(
        "INSERT INTO products (id, company_id, name, sku, category, quantity, price_kobo, "
        "description, image_id, created_ms) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
        Params()
            .text(id)
            .text(company_id)
            .text(f.name)
            .text(f.sku)
            .text(f.category)
            .integer(f.quantity)
            .integer(f.price_kobo)
            .text(f.description)
            .opt_text(image_id)
            .integer(now_ms()));
    bump_version(c, company_id);
    return *find_product(c, company_id, id);
  });
}

StoreResult<Product> PostgresStore::update_product(const std::string& company_id,
                                                   const std::string& id, const ProductFields& f,
                                                   const std::optional<ImageData>& image) {
  if (!our_id(id)) return refusal(StoreErrorKind::kNotFound);
  return write<Product>([&](Conn& c) -> StoreResult<Product> {
    auto old = find_product(c, company_id, id, true);
    if (!old) return refusal(StoreErrorKind::kNotFound);
    std::optional<std::string> image_id;
    if (!old->image_id.empty()) image_id = old->image_id;
    if (image) image_id = insert_image(c, company_id, *image);
    c.run(
        "UPDATE products SET name = $1, sku = $2, category = $3, quantity = $4, "
        "price_kobo = $5, description = $6, image_id = $7 WHERE id = $8 AND company_id = $9",
        Params()
            .text(f.name)
            .text(f.sku)
            .text(f.category)
            .integer(f.quantity)
            .integer(f.price_kobo)
            .text(f.description)
            .opt_text(image_id)
            .text(id)
            .text(company_id));
    if (image) delete_image(c, old->image_id);
    bump_version(c, company_id);
    return *find_product(c, company_id, id);
  });
}

StoreResult<Done> PostgresStore::delete_product(const std::string& company_id,
                                                const std::string& id) {
  if (!our_id(id)) return refusal(StoreErrorKind::kNotFound);
  return write<Done>([&](Conn& c) -> StoreResult<Done> {
    Rows r = c.run(
        "DELETE FROM products WHERE id = $1 AND company_id = $2 "
        "RETURNING COALESCE(image_id, '')",
        Params().text(id).text(company_id));
    if (r.size() == 0) return refusal(StoreErrorKind::kNotFound);
    delete_image(c, r.text(0, 0));
    bump_version(c, company_id);
    return Done{};
  });
}

StoreResult<ImageData> PostgresStore::get_image(const std::string& image_id) {
  if (!our_id(image_id)) return refusal(StoreErrorKind::kNotFound);
  return read<ImageData>([&](Conn& c) -> StoreResult<ImageData> {
    Rows r = c.run("SELECT content_type, data FROM images WHERE id = $1", Params().text(image_id),
                   Format::kBinary);
    if (r.size() == 0) return refusal(StoreErrorKind::kNotFound);
    return ImageData{r.text(0, 0), r.text(0, 1)};
  });
}

StoreResult<Done> PostgresStore::scan_sales(const std::string& company_id,
                                            const RowSink<SaleListRow>& row) {
  return read<Done>([&](Conn& c) -> StoreResult<Done> {
    Rows r = c.run(
        "SELECT id, receipt_no, product_name, product_sku, quantity_sold, unit_price_kobo, "
        "total_kobo, customer_name, notes, created_ms FROM sales WHERE company_id = $1 "
        "ORDER BY receipt_seq DESC, seq ASC",
        Params().text(company_id));
    for (int i = 0; i < r.size(); ++i) {
      Sale s = sale_row(r, i);
      row(SaleListRow{s.id, s.receipt_no, s.product_name, s.product_sku, s.customer_name, s.notes,
                      s.quantity_sold, s.unit_price_kobo, s.total_kobo, s.created_ms});
    }
    return Done{};
  });
}

namespace {

// The refusal of a sale that could not take its stock: the first line, in the order sold, that
// names no product or asks for more than is left after the lines before it. `before` holds the
// stock before the sale of the products this transaction has lowered already.
StoreError refuse_sale(Conn& c, const std::string& company_id, const SaleRequest& r,
                       const std::map<std::string, Product>& before) {
  std::map<std::string, std::int64_t> left;
  std::map<std::string, std::string> names;
  for (const auto& [id, p] : before) {
    left[id] = p.fields.quantity;
    names[id] = p.fields.name;
  }
  for (const auto& line : r.lines) {
    if (left.count(line.product_id) || !our_id(line.product_id)) continue;
    auto p = find_product(c, company_id, line.product_id);
    if (!p) continue;
    left[p->id] = p->fields.quantity;
    names[p->id] = p->fields.name;
  }
  std::map<std::string, std::int64_t> taken;
  for (const auto& line : r.lines) {
    auto it = left.find(line.product_id);
    if (it == left.end()) return refusal(StoreErrorKind::kUnknownProduct, line.product_id);
    std::int64_t& so_far = taken[line.product_id];
    if (line.quantity > it->second - so_far) {
      // The stock as it was before this sale, as the seller knows it.
      return refusal(StoreErrorKind::kInsufficientStock, names[line.product_id], it->second);
    }
    so_far += line.quantity;
  }
  // Restocked since the stock was refused: the sale may go through when run again.
  throw DbError("a sale's stock changed while it was checked", "40001");
}

}  // namespace

namespace {

// Takes the request's key for this transaction, so that a sale with the same key elsewhere waits
// for its end (up to the lock time-out: kKeyBusy), and lets the company's keys that have run out
// go. Nothing when the key is new (or kept no longer); else the answer of the sale recorded
// before with it, or kKeyReused.
std::optional<StoreResult<RecordedSale>> claim_sale_key(Conn& c, const std::string& company_id,
                                                        const SaleRequest& r) {
  std::int64_t expired = r.created_ms - kSaleKeyKeepMs;
  try {
    Rows claimed = c.run(
        "WITH old AS (DELETE FROM sale_keys WHERE company_id = $1 AND created_ms <= $4 "
        "AND key <> $2) "
        "INSERT INTO sale_keys AS k (company_id, key, digest, answer, created_ms) "
        "VALUES ($1, $2, $3, '', $5) ON CONFLICT (company_id, key) DO UPDATE SET "
        "digest = EXCLUDED.digest, answer = '', created_ms = EXCLUDED.created_ms "
        "WHERE k.created_ms <= $4 RETURNING 1",
        Params()
            .text(company_id)
            .text(r.key)
            .bytes(r.key_digest)
            .integer(expired)
            .integer(r.created_ms));
    if (claimed.size() == 1) return std::nullopt;
  } catch (const DbError& e) {
    if (e.sqlstate == "55P03") return refusal(StoreErrorKind::kKeyBusy);
    throw;
  }
  Rows kept = c.run("SELECT digest, answer FROM sale_keys WHERE company_id = $1 AND key = $2",
                    Params().text(company_id).text(r.key), Format::kBinary);
  if (kept.size() == 0 || kept.text(0, 1).empty()) return refusal(StoreErrorKind::kKeyBusy);
  if (kept.text(0, 0) != r.key_digest) return refusal(StoreErrorKind::kKeyReused);
  RecordedSale earlier;
  earlier.answer = kept.text(0, 1);
  earlier.replayed = true;
  return earlier;
}

}  // namespace

StoreResult<RecordedSale> PostgresStore::record_sale(const std::string& company_id,
                                                     const SaleRequest& r) {
  // A turn is waited for as long as a statement may run: the sales ahead each take a few
  // milliseconds, and a sale that waits on another session's lock blocks the queue instead.
  auto turn = sale_turns_.take(
      company_id, std::chrono::milliseconds(
                      std::max(limits_.statement_timeout_ms, limits_.lock_timeout_ms + 1000)));
  if (!turn) return refusal(StoreErrorKind::kUnavailable, "the company's sales wait for a lock");
  auto sell = [&](Conn& c) -> StoreResult<RecordedSale> {
    if (!r.key.empty()) {
      if (auto earlier = claim_sale_key(c, company_id, r)) return std::move(*earlier);
    }
    // What each product gives, over all lines; taken product by product in id order (the lock
    // order), each only where the stock suffices, so it never goes below zero. The product
    // rows stay locked until the sale commits: as few statements as possible follow.
    std::map<std::string, std::int64_t> wanted;
    for (const auto& line : r.lines) {
      std::int64_t& sum = wanted[line.product_id];
      if (__builtin_add_overflow(sum, line.quantity, &sum)) sum = INT64_MAX;
    }
    static const std::string take =
        std::string(
            "UPDATE products SET quantity = quantity - $1 WHERE id = $2 AND company_id = $3 "
            "AND quantity >= $1 RETURNING ") +
        kProductColumns;
    std::map<std::string, Product> before;  // each product as it was before this sale
    for (const auto& [id, quantity] : wanted) {
      if (!our_id(id)) return refuse_sale(c, company_id, r, before);
      Rows t = c.run(take.c_str(), Params().integer(quantity).text(id).text(company_id));
      if (t.size() == 0) return refuse_sale(c, company_id, r, before);
      Product p = product_row(t, 0);
      p.fields.quantity += quantity;
      before.emplace(id, std::move(p));
    }

    RecordedSale out;
    std::vector<Sale>& lines = out.lines;
    for (const auto& [id, p] : before) out.stock.emplace_back(id, p.fields.quantity - wanted[id]);
    nlohmann::json rows = nlohmann::json::array();
    std::int64_t total = 0;
    for (const auto& line : r.lines) {
      const Product& p = before.at(line.product_id);
      auto priced = store_rows::priced_line(p, line.quantity, r, total);
      if (!priced) return refusal(StoreErrorKind::kRejected, "total");
      Sale& s = *priced;
      s.id = random_hex(12);
      rows.push_back({{"id", s.id},
                      {"product_id", p.id},
                      {"name", s.product_name},
                      {"sku", s.product_sku},
                      {"qty", s.quantity_sold},
                      {"price", s.unit_price_kobo},
                      {"total", s.total_kobo}});
      lines.push_back(std::move(s));
    }
    if (r.accept_total && !r.accept_total(total)) {
      return refusal(StoreErrorKind::kRejected, "amount");
    }
    // The next receipt number and the lines under it, in one statement.
    Rows receipt = c.run(
        "WITH receipt AS (UPDATE companies SET receipt_seq = receipt_seq + 1, "
        "data_version = data_version + 1 WHERE id = $1 RETURNING receipt_seq, data_version, "
        "'REC-' || CASE WHEN receipt_seq < 1000000 THEN lpad(receipt_seq::text, 6, '0') "
        "ELSE receipt_seq::text END AS receipt_no), "
        "added AS (INSERT INTO sales (id, company_id, receipt_seq, receipt_no, product_id, "
        "product_name, product_sku, quantity_sold, unit_price_kobo, total_kobo, customer_name, "
        "notes, created_ms) "
        "SELECT l.id, $1, receipt.receipt_seq, receipt.receipt_no, l.product_id, l.name, l.sku, "
        "l.qty, l.price, l.total, $3, $4, $5 FROM receipt, ROWS FROM "
        "(jsonb_to_recordset($2::jsonb) "
        "AS (id text, product_id text, name text, sku text, qty bigint, price bigint, "
        "total bigint)) WITH ORDINALITY AS l(id, product_id, name, sku, qty, price, total, n) "
        "ORDER BY l.n) "
        "SELECT receipt_no, data_version FROM receipt",
        Params()
            .text(company_id)
            .text(rows.dump())
            .text(r.customer_name)
            .text(r.notes)
            .integer(r.created_ms));
    if (receipt.size() == 0) return refusal(StoreErrorKind::kNotFound);
    for (auto& s : lines) s.receipt_no = receipt.text(0, 0);
    out.version = receipt.integer(0, 1);
    if (!r.key.empty()) {
      out.answer = r.answer ? r.answer(out) : std::string();
      c.run("UPDATE sale_keys SET answer = $3 WHERE company_id = $1 AND key = $2",
            Params().text(company_id).text(r.key).text(out.answer));
    }
    return out;
  };
  // A replayed answer stands for a sale committed before; a new sale is found by its lines' ids.
  auto recorded = write<RecordedSale>(sell, [](Conn& c, const RecordedSale& sale) {
    return sale.replayed || sale.lines.empty() ||
           c.run("SELECT 1 FROM sales WHERE id = $1", Params().text(sale.lines.front().id))
                   .size() == 1;
  });
  if (!recorded && recorded.error().kind == StoreErrorKind::kUnavailable &&
      recorded.error().detail.rfind(kLockTimeOut, 0) == 0) {
    turn->lock_timed_out();
  }
  if (recorded && r.committed) {
    try {
      r.committed(recorded.value());
    } catch (...) {
      // Only the list cache hears of it: the sale stands.
    }
  }
  return recorded;
}

StoreResult<Done> PostgresStore::delete_sale(const std::string& company_id, const std::string& id) {
  if (!our_id(id)) return refusal(StoreErrorKind::kNotFound);
  return write<Done>([&](Conn& c) -> StoreResult<Done> {
    Rows gone = c.run(
        "DELETE FROM sales WHERE id = $1 AND company_id = $2 "
        "RETURNING product_id, quantity_sold",
        Params().text(id).text(company_id));
    if (gone.size() == 0) return refusal(StoreErrorKind::kNotFound);
    if (auto product_id = gone.opt_text(0, 0)) {
      c.run("UPDATE products SET quantity = quantity + $1 WHERE id = $2 AND company_id = $3",
            Params().integer(gone.integer(0, 1)).text(*product_id).text(company_id));
    }
    bump_version(c, company_id);
    return Done{};
  });
}

StoreResult<std::int64_t> PostgresStore::data_version(const std::string& company_id) {
  if (!our_id(company_id)) return refusal(StoreErrorKind::kNotFound);
  return read<std::int64_t>([&](Conn& c) -> StoreResult<std::int64_t> {
    Rows r = c.run("SELECT data_version FROM companies WHERE id = $1", Params().text(company_id));
    if (r.size() == 0) return refusal(StoreErrorKind::kNotFound);
    return r.integer(0, 0);
  });
}

StoreResult<SignInFailures> PostgresStore::sign_in_failures(const std::string& key,
                                                            std::int64_t now,
                                                            std::int64_t window_ms) {
  return read<SignInFailures>([&](Conn& c) -> StoreResult<SignInFailures> {
    Rows r = c.run("SELECT count, last_failure_ms FROM sign_in_failures WHERE key = $1",
                   Params().text(key));
    if (r.size() == 0 || now - r.integer(0, 1) >= window_ms) return SignInFailures{};
    return SignInFailures{r.integer(0, 0), r.integer(0, 1)};
  });
}

StoreResult<SignInFailures> PostgresStore::add_sign_in_failure(const std::string& key,
                                                               std::int64_t now,
                                                               std::int64_t window_ms) {
  return read<SignInFailures>([&](Conn& c) -> StoreResult<SignInFailures> {
    // Counts that read as 0 everywhere go, so that guessed addresses do not pile up. A count
    // raised meanwhile by another process is seen again by this statement and kept.
    c.run(
        "DELETE FROM sign_in_failures WHERE last_failure_ms <= $1::bigint - $2::bigint "
        "AND key <> $3",
        Params().integer(now).integer(window_ms).text(key));
    // One statement: concurrent failures of the same key queue on its row, none is lost.
    Rows r = c.run(
        "INSERT INTO sign_in_failures AS f (key, count, last_failure_ms) VALUES ($1, 1, "
        "$2::bigint) "
        "ON CONFLICT (key) DO UPDATE SET "
        "count = CASE WHEN $2::bigint - f.last_failure_ms >= $3::bigint THEN 1 ELSE f.count + 1 "
        "END, "
        "last_failure_ms = $2::bigint RETURNING count, last_failure_ms",
        Params().text(key).integer(now).integer(window_ms));
    return SignInFailures{r.integer(0, 0), r.integer(0, 1)};
  });
}

StoreResult<Done> PostgresStore::clear_sign_in_failures(const std::string& key) {
  return read<Done>([&](Conn& c) -> StoreResult<Done> {
    c.run("DELETE FROM sign_in_failures WHERE key = $1", Params().text(key));
    return Done{};
  });
}

}  // namespace korvante::server
