// SQLite implementation of the service's storage. Every statement binds its values; none is
// built from input. Database failures inside this file are thrown as DbError and turned into a
// kFailure result at the edge of each public member, after rolling back any open transaction.
#include "server/sqlite_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "server/crypto.h"
#include "server/log.h"
#include "server/sqlite_conn.h"
#include "server/store_migrations.h"
#include "server/store_rows.h"

namespace korvante::server {

using namespace detail;

namespace {

// The outcome of a step of a body that the caller turns into a result: either the value, or a
// store error that rolls the transaction back.
struct Refusal {
  StoreError error;
};

// The schema version is the number of migrations. Migration v brings a database from user_version
// v to v + 1, so open runs the entries from the stored version up to this one. For example, with
// three migrations a database at version 1 runs entries 1 and 2 and ends at 3.
const int kSchemaVersion = static_cast<int>(sqlite_migrations().size());

// The first 8 bytes of the BLAKE2b digest of a company's id and a sale's key, as the sale keys'
// index holds them.
std::int64_t sale_key_hash(std::string_view company_id, std::string_view key) {
  // Each part is fed to the digest as its 8-byte length followed by its bytes. This keeps ("ab",
  // "c") and ("a", "bc") apart. The length is written in the machine's own byte order.
  crypto_generichash_state state;
  // There is no key, and the output length is 8 bytes, to match the out buffer below.
  crypto_generichash_init(&state, nullptr, 0, 8);
  auto add = [&](std::string_view part) {
    std::uint64_t size = part.size();
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(&size), sizeof size);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(part.data()),
                              part.size());
  };
  add(company_id);
  add(key);
  unsigned char out[8];
  crypto_generichash_final(&state, out, sizeof out);
  std::uint64_t h = 0;
  // The bytes are folded most significant first, so out[0] becomes the top byte of h. The cast
  // below can give a negative number, and the column and the SQL function registered in open both
  // hold that same value.
  for (unsigned char b : out) h = h << 8 | b;
  return static_cast<std::int64_t>(h);
}

// The receipt number is padded with zeros to at least six digits and never cut. For example, 42
// gives "REC-000042" and 1234567 gives "REC-1234567".
std::string receipt_number(std::int64_t seq) {
  std::string digits = std::to_string(seq);
  if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
  return "REC-" + digits;
}

using store_rows::kCompanyColumns;
using store_rows::now_ms;
using store_rows::refusal;
// These are the store_rows readers, instantiated for Query. Each reads a struct from the current
// row of a query that has already been stepped.
const auto company_row = &store_rows::company<Query>;
const auto user_row = &store_rows::user<Query>;
const auto product_row = &store_rows::product<Query>;

std::optional<Company> find_company(Conn& c, const std::string& id) {
  // The statement text is built once, on the first call, and reused after that.
  static const std::string sql =
      std::string("SELECT ") + kCompanyColumns + " FROM companies c WHERE c.id = ?";
  Query q(c, sql.c_str());
  q.bind(id);
  if (!q.next()) return std::nullopt;
  return company_row(q);
}

// except_id keeps a company's own row from counting against it, so update_company can keep the
// same slug.
bool slug_taken(Conn& c, const std::string& slug, const std::string& except_id) {
  Query q(c, "SELECT 1 FROM companies WHERE slug = ? AND id <> ?");
  q.bind(slug).bind(except_id);
  return q.next();
}

bool email_taken(Conn& c, const std::string& email) {
  Query q(c, "SELECT 1 FROM users WHERE email = ?");
  q.bind(email);
  return q.next();
}

// The email is not checked here. Each caller checks email_taken first, in the same transaction.
// Returns the new user's id.
std::string insert_user(Conn& c, const NewUser& u, const std::optional<std::string>& company_id) {
  std::string id = random_hex(12);
  Query q(c,
          "INSERT INTO users (id, company_id, username, email, password_hash, role, created_ms) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)");
  q.bind(id).bind(company_id).bind(u.username).bind(u.email).bind(u.password_hash).bind(u.role);
  q.bind(now_ms()).run();
  return id;
}

// The lookup is scoped to the company, so an id belonging to another company gives nullopt. A
// missing image comes back as an empty image_id, which delete_image and update_product treat as
// "no image".
std::optional<Product> find_product(Conn& c, const std::string& company_id, const std::string& id) {
  Query q(c,
          "SELECT id, name, sku, category, quantity, price_kobo, description, "
          "COALESCE(image_id, ''), created_ms FROM products WHERE id = ? AND company_id = ?");
  q.bind(id).bind(company_id);
  if (!q.next()) return std::nullopt;
  return product_row(q);
}

// Only stores the bytes and returns the new id. The caller links that id from a product in the
// same transaction.
std::string insert_image(Conn& c, const std::string& company_id, const ImageData& image) {
  std::string id = random_hex(16);
  Query q(c, "INSERT INTO images (id, company_id, content_type, data) VALUES (?, ?, ?, ?)");
  q.bind(id).bind(company_id).bind(image.content_type).bind_blob(image.bytes).run();
  return id;
}

// Raises the version of the company's lists; part of every write that changes them.
void bump_version(Conn& c, const std::string& company_id) {
  // No row is checked for, so an unknown company id changes nothing and raises no error.
  Query q(c, "UPDATE companies SET data_version = data_version + 1 WHERE id = ?");
  q.bind(company_id).run();
}

void delete_image(Conn& c, const std::string& image_id) {
  // An empty id means the product had no image, so there is nothing to delete.
  if (image_id.empty()) return;
  Query q(c, "DELETE FROM images WHERE id = ?");
  q.bind(image_id).run();
}

}  // namespace

