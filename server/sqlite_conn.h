// What the SQLite store's files share: a connection with its cached statements, the writes that
// wait for a group commit, the few helpers that run statements and the counts shared between
// processes. Internal to the SQLite store
// (sqlite_store.cpp, sqlite_writer.cpp). Database failures are thrown as DbError.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/store.h"

namespace korvante::server::detail {

struct Conn {
  sqlite3* db = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> stmts;
  ~Conn() {
    for (auto& [sql, s] : stmts) sqlite3_finalize(s);
    if (db != nullptr) sqlite3_close_v2(db);
  }
};

// One write waiting for, or running in, a group commit. `run` runs the body and tells whether
// it is to be kept; `fail` replaces its result with a failure when the group is not committed
// or not confirmed on disk; `committed`, when set, is called when it is committed; `finished`
// once its result is final (after the flush that confirms it), from the writer's or the
// flusher's thread; the job is not touched after that.
struct WriteJob {
  std::function<bool(Conn&)> run;
  std::function<void(StoreErrorKind, const std::string&)> fail;
  std::function<void()> committed;
  std::function<void()> finished;
  std::exception_ptr thrown;  // what the body threw other than a database error
  bool kept = false;          // its work is in the group's commit
};

// A group whose callers wait for the log to hold every group up to number `through`.
struct FlushWait {
  std::uint64_t through = 0;
  std::vector<WriteJob*> jobs;
};

struct DbError : std::runtime_error {
  explicit DbError(const std::string& message, int result_code = SQLITE_ERROR)
      : std::runtime_error(message), code(result_code) {}
  int code;  // SQLite's extended result code
};

// An I/O error or corruption at COMMIT leaves unknown what reached the file.
inline bool outcome_unknown(const DbError& e) {
  int primary = e.code & 0xff;
  return primary == SQLITE_IOERR || primary == SQLITE_CORRUPT || primary == SQLITE_CANTOPEN;
}

inline void exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg != nullptr ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    throw DbError(text, sqlite3_extended_errcode(db));
  }
}

// One use of a cached prepared statement; resets it when done.
class Query {
 public:
  Query(Conn& c, const char* sql) : db_(c.db) {
    sqlite3_stmt*& s = c.stmts[sql];
    if (s == nullptr &&
        sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      s = nullptr;
      throw DbError(sqlite3_errmsg(db_));
    }
    stmt_ = s;
  }
  ~Query() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& bind(const std::string& v) {
    check(sqlite3_bind_text(stmt_, ++n_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Query& bind(const char* v) { return bind(std::string(v)); }
  Query& bind(std::int64_t v) {
    check(sqlite3_bind_int64(stmt_, ++n_, v));
    return *this;
  }
  Query& bind(const std::optional<std::string>& v) {
    if (!v) {
      check(sqlite3_bind_null(stmt_, ++n_));
      return *this;
    }
    return bind(*v);
  }
  Query& bind_blob(const std::string& v) {
    check(sqlite3_bind_blob64(stmt_, ++n_, v.data(), v.size(), SQLITE_TRANSIENT));
    return *this;
  }

  // True while a row is available.
  bool next() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw DbError(sqlite3_errmsg(db_), sqlite3_extended_errcode(db_));
  }
  void run() {
    while (next()) {
    }
  }
  std::int64_t changes() const { return sqlite3_changes64(db_); }

  // A text column without a copy: valid until the next step or reset of the statement.
  std::string_view view(int col) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p == nullptr ? std::string_view()
                        : std::string_view(p, sqlite3_column_bytes(stmt_, col));
  }
  std::string text(int col) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p == nullptr ? std::string() : std::string(p, sqlite3_column_bytes(stmt_, col));
  }
  std::optional<std::string> opt_text(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
    return text(col);
  }
  std::string blob(int col) const {
    auto p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
    return p == nullptr ? std::string() : std::string(p, sqlite3_column_bytes(stmt_, col));
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) throw DbError(sqlite3_errmsg(db_));
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int n_ = 0;
};

inline std::unique_ptr<Conn> connect(const std::string& path) {
  auto c = std::make_unique<Conn>();
  int rc =
      sqlite3_open_v2(path.c_str(), &c->db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    throw DbError(c->db != nullptr ? sqlite3_errmsg(c->db) : "cannot open the database");
  }
  sqlite3_busy_timeout(c->db, 10000);
  exec(c->db, "PRAGMA foreign_keys = ON");
  exec(c->db, "PRAGMA synchronous = FULL");
  return c;
}

// Lock-free atomics, so that they work between processes that map the same file.
struct SharedCounts {
  std::atomic<std::uint64_t> commits;
  std::atomic<std::uint64_t> auth;
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

}  // namespace korvante::server::detail