int SqliteStore::schema_version() {
  return kSchemaVersion;
}

// Only the path and a random epoch are set here. Connections are opened lazily by conn(), and the
// shared counts are mapped by open() once the database has opened.
SqliteStore::SqliteStore(std::string path) : path_(std::move(path)), epoch_(random_hex(8)) {}

// The writer is stopped and joined first, then the flusher. Each stop flag is set under that
// thread's own mutex before the notify, so a thread about to wait cannot miss it. The connections,
// the log descriptor and the mapping are released only after both threads have ended.
SqliteStore::~SqliteStore() {
  {
    std::lock_guard writing(write_mu_);
    stopping_ = true;
  }
  write_ready_.notify_one();
  if (writer_thread_.joinable()) writer_thread_.join();
  {
    std::lock_guard flushing(flush_state_mu_);
    flush_stopping_ = true;
  }
  flush_ready_.notify_one();
  if (flusher_thread_.joinable()) flusher_thread_.join();
  std::lock_guard lock(conns_mu_);
  conns_.clear();
  writer_.reset();
  checkpointer_.reset();
  if (wal_fd_ >= 0) ::close(wal_fd_);
  if (shared_ != nullptr) ::munmap(shared_, sizeof(detail::SharedCounts));
}

namespace {

// Makes the missing folders of `dir` open to their owner alone, whatever the umask: they hold
// every company's data.
std::error_code make_private_folders(const std::filesystem::path& dir) {
  std::error_code ec;
  // An empty path, as for a bare file name, or a folder that already exists needs no work. Parents
  // are made first by recursion, from the root down.
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return {};
  if (auto err = make_private_folders(dir.parent_path())) return err;
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // EEXIST is treated as success: another process made the folder between the check and the
    // mkdir.
    if (errno == EEXIST) return {};
    return {errno, std::generic_category()};
  }
  ::chmod(dir.c_str(), 0700);
  // The chmod above follows mkdir because mkdir's 0700 is masked by the umask. For example, a
  // umask of 0277 would leave 0500. The result of chmod is not checked.
  return {};
}

// A new database file is made open to its owner alone (SQLite gives its log and shared memory
// the file's mode). An existing one open to others is used as it is, since access for a group
// may have been arranged: the answer is the warning to give once it has opened.
std::string make_private_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // Any group or other permission bit makes the warning. For example, a file at 0644 is reported
    // as "(mode 0644)".
    if ((st.st_mode & 077) == 0) return {};
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "storage: the database " + path + " can be read by other users (mode " + mode +
           "): it holds every company's data; chmod 600 it unless that access is meant";
  }
  // O_EXCL leaves alone a file that appeared after the stat. fchmod then sets 0600 exactly,
  // whatever bits the umask removed at creation.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return {};  // SQLite says why, if it cannot make it either
  ::fchmod(fd, 0600);
  ::close(fd);
  return {};
}

}  // namespace

// The steps run in this order: private folders and file, the writability checks, WAL mode, the
// version check, the hash function, the migrations, and last the shared counts. Every failure
// returns a message instead of a store. A DbError anywhere in the try block becomes "cannot open
// the database".
shell::Result<std::unique_ptr<SqliteStore>, std::string> SqliteStore::open(
    const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  if (auto ec = make_private_folders(parent)) {
    return "cannot create the folder " + parent.string() + ": " + ec.message();
  }
  std::string open_to_others = make_private_file(path);
  std::unique_ptr<SqliteStore> store(new SqliteStore(path));
  try {
    // This opens the calling thread's connection, which the checks and migrations below use.
    Conn& c = store->conn();
    // Refused now rather than at every write: the file, and its folder for the log beside it.
    std::string folder = parent.empty() ? std::string(".") : parent.string();
    // A value of 1 from sqlite3_db_readonly means SQLite opened the file read-only. The access()
    // call catches a file that the process cannot write even when SQLite opened it.
    if (sqlite3_db_readonly(c.db, "main") == 1 || ::access(path.c_str(), W_OK) != 0) {
      return "the database " + path + " is read-only: the service must be able to write it";
    }
    if (::access(folder.c_str(), W_OK) != 0) {
      return "the folder " + folder + " of the database is not writable: the service keeps its " +
             "log files there";
    }
    // WAL is set before any migration, so the migrations already run in the log mode the writers
    // use.
    exec(c.db, "PRAGMA journal_mode = WAL");
    int version = 0;
    {
      Query q(c, "PRAGMA user_version");
      // A new, empty database reads 0 here, so it runs every migration.
      if (q.next()) version = static_cast<int>(q.integer(0));
    }
    // A database migrated by a later build is refused rather than used with a schema this build
    // does not know.
    if (version > kSchemaVersion) {
      return "the database " + path + " has schema version " + std::to_string(version) +
             ", newer than this build's " + std::to_string(kSchemaVersion);
    }
    // For the migration that adds the keys' digests.
    sqlite3_create_function(
        c.db, "korvante_sale_key_hash", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
        [](sqlite3_context* ctx, int, sqlite3_value** args) {
          // A NULL argument is read as an empty string of 0 bytes. Other values are hashed over
          // their full byte length, not up to a first zero byte.
          auto text = [&](int i) {
            const unsigned char* t = sqlite3_value_text(args[i]);
            return std::string_view(t == nullptr ? "" : reinterpret_cast<const char*>(t),
                                    static_cast<std::size_t>(sqlite3_value_bytes(args[i])));
          };
          // This uses the same digest as the inserts in keep_sale_key, so the rows the migration
          // fills match the lookups in keyed_sale.
          sqlite3_result_int64(ctx, sale_key_hash(text(0), text(1)));
        },
        nullptr, nullptr);
    // Each migration commits together with its version bump. A failure therefore leaves the
    // database at the last version that completed, and the next open resumes from there.
    for (int v = version; v < kSchemaVersion; ++v) {
      exec(c.db, "BEGIN IMMEDIATE");
      try {
        exec(c.db, sqlite_migrations()[v]);
        exec(c.db, ("PRAGMA user_version = " + std::to_string(v + 1)).c_str());
        exec(c.db, "COMMIT");
      } catch (const DbError&) {
        // The result of the rollback is ignored. The original DbError is what reaches the caller's
        // message.
        sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
      }
    }
    // Only once the database has opened, so that a failed start leaves nothing behind.
    store->map_shared_counts();
  } catch (const DbError& e) {
    return "cannot open the database " + path + ": " + e.what();
  }
  // The permission warning is logged only once the store has opened. A failed open returns its
  // error without it.
  if (!open_to_others.empty()) log_line(LogLevel::kWarn, open_to_others);
  return store;
}

// Each thread gets its own connection, made on first use and kept until the destructor clears the
// table. The lock guards only the table. The connection itself is used after the lock is released,
// by its own thread alone.
Conn& SqliteStore::conn() {
  std::lock_guard lock(conns_mu_);
  auto& slot = conns_[std::this_thread::get_id()];
  if (!slot) slot = connect(path_);
  return *slot;
}

// The body runs on the calling thread's connection with no transaction opened here. Only DbError
// becomes a kFailure result. Any other exception propagates to the caller.
template <class T, class F>
StoreResult<T> SqliteStore::read(F&& body) {
  try {
    return body(conn());
  } catch (const DbError& e) {
    return refusal(StoreErrorKind::kFailure, e.what());
  }
}

// Runs `body` in a write transaction: kept when it returns a value, undone when it returns an
// error or the database fails. Returns once the transaction holding it has been committed and
// flushed, after `committed` has been given the value.
template <class T, class F>
StoreResult<T> SqliteStore::write(F&& body, const std::function<void(const T&)>& committed) {
  // The job and the lambdas below capture this frame by reference. That holds because this thread
  // does not return before finished has run.
  std::optional<StoreResult<T>> result;
  detail::WriteJob job;
  job.run = [&](Conn& c) {
    try {
      result.emplace(body(c));
    } catch (const DbError& e) {
      result.emplace(refusal(StoreErrorKind::kFailure, e.what()));
    }
    // The boolean tells the writer whether to commit: true for a value, false for a refusal or a
    // DbError.
    return result->ok();
  };
  // fail is given the outcome when the writer does not run the body, for example while stopping.
  // The kind comes from the writer.
  job.fail = [&](StoreErrorKind kind, const std::string& why) {
    result.emplace(refusal(kind, why));
  };
  if (committed) job.committed = [&] { committed(result->value()); };
  std::mutex mu;
  std::condition_variable wake;
  bool done = false;
  job.finished = [&] {
    std::lock_guard lock(mu);
    done = true;
    wake.notify_one();
  };
  run_write(job);
  std::unique_lock lock(mu);
  // The predicate covers spurious wakeups, and it also covers finished having run before this wait
  // began.
  wake.wait(lock, [&] { return done; });
  if (job.thrown) std::rethrow_exception(job.thrown);
  // This happens when finished ran with neither run nor fail having set a result.
  if (!result) return refusal(StoreErrorKind::kFailure, "the write was not run");
  return std::move(*result);
}

// As write, but returns at once; `done` is given the result once it is final, from the writer's
// or the flusher's thread (or this one, when the store takes no writes).
template <class T, class F>
void SqliteStore::write_then(F body, std::function<void(const T&)> committed,
                             std::function<void(StoreResult<T>)> done) {
  // The Call lives on the heap because this function returns before the writer reaches the job. It
  // is freed only inside finished, which takes ownership of it.
  struct Call {
    detail::WriteJob job;
    std::optional<StoreResult<T>> result;
  };
  auto* call = new Call;
  call->job.run = [call, body = std::move(body)](Conn& c) {
    try {
      call->result.emplace(body(c));
    } catch (const DbError& e) {
      call->result.emplace(refusal(StoreErrorKind::kFailure, e.what()));
    }
    return call->result->ok();
  };
  call->job.fail = [call](StoreErrorKind kind, const std::string& why) {
    call->result.emplace(refusal(kind, why));
  };
  if (committed) {
    call->job.committed = [call, committed = std::move(committed)] {
      committed(call->result->value());
    };
  }
  call->job.finished = [call, done = std::move(done)] {
    std::unique_ptr<Call> owned(call);
    // This is the default result when neither run nor fail gave one. An exception that is not a
    // std::exception also leaves this message.
    StoreResult<T> result = refusal(StoreErrorKind::kFailure, "the write was not run");
    if (owned->job.thrown) {
      try {
        std::rethrow_exception(owned->job.thrown);
      } catch (const std::exception& e) {
        result = refusal(StoreErrorKind::kFailure, e.what());
      } catch (...) {
      }
    } else if (owned->result) {
      result = std::move(*owned->result);
    }
    // done is called with the final result on whichever thread ran finished. The Call is freed
    // when owned goes out of scope afterwards.
    done(std::move(result));
  };
  run_write(call->job);
}

StoreResult<Company> SqliteStore::create_company(const CompanyFields& f,
                                                 const std::optional<NewUser>& admin) {
  // The slug and email checks run in the same write transaction as the inserts. A clash found here
  // therefore cannot be raced by another write through this store.
  return write<Company>([&](Conn& c) -> StoreResult<Company> {
    if (slug_taken(c, f.slug, "")) return refusal(StoreErrorKind::kSlugTaken);
    if (admin && email_taken(c, admin->email)) return refusal(StoreErrorKind::kEmailTaken);
    std::string id = random_hex(12);
    Query q(c,
            "INSERT INTO companies (id, name, slug, company_email, phone, industry, address, "
            "created_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    q.bind(id).bind(f.name).bind(f.slug).bind(f.company_email).bind(f.phone).bind(f.industry);
    q.bind(f.address).bind(now_ms()).run();
    if (admin) insert_user(c, *admin, id);
    // The company is read back so the answer carries the columns the database filled in, not only
    // the given fields.
    return *find_company(c, id);
  });
}

StoreResult<Company> SqliteStore::get_company(const std::string& id) {
  return read<Company>([&](Conn& c) -> StoreResult<Company> {
    auto found = find_company(c, id);
    if (!found) return refusal(StoreErrorKind::kNotFound);
    return *found;
  });
}

StoreResult<std::vector<Company>> SqliteStore::list_companies() {
  return read<std::vector<Company>>([&](Conn& c) -> StoreResult<std::vector<Company>> {
    static const std::string sql =
        std::string("SELECT ") + kCompanyColumns + " FROM companies c ORDER BY c.seq DESC";
    Query q(c, sql.c_str());
    std::vector<Company> out;
    while (q.next()) out.push_back(company_row(q));
    return out;
  });
}

StoreResult<std::int64_t> SqliteStore::count_companies() {
  return read<std::int64_t>([&](Conn& c) -> StoreResult<std::int64_t> {
    Query q(c, "SELECT COUNT(*) FROM companies");
    // COUNT(*) always returns one row, so the result of next is not checked.
    q.next();
    return q.integer(0);
  });
}

StoreResult<Company> SqliteStore::update_company(const std::string& id, const CompanyFields& f) {
  return write<Company>([&](Conn& c) -> StoreResult<Company> {
    // Existence is checked first, so an unknown id gives kNotFound rather than a slug clash.
    if (!find_company(c, id)) return refusal(StoreErrorKind::kNotFound);
    if (slug_taken(c, f.slug, id)) return refusal(StoreErrorKind::kSlugTaken);
    Query q(c,
            "UPDATE companies SET name = ?, slug = ?, company_email = ?, phone = ?, industry = ?, "
            "address = ? WHERE id = ?");
    q.bind(f.name).bind(f.slug).bind(f.company_email).bind(f.phone).bind(f.industry);
    q.bind(f.address).bind(id).run();
    return *find_company(c, id);
  });
}

StoreResult<Done> SqliteStore::delete_company(const std::string& id) {
  return write<Done>([&](Conn& c) -> StoreResult<Done> {
    // Sales first, so that their product references need no update; the rest cascades.
    Query sales(c, "DELETE FROM sales WHERE company_id = ?");
    sales.bind(id).run();
    Query q(c, "DELETE FROM companies WHERE id = ?");
    q.bind(id).run();
    // A refusal here makes the write roll back, which also undoes the sales delete above.
    if (q.changes() == 0) return refusal(StoreErrorKind::kNotFound);
    return Done{};
  });
}

StoreResult<User> SqliteStore::create_service_user(const NewUser& u) {
  return write<User>([&](Conn& c) -> StoreResult<User> {
    if (email_taken(c, u.email)) return refusal(StoreErrorKind::kEmailTaken);
    std::string id = insert_user(c, u, std::nullopt);
    // The user is built from the input and the new id, not read back from the table.
    return User{id, std::nullopt, u.username, u.email, u.role, u.password_hash};
  });
}

StoreResult<User> SqliteStore::find_user_by_email(const std::string& email) {
  return read<User>([&](Conn& c) -> StoreResult<User> {
    Query q(c,
            "SELECT id, company_id, username, email, role, password_hash FROM users "
            "WHERE email = ?");
    q.bind(email);
    if (!q.next()) return refusal(StoreErrorKind::kNotFound);
    // The second argument is the first column that the row reader takes.
    return user_row(q, 0);
  });
}

StoreResult<bool> SqliteStore::company_slug_taken(const std::string& slug) {
  return read<bool>([&](Conn& c) -> StoreResult<bool> { return slug_taken(c, slug, ""); });
}

StoreResult<Done> SqliteStore::create_session(const std::string& digest, const std::string& user_id,
                                              std::int64_t expires_ms, std::int64_t keep) {
  // The token is stored as its digest blob. The trim then keeps the new session plus at most keep
  // - 1 of the user's others, those with the latest expiry.
  return write<Done>([&](Conn& c) -> StoreResult<Done> {
    Query q(c, "INSERT INTO sessions (token_digest, user_id, expires_ms) VALUES (?, ?, ?)");
    q.bind_blob(digest).bind(user_id).bind(expires_ms).run();
    Query trim(c,
               "DELETE FROM sessions WHERE user_id = ?1 AND token_digest <> ?2 AND token_digest "
               "NOT IN (SELECT token_digest FROM sessions WHERE user_id = ?1 AND token_digest <> "
               "?2 ORDER BY expires_ms DESC LIMIT ?3)");
    // For example, with keep = 3 the new session and two others remain. A keep of 0 or 1 clamps
    // the limit to 0, leaving only the new session.
    trim.bind(user_id).bind_blob(digest).bind(std::max<std::int64_t>(0, keep - 1)).run();
    return Done{};
  });
}

StoreResult<Done> SqliteStore::delete_session(const std::string& digest) {
  return write<Done>([&](Conn& c) -> StoreResult<Done> {
    Query q(c, "DELETE FROM sessions WHERE token_digest = ?");
    q.bind_blob(digest).run();
    return Done{};
  });
}

// Only sessions expiring strictly after now match. The digest read back is compared again with
// digests_equal before the user is returned.
StoreResult<User> SqliteStore::session_user(const std::string& digest, std::int64_t now,
                                            std::int64_t* expires_ms) {
  return read<User>([&](Conn& c) -> StoreResult<User> {
    Query q(c,
            "SELECT s.token_digest, s.expires_ms, u.id, u.company_id, u.username, u.email, "
            "u.role, u.password_hash FROM sessions s JOIN users u ON u.id = s.user_id "
            "WHERE s.token_digest = ? AND s.expires_ms > ?");
    q.bind_blob(digest).bind(now);
    if (!q.next() || !digests_equal(q.blob(0), digest)) return refusal(StoreErrorKind::kNotFound);
    // expires_ms is optional, and it is filled only on success.
    if (expires_ms) *expires_ms = q.integer(1);
    return user_row(q, 2);
  });
}

StoreResult<Done> SqliteStore::delete_expired_sessions(std::int64_t now) {
  return write<Done>([&](Conn& c) -> StoreResult<Done> {
    // This uses <= now, the complement of session_user's > now. A session at exactly now is no
    // longer readable and is deleted here.
    Query q(c, "DELETE FROM sessions WHERE expires_ms <= ?");
    q.bind(now).run();
    return Done{};
  });
}

StoreResult<Done> SqliteStore::scan_products(const std::string& company_id,
                                             const RowSink<ProductListRow>& row) {
  return read<Done>([&](Conn& c) -> StoreResult<Done> {
    Query q(c,
            "SELECT id, name, sku, category, COALESCE(image_id, ''), quantity, price_kobo, "
            "created_ms FROM products WHERE company_id = ? ORDER BY seq DESC");
    q.bind(company_id);
    // One row object is refilled for each result and passed by reference, so each step overwrites
    // what the sink was given before.
    ProductListRow r;
    while (q.next()) {
      r.id = q.view(0);
      r.name = q.view(1);
      r.sku = q.view(2);
      r.category = q.view(3);
      r.image_id = q.view(4);
      r.quantity = q.integer(5);
      r.price_kobo = q.integer(6);
      r.created_ms = q.integer(7);
      row(r);
    }
    return Done{};
  });
}

StoreResult<Product> SqliteStore::get_product(const std::string& company_id,
                                              const std::string& id) {
  return read<Product>([&](Conn& c) -> StoreResult<Product> {
    auto p = find_product(c, company_id, id);
    if (!p) return refusal(StoreErrorKind::kNotFound);
    return *p;
  });
}

StoreResult<Product> SqliteStore::create_product(const std::string& company_id,
                                                 const ProductFields& f,
                                                 const std::optional<ImageData>& image) {
  return write<Product>([&](Conn& c) -> StoreResult<Product> {
    // The company is checked first, so no image or product is written for an unknown company.
    if (!find_company(c, company_id)) return refusal(StoreErrorKind::kNotFound);
    std::optional<std::string> image_id;
    if (image) image_id = insert_image(c, company_id, *image);
    std::string id = random_hex(12);
    Query q(c,
            "INSERT INTO products (id, company_id, name, sku, category, quantity, price_kobo, "
            "description, image_id, created_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    q.bind(id).bind(company_id).bind(f.name).bind(f.sku).bind(f.category).bind(f.quantity);
    q.bind(f.price_kobo).bind(f.description).bind(image_id).bind(now_ms()).run();
    // Every product change raises the company's data version in the same transaction, and
    // data_version reports it.
    bump_version(c, company_id);
    return *find_product(c, company_id, id);
  });
}

StoreResult<Product> SqliteStore::update_product(const std::string& company_id,
                                                 const std::string& id, const ProductFields& f,
                                                 const std::optional<ImageData>& image) {
  return write<Product>([&](Conn& c) -> StoreResult<Product> {
    auto old = find_product(c, company_id, id);
    if (!old) return refusal(StoreErrorKind::kNotFound);
    std::optional<std::string> image_id;
    // The old image is kept unless a new one is given. An empty old id binds as no image.
    if (!old->image_id.empty()) image_id = old->image_id;
    if (image) image_id = insert_image(c, company_id, *image);
    Query q(c,
            "UPDATE products SET name = ?, sku = ?, category = ?, quantity = ?, price_kobo = ?, "
            "description = ?, image_id = ? WHERE id = ? AND company_id = ?");
    q.bind(f.name).bind(f.sku).bind(f.category).bind(f.quantity).bind(f.price_kobo);
    q.bind(f.description).bind(image_id).bind(id).bind(company_id).run();
    // The old image goes only after the product points at the new one. With no new image the old
    // one is still in use, so it stays.
    if (image) delete_image(c, old->image_id);
    bump_version(c, company_id);
    return *find_product(c, company_id, id);
  });
}

StoreResult<Done> SqliteStore::delete_product(const std::string& company_id,
                                              const std::string& id) {
  return write<Done>([&](Conn& c) -> StoreResult<Done> {
    auto old = find_product(c, company_id, id);
    if (!old) return refusal(StoreErrorKind::kNotFound);
    Query q(c, "DELETE FROM products WHERE id = ? AND company_id = ?");
    q.bind(id).bind(company_id).run();
    // The product row is deleted before its image, which it referenced.
    delete_image(c, old->image_id);
    bump_version(c, company_id);
    return Done{};
  });
}

StoreResult<ImageData> SqliteStore::get_image(const std::string& image_id) {
  return read<ImageData>([&](Conn& c) -> StoreResult<ImageData> {
    Query q(c, "SELECT content_type, data FROM images WHERE id = ?");
    q.bind(image_id);
    if (!q.next()) return refusal(StoreErrorKind::kNotFound);
    // The image is looked up by its id alone, and comes back as its content type and bytes.
    return ImageData{q.text(0), q.blob(1)};
  });
}

// The sales list: the most recent receipt first, its lines in the order they were sold.
constexpr const char* kSaleListSql =
    "SELECT id, receipt_no, product_name, product_sku, quantity_sold, unit_price_kobo, "
    "total_kobo, customer_name, notes, created_ms FROM sales WHERE company_id = ? "
    "ORDER BY receipt_seq DESC, seq ASC";

StoreResult<Done> SqliteStore::scan_sales(const std::string& company_id,
                                          const RowSink<SaleListRow>& row) {
  // Receipts come newest first, and the lines of each receipt come in the order they were
  // inserted.
  return read<Done>([&](Conn& c) -> StoreResult<Done> {
    Query q(c, kSaleListSql);
    q.bind(company_id);
    SaleListRow r;
    while (q.next()) {
      r.id = q.view(0);
      r.receipt_no = q.view(1);
      r.product_name = q.view(2);
      r.product_sku = q.view(3);
      r.quantity_sold = q.integer(4);
      r.unit_price_kobo = q.integer(5);
      r.total_kobo = q.integer(6);
      r.customer_name = q.view(7);
      r.notes = q.view(8);
      r.created_ms = q.integer(9);
      row(r);
    }
    return Done{};
  });
}

namespace {

// The answer of the sale recorded before under the request's key, or kKeyReused; nothing when
// the key is new or has run out (its row then goes, so that the key is kept again as new).
std::optional<StoreResult<RecordedSale>> keyed_sale(Conn& c, const std::string& company_id,
                                                    const SaleRequest& r, std::int64_t hash) {
  // The digest hash narrows the lookup, and the company and key columns confirm the row. A key is
  // live while its created_ms is later than the request's created_ms minus kSaleKeyKeepMs.
  std::int64_t seq = 0;
  {
    Query q(c,
            "SELECT seq, created_ms, digest, answer FROM sale_keys "
            "WHERE hash = ? AND company_id = ? AND key = ?");
    q.bind(hash).bind(company_id).bind(r.key);
    if (!q.next()) return std::nullopt;
    if (q.integer(1) > r.created_ms - kSaleKeyKeepMs) {
      // The same key with a different request digest is refused. A matching digest replays the
      // stored answer without touching stock.
      if (q.blob(2) != r.key_digest) return refusal(StoreErrorKind::kKeyReused);
      RecordedSale earlier;
      earlier.answer = q.text(3);
      earlier.replayed = true;
      return earlier;
    }
    seq = q.integer(0);
  }
  // The select's block has ended before this delete runs. Removing the run-out row lets
  // keep_sale_key store the key again as new.
  Query old(c, "DELETE FROM sale_keys WHERE seq = ?");
  old.bind(seq).run();
  return std::nullopt;
}

// Keeps the sale's key with its answer. The keys are kept in the order they came (by seq), so
// the oldest are removed from the front, at most once a second and a bounded number at a time
// (until then a key that has run out is found as such and not answered).
void keep_sale_key(Conn& c, const std::string& company_id, const SaleRequest& r, std::int64_t hash,
                   RecordedSale& sale, std::int64_t& trimmed_ms) {
  static constexpr std::int64_t kTrimEveryMs = 1000;
  // The trim runs when a second or more has passed since the last one, or when the request time is
  // earlier than the last trim.
  if (r.created_ms - trimmed_ms >= kTrimEveryMs || r.created_ms < trimmed_ms) {
    trimmed_ms = r.created_ms;
    // This deletes every row before the first one still live, or all rows when none is live (MAX +
    // 1). It is capped at MIN(seq) + 1000, so one trim removes at most 1000 rows. For example,
    // with seqs 1 to 5000 all run out, rows 1 to 1000 go.
    Query old(c,
              "DELETE FROM sale_keys WHERE seq < MIN("
              "COALESCE((SELECT seq FROM sale_keys WHERE created_ms > ?1 ORDER BY seq LIMIT 1), "
              "(SELECT MAX(seq) + 1 FROM sale_keys)), "
              "(SELECT MIN(seq) FROM sale_keys) + 1000)");
    old.bind(r.created_ms - kSaleKeyKeepMs).run();
  }
  // The answer is computed from the finished sale, so a replay returns what the first request got.
  // With no answer callback it is empty.
  sale.answer = r.answer ? r.answer(sale) : std::string();
  Query q(c,
          "INSERT INTO sale_keys (company_id, key, digest, answer, created_ms, hash) "
          "VALUES (?, ?, ?, ?, ?, ?)");
  q.bind(company_id)
      .bind(r.key)
      .bind_blob(r.key_digest)
      .bind(sale.answer)
      .bind(r.created_ms)
      .bind(hash);
  q.run();
}

}  // namespace

namespace {

// Ids of a sale's lines, made before the sale goes to the writer: the time in milliseconds, then
// random, so that the index of the ids grows at its end and a group of sales writes few of its
// pages, not one page per line at random places.
std::vector<std::string> sale_line_ids(std::size_t lines) {
  char time[16];
  // The time part is the low 48 bits of the clock in milliseconds, as 12 hex digits.
  std::snprintf(time, sizeof time, "%012llx",
                static_cast<unsigned long long>(now_ms()) & 0xffffffffffffULL);
  std::string random = random_hex(6 * lines);
  std::vector<std::string> ids;
  ids.reserve(lines);
  // Each id is the shared time prefix followed by the line's own 12-character slice of the random
  // string.
  for (std::size_t i = 0; i < lines; ++i) ids.push_back(time + random.substr(12 * i, 12));
  return ids;
}

// A sale's work in the writer's transaction, its lines under the ids given.
StoreResult<RecordedSale> sale_in_transaction(Conn& c, const std::string& company_id,
                                              const SaleRequest& r,
                                              const std::vector<std::string>& ids,
                                              std::int64_t& keys_trimmed_ms) {
  // A sale without a key is neither looked up nor stored among the keys.
  std::int64_t key_hash = r.key.empty() ? 0 : sale_key_hash(company_id, r.key);
  if (!r.key.empty()) {
    // A replayed or refused key returns before any stock or receipt is touched.
    if (auto earlier = keyed_sale(c, company_id, r, key_hash)) return std::move(*earlier);
  }
  RecordedSale out;
  std::vector<Sale>& lines = out.lines;
  std::vector<std::string> product_ids;
  std::int64_t total = 0;
  std::map<std::string, std::int64_t> sold_before;  // by earlier lines of this sale
  std::map<std::string, std::int64_t> left;         // stock after the lines so far
  for (const auto& line : r.lines) {
    // Lowering only where the stock suffices keeps it from going below zero, whatever else
    // runs, and counts a product named on two lines twice.
    // The product as the lowering left it, in the same statement.
    std::optional<Product> p;
    {
      // The conditional update lowers stock only where it suffices. A product named on two lines
      // is therefore lowered twice and checked against what the first line left.
      Query take(c,
                 "UPDATE products SET quantity = quantity - ?1 "
                 "WHERE id = ?2 AND company_id = ?3 AND quantity >= ?1 "
                 "RETURNING id, name, sku, category, quantity, price_kobo, description, "
                 "COALESCE(image_id, ''), created_ms");
      take.bind(line.quantity).bind(line.product_id).bind(company_id);
      if (take.next()) {
        p = product_row(take);
        // After the RETURNING row has been read, this finishes the statement.
        take.run();
      }
    }
    bool taken = p.has_value();
    // When the update matched nothing, this lookup tells an unknown product apart from a product
    // with too little stock.
    if (!taken) p = find_product(c, company_id, line.product_id);
    if (!p) return refusal(StoreErrorKind::kUnknownProduct, line.product_id);
    if (!taken) {
      // The stock as it was before this sale, as the seller knows it.
      return refusal(StoreErrorKind::kInsufficientStock, p->fields.name,
                     p->fields.quantity + sold_before[line.product_id]);
    }
    sold_before[line.product_id] += line.quantity;
    // The stock after this line, as RETURNING gave it, is kept for the answer.
    left[line.product_id] = p->fields.quantity;
    // priced_line adds the line to total. A nullopt here is refused as "total".
    auto s = store_rows::priced_line(*p, line.quantity, r, total);
    if (!s) return refusal(StoreErrorKind::kRejected, "total");
    lines.push_back(std::move(*s));
    product_ids.push_back(line.product_id);
  }
  // The whole sale's total is checked once every line has been priced.
  if (r.accept_total && !r.accept_total(total)) {
    return refusal(StoreErrorKind::kRejected, "amount");
  }
  std::int64_t seq = 0;
  {
    // The receipt number and the data version rise in one statement. out.version is the version
    // this sale produced.
    Query bump(c,
               "UPDATE companies SET receipt_seq = receipt_seq + 1, data_version = "
               "data_version + 1 "
               "WHERE id = ? "
               "RETURNING receipt_seq, data_version");
    bump.bind(company_id);
    // With no company row, the refusal rolls back all the stock already lowered.
    if (!bump.next()) return refusal(StoreErrorKind::kNotFound);
    seq = bump.integer(0);
    out.version = bump.integer(1);
    bump.run();
  }
  std::string receipt = receipt_number(seq);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    Sale& s = lines[i];
    // The ids were made for r.lines.size() lines, and lines has one entry per request line by this
    // point.
    s.id = ids[i];
    s.receipt_no = receipt;
    Query q(c,
            "INSERT INTO sales (id, company_id, receipt_seq, receipt_no, product_id, "
            "product_name, product_sku, quantity_sold, unit_price_kobo, total_kobo, "
            "customer_name, notes, created_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    q.bind(s.id).bind(company_id).bind(seq).bind(receipt).bind(product_ids[i]);
    q.bind(s.product_name).bind(s.product_sku).bind(s.quantity_sold).bind(s.unit_price_kobo);
    q.bind(s.total_kobo).bind(s.customer_name).bind(s.notes).bind(s.created_ms).run();
  }
  // The stock comes out as (product id, quantity left) pairs, ordered by product id as the map
  // holds them.
  out.stock.assign(left.begin(), left.end());
  // The key is stored last, so its answer describes the complete sale.
  if (!r.key.empty()) keep_sale_key(c, company_id, r, key_hash, out, keys_trimmed_ms);
  return out;
}

}  // namespace

StoreResult<RecordedSale> SqliteStore::record_sale(const std::string& company_id,
                                                   const SaleRequest& r) {
  // The ids are made on the calling thread before the job is queued. keys_trimmed_ms_ is passed by
  // reference and persists across sales.
  auto ids = sale_line_ids(r.lines.size());
  return write<RecordedSale>(
      [&](Conn& c) { return sale_in_transaction(c, company_id, r, ids, keys_trimmed_ms_); },
      r.committed);
}

void SqliteStore::record_sale_then(const std::string& company_id,
                                   std::shared_ptr<const SaleRequest> request,
                                   std::function<void(StoreResult<RecordedSale>)> done) {
  // The request's shared_ptr is copied into the body, which keeps the SaleRequest alive until the
  // writer has run it. The company id is copied for the same reason.
  const SaleRequest& r = *request;
  write_then<RecordedSale>(
      [this, company_id, request, ids = sale_line_ids(r.lines.size())](Conn& c) {
        return sale_in_transaction(c, company_id, *request, ids, keys_trimmed_ms_);
      },
      r.committed, std::move(done));
}

StoreResult<Done> SqliteStore::delete_sale(const std::string& company_id, const std::string& id) {
  return write<Done>([&](Conn& c) -> StoreResult<Done> {
    std::optional<std::string> product_id;
    std::int64_t quantity = 0;
    {
      // A sale whose product_id reads as NULL returns no stock below, but is still deleted.
      Query q(c, "SELECT product_id, quantity_sold FROM sales WHERE id = ? AND company_id = ?");
      q.bind(id).bind(company_id);
      if (!q.next()) return refusal(StoreErrorKind::kNotFound);
      product_id = q.opt_text(0);
      quantity = q.integer(1);
    }
    if (product_id) {
      Query back(c, "UPDATE products SET quantity = quantity + ? WHERE id = ? AND company_id = ?");
      // The quantity sold goes back to the product's stock.
      back.bind(quantity).bind(*product_id).bind(company_id).run();
    }
    Query del(c, "DELETE FROM sales WHERE id = ? AND company_id = ?");
    del.bind(id).bind(company_id).run();
    bump_version(c, company_id);
    return Done{};
  });
}

StoreResult<std::int64_t> SqliteStore::data_version(const std::string& company_id) {
  // The shared commit counter is read before the database. The version read afterwards is cached
  // only if no further commit has been counted by the time it is stored.
  std::uint64_t commits = 0;
  if (shared_ != nullptr) {
    // Read before the database is: a version read after a commit counted here is kept only
    // while no further commit has been counted.
    commits = shared_->commits.load();
    std::lock_guard lock(versions_mu_);
    if (commits != synced_) {
      // Any counted commit invalidates every cached company version at once.
      versions_.clear();
      synced_ = commits;
    } else if (auto it = versions_.find(company_id); it != versions_.end()) {
      return it->second;
    }
  }
  auto read_version = read<std::int64_t>([&](Conn& c) -> StoreResult<std::int64_t> {
    Query q(c, "SELECT data_version FROM companies WHERE id = ?");
    q.bind(company_id);
    if (!q.next()) return refusal(StoreErrorKind::kNotFound);
    return q.integer(0);
  });
  // Without the shared counts nothing is cached, and every call reads the database.
  if (!read_version || shared_ == nullptr) return read_version;
  std::lock_guard lock(versions_mu_);
  // If the counter moved while the database was read, another call has cleared the cache, and this
  // read is not stored.
  if (synced_ == commits) {
    // A write of this process committed meanwhile has put its own version here: the larger
    // one stands.
    auto [it, fresh] = versions_.try_emplace(company_id, read_version.value());
    if (!fresh) it->second = std::max(it->second, read_version.value());
  }
  return read_version;
}

StoreResult<SignInFailures> SqliteStore::sign_in_failures(const std::string& key, std::int64_t now,
                                                          std::int64_t window_ms) {
  // For example, with a window of 60000, a last failure at 1000 and now 61000, the difference is
  // 60000 and reaches the window, so the count reads as zero.
  return read<SignInFailures>([&](Conn& c) -> StoreResult<SignInFailures> {
    Query q(c, "SELECT count, last_failure_ms FROM sign_in_failures WHERE key = ?");
    q.bind(key);
    if (!q.next() || now - q.integer(1) >= window_ms) return SignInFailures{};
    return SignInFailures{q.integer(0), q.integer(1)};
  });
}

StoreResult<SignInFailures> SqliteStore::add_sign_in_failure(const std::string& key,
                                                             std::int64_t now,
                                                             std::int64_t window_ms) {
  return write<SignInFailures>([&](Conn& c) -> StoreResult<SignInFailures> {
    // Counts that read as 0 everywhere go, so that guessed addresses do not pile up.
    Query old(c, "DELETE FROM sign_in_failures WHERE last_failure_ms <= ?1 - ?2 AND key <> ?3");
    // Other keys whose last failure is at or before now - window are deleted. The given key's row
    // stays for the upsert below.
    old.bind(now).bind(window_ms).bind(key).run();
    // An older failure outside the window resets the count to 1, otherwise it adds 1. MAX keeps a
    // request with an earlier now from moving last_failure_ms back.
    Query q(c,
            "INSERT INTO sign_in_failures (key, count, last_failure_ms) VALUES (?1, 1, ?2) "
            "ON CONFLICT (key) DO UPDATE SET "
            "count = CASE WHEN ?2 - last_failure_ms >= ?3 THEN 1 ELSE count + 1 END, "
            "last_failure_ms = MAX(last_failure_ms, ?2) "
            "RETURNING count, last_failure_ms");
    q.bind(key).bind(now).bind(window_ms);
    // The upsert always returns a row. Without one, the DbError becomes a kFailure result and
    // rolls back the delete above.
    if (!q.next()) throw DbError("the sign-in count was not written");
    SignInFailures out{q.integer(0), q.integer(1)};
    q.run();
    return out;
  });
}

StoreResult<Done> SqliteStore::clear_sign_in_failures(const std::string& key) {
  return write<Done>([&](Conn& c) -> StoreResult<Done> {
    // Deleting the row makes the count read as zero in sign_in_failures.
    Query q(c, "DELETE FROM sign_in_failures WHERE key = ?");
    q.bind(key).run();
    return Done{};
  });
}

}  // namespace korvante::server
