// The SQLite store's one writer: writes queued into groups, each group committed on the writer's
// thread and its log flushed on the flusher's, the log copied back into the database, and the
// counts shared with other processes on the database, from which versions and sessions are
// known without a query.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "server/log.h"
#include "server/sqlite_conn.h"
#include "server/sqlite_store.h"

namespace korvante::server {

using namespace detail;

// Queues the job for the writer's thread, which commits the writes queued together in one
// group and hands the group to the flusher's thread; their callers hear once it is flushed.
void SqliteStore::run_write(detail::WriteJob& job) {
  if (failed_) {
    job.fail(StoreErrorKind::kStopped, failure());
    job.finished();
    return;
  }
  std::lock_guard lock(write_mu_);
  if (!writer_thread_.joinable()) {
    writer_thread_ = std::thread([this] { write_groups(); });
    flusher_thread_ = std::thread([this] { flush_groups(); });
  }
  write_queue_.push_back(&job);
  write_ready_.notify_one();
}

// The writer's thread: the next group is committed as soon as writes wait and the log holds
// every group but the last on disk, so that the writes arriving during a flush make one group,
// not a commit each.
void SqliteStore::write_groups() {
  static constexpr std::size_t kMaxGroup = 256;
  std::unique_lock lock(write_mu_);
  for (;;) {
    write_ready_.wait(lock, [&] {
      return (stopping_ && write_queue_.empty()) ||
             (!write_queue_.empty() &&
              (failed_ || (committed_groups_ < flushed_groups_ + 2 && !log_full_)));
    });
    if (write_queue_.empty()) return;
    std::vector<detail::WriteJob*> group;
    while (!write_queue_.empty() && group.size() < kMaxGroup) {
      group.push_back(write_queue_.front());
      write_queue_.pop_front();
    }
    lock.unlock();
    std::uint64_t before = committed_groups_;
    bool committed = commit_group(group);
    // Committed but not yet on disk: the next group runs while this one's log is flushed. A
    // refusal may rest on an earlier group's write: it waits for that group's flush.
    await_flush(detail::FlushWait{committed ? before + 1 : before, std::move(group)});
    lock.lock();
  }
}

void SqliteStore::await_flush(detail::FlushWait wait) {
  {
    std::lock_guard lock(flush_state_mu_);
    if (!failed_ && flushed_groups_ < wait.through) {
      flush_waits_.push_back(std::move(wait));
      flush_ready_.notify_one();
      return;
    }
  }
  finish_jobs(wait.jobs, flushed_groups_ < wait.through);
}

// Tells the jobs their result: as they have it when the store stands, or that they may not
// have been saved (those in a commit) or were not (the others) when it has failed.
void SqliteStore::finish_jobs(const std::vector<detail::WriteJob*>& jobs, bool failed) {
  std::string why = failed ? failure() : std::string();
  for (auto* j : jobs) {
    if (failed) j->fail(j->kept ? StoreErrorKind::kUncertain : StoreErrorKind::kStopped, why);
    j->finished();
  }
}

// The flusher's thread: one flush of the log at a time, so that the one that meets a write-back
// error is the one that reports it; a flush makes every group committed before it durable.
// Without the log, SQLite has flushed each commit.
void SqliteStore::flush_groups() {
  std::unique_lock lock(flush_state_mu_);
  for (;;) {
    flush_ready_.wait(lock, [&] { return flush_stopping_ || !flush_waits_.empty(); });
    if (flush_waits_.empty()) return;
    if (!failed_) {
      std::uint64_t upto = committed_groups_;
      lock.unlock();
      bool ok = wal_fd_ < 0 || fdatasync(wal_fd_) == 0;
      if (!ok) {
        stop_writes(std::string("the log ") + wal_name_ +
                    " could not be flushed to disk: " + std::strerror(errno));
      }
      lock.lock();
      if (ok) flushed_groups_ = upto;
    }
    std::vector<detail::WriteJob*> confirmed, unconfirmed;
    for (auto it = flush_waits_.begin(); it != flush_waits_.end();) {
      if (it->through <= flushed_groups_ || failed_) {
        auto& to = it->through <= flushed_groups_ ? confirmed : unconfirmed;
        to.insert(to.end(), it->jobs.begin(), it->jobs.end());
        it = flush_waits_.erase(it);
      } else {
        ++it;
      }
    }
    lock.unlock();
    {
      // The next group may be waiting for this flush.
      std::lock_guard writing(write_mu_);
      write_ready_.notify_one();
    }
    finish_jobs(confirmed, false);
    finish_jobs(unconfirmed, true);
    if ((checkpoint_due_.exchange(false) || log_full_) && !failed_) checkpoint();
    if (log_full_.exchange(false)) {
      std::lock_guard writing(write_mu_);
      write_ready_.notify_one();
    }
    lock.lock();
  }
}

// Copies what it can of the log into the database, on the flusher's thread: so the log's flushes,
// SQLite's included, come one at a time.
void SqliteStore::checkpoint() {
  try {
    if (!checkpointer_) checkpointer_ = connect(path_);
    sqlite3* db = checkpointer_->db;
    int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if ((rc & 0xff) == SQLITE_IOERR) {
      // A failed flush of the database file (or of the log) during the copy: as with the log's
      // own flush, the pages may be gone from the disk while still readable here, and a later
      // flush may report success over them.
      int err = sqlite3_system_errno(db);
      stop_writes(std::string("the database ") + sqlite3_db_filename(db, "main") +
                  " could not be flushed to disk while the log was copied back: " +
                  sqlite3_errmsg(db) + (err != 0 ? std::string(", ") + std::strerror(err) : ""));
      return;
    }
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) throw DbError(sqlite3_errmsg(db), rc);
  } catch (const DbError& e) {
    // A full disk, say: the log keeps what was not copied; the next one tries again.
    log_line(LogLevel::kWarn, std::string("storage: the log was not copied back: ") + e.what());
    checkpointer_.reset();
  }
}

void SqliteStore::stop_writes(const std::string& why) {
  {
    std::lock_guard lock(failure_mu_);
    if (failed_) return;
    failure_ = why;
    failed_ = true;
  }
  log_line(LogLevel::kCritical, "storage: " + why +
                                    "; no more writes are taken, since the database cannot "
                                    "confirm them: restart the service");
  if (on_failure_) on_failure_(why);
}

std::string SqliteStore::failure() const {
  std::lock_guard lock(failure_mu_);
  return failure_;
}

void SqliteStore::on_failure(std::function<void(const std::string& why)> failed) {
  on_failure_ = std::move(failed);
}

bool SqliteStore::commit_group(const std::vector<detail::WriteJob*>& group) {
  auto fail_all = [&](const std::vector<detail::WriteJob*>& jobs, const std::string& why,
                      StoreErrorKind kind = StoreErrorKind::kFailure) {
    for (auto* j : jobs) {
      j->kept = kind == StoreErrorKind::kUncertain;
      j->fail(kind, why);
    }
  };
  // What the group changed is made known on every way out, before any of its callers hears.
  struct Publish {
    SqliteStore& store;
    bool committed = false;
    ~Publish() { store.publish_changes(committed); }
  } publish{*this};
  if (failed_) {
    fail_all(group, failure(), StoreErrorKind::kStopped);
    return false;
  }
  Conn* c = nullptr;
  try {
    if (!writer_) open_writer();
    c = writer_.get();
    exec(c->db, "BEGIN IMMEDIATE");
  } catch (const DbError& e) {
    fail_all(group, e.what());
    return false;
  }
  std::vector<detail::WriteJob*> kept;  // the jobs whose work the commit holds
  for (std::size_t i = 0; i < group.size(); ++i) {
    detail::WriteJob* j = group[i];
    bool keep = false;
    try {
      Query(*c, "SAVEPOINT write").run();
      try {
        keep = j->run(*c);
      } catch (...) {
        j->thrown = std::current_exception();
      }
      if (sqlite3_get_autocommit(c->db) != 0) {
        // SQLite rolled the whole transaction back (a full disk, an I/O error): what the
        // group did so far is gone, and the rest does not run.
        std::string why = sqlite3_errmsg(c->db);
        fail_all(kept, why);
        auto rest = group.begin() + static_cast<std::ptrdiff_t>(keep ? i : i + 1);
        fail_all({rest, group.end()}, why);
        return false;
      }
      if (!keep) Query(*c, "ROLLBACK TO write").run();
      Query(*c, "RELEASE write").run();
    } catch (const DbError& e) {
      sqlite3_exec(c->db, "ROLLBACK", nullptr, nullptr, nullptr);
      fail_all(kept, e.what());
      fail_all({group.begin() + static_cast<std::ptrdiff_t>(i), group.end()}, e.what());
      return false;
    }
    if (keep) {
      j->kept = true;
      kept.push_back(j);
    }
  }
  if (kept.empty()) {
    sqlite3_exec(c->db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  try {
    exec(c->db, "COMMIT");
  } catch (const DbError& e) {
    sqlite3_exec(c->db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (!outcome_unknown(e)) {
      fail_all(kept, e.what());
      return false;
    }
    // The commit may be in the file or not: the database cannot confirm writes any more.
    stop_writes(std::string("a commit failed: ") + e.what());
    fail_all(kept, e.what(), StoreErrorKind::kUncertain);
    return false;
  }
  ++committed_groups_;
  publish.committed = true;
  for (auto* j : kept) {
    try {
      if (j->committed) j->committed();
    } catch (...) {
      // What is told after a commit only saves work later (the list cache): the write stands.
    }
  }
  return true;
}

// The writing connection leaves the flush of each commit to the group's thread (see
// run_write), which needs the log open for that; without it, SQLite flushes at each commit.
void SqliteStore::open_writer() {
  auto c = connect(path_);
  if (wal_fd_ < 0) open_log(*c);
  if (wal_fd_ >= 0) exec(c->db, "PRAGMA synchronous = NORMAL");
  // The savepoints' journals and RETURNING's rows in memory, not in temporary files.
  exec(c->db, "PRAGMA temp_store = MEMORY");
  // The pages a sale reads and writes stay in memory, the sale keys' index among them, whose
  // pages a group of sales touches at random places: 16 MiB rather than SQLite's 2.
  exec(c->db, "PRAGMA cache_size = -16384");
  if (wal_fd_ >= 0) {
    // The log is copied back into the database by the flusher's thread, between its flushes,
    // not by the commit that fills it.
    sqlite3_wal_hook(
        c->db,
        [](void* store, sqlite3*, const char*, int frames) {
          static constexpr int kCheckpointFrames = 1000;  // SQLite's own default
          auto* self = static_cast<SqliteStore*>(store);
          // A copy each time the log has grown by that much (it starts again from the
          // beginning once a copy took all of it).
          int& asked = self->log_frames_asked_;
          if (frames < asked) asked = 0;
          if (frames - asked >= kCheckpointFrames) {
            asked = frames;
            self->checkpoint_due_ = true;
          }
          // Copied back while the writer runs, the log may not be started again: past this,
          // the writer waits for a whole copy.
          if (frames >= 8 * kCheckpointFrames) self->log_full_ = true;
          return SQLITE_OK;
        },
        this);
  }
  // What the writer's statements change, for what serve_alone keeps in memory: triggers of
  // this connection alone (the sessions table has no row ids, so the update hook misses it).
  sqlite3_create_function(
      c->db, "korvante_changed", 2, SQLITE_UTF8, this,
      [](sqlite3_context* ctx, int, sqlite3_value** args) {
        auto* store = static_cast<SqliteStore*>(sqlite3_user_data(ctx));
        auto text = [&](int i) {
          const unsigned char* t = sqlite3_value_text(args[i]);
          return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t));
        };
        std::string what = text(0);
        if (what == "company") {
          store->companies_touched_.push_back(text(1));
        } else {
          if (what == "removed") store->company_removed_ = true;
          store->auth_touched_ = true;
        }
      },
      nullptr, nullptr);
  exec(c->db,
       "CREATE TEMP TRIGGER korvante_company_changed AFTER UPDATE ON main.companies "
       "BEGIN SELECT korvante_changed('company', NEW.id); END;"
       "CREATE TEMP TRIGGER korvante_company_removed AFTER DELETE ON main.companies "
       "BEGIN SELECT korvante_changed('removed', OLD.id); END;"
       "CREATE TEMP TRIGGER korvante_session_removed AFTER DELETE ON main.sessions "
       "BEGIN SELECT korvante_changed('auth', ''); END;"
       "CREATE TEMP TRIGGER korvante_session_changed AFTER UPDATE ON main.sessions "
       "BEGIN SELECT korvante_changed('auth', ''); END;"
       "CREATE TEMP TRIGGER korvante_user_removed AFTER DELETE ON main.users "
       "BEGIN SELECT korvante_changed('auth', ''); END;"
       "CREATE TEMP TRIGGER korvante_user_changed AFTER UPDATE ON main.users "
       "BEGIN SELECT korvante_changed('auth', ''); END;");
  writer_ = std::move(c);
}

namespace {

// Whether a descriptor of this process other than `own` is open on the file of `own`.
bool open_elsewhere(int own) {
  struct stat mine {};
  if (fstat(own, &mine) != 0) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> fds(opendir("/proc/self/fd"), &closedir);
  if (!fds) return false;
  while (dirent* e = readdir(fds.get())) {
    int fd = std::atoi(e->d_name);
    struct stat st {};
    if (fd <= 2 || fd == own || fd == dirfd(fds.get()) || fstat(fd, &st) != 0) continue;
    if (st.st_dev == mine.st_dev && st.st_ino == mine.st_ino) return true;
  }
  return false;
}

// The counts of an open counts file of the full length, or null (errno says why).
detail::SharedCounts* map_counts(int fd) {
  void* at =
      ::mmap(nullptr, sizeof(detail::SharedCounts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return at == MAP_FAILED ? nullptr : static_cast<detail::SharedCounts*>(at);
}

// Moves on both counts of the counts file now at `name`, if there is one, so that every process
// that maps it checks its sessions and lists again.
void tell_counts_file_at(const std::string& name) {
  int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  detail::SharedCounts* counts = nullptr;
  if (::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(detail::SharedCounts))) {
    counts = map_counts(fd);
  }
  ::close(fd);
  if (counts == nullptr) return;
  counts->commits.fetch_add(1);
  counts->auth.fetch_add(1);
  ::munmap(counts, sizeof(detail::SharedCounts));
}

}  // namespace

// The log is the file SQLite names, and only once SQLite has it open and it is the very file
// opened here (by device and inode) is it flushed here; otherwise SQLite flushes each commit.
void SqliteStore::open_log(Conn& c) {
  exec(c.db, "BEGIN; SELECT count(*) FROM sqlite_master; COMMIT");  // opens the log
  const char* name = sqlite3_filename_wal(sqlite3_db_filename(c.db, "main"));
  if (name == nullptr || *name == '\0') return;
  int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd >= 0 && open_elsewhere(fd)) {
    wal_fd_ = fd;
    wal_name_ = name;
    return;
  }
  if (fd >= 0) ::close(fd);
  log_line(LogLevel::kWarn, std::string("storage: the log ") + name +
                                " is not the file SQLite writes; each commit is flushed by SQLite");
}

// Named after the file SQLite opened, not the name given: through a symbolic link or another
// spelling of the path, every process on one database maps the same counts. A new file takes the
// database file's permissions, as SQLite gives its log, so that every user who may write the
// database (a group, where one was arranged) maps it too. A process that could not map it would
// leave the others trusting sessions and lists it changed: the store does not open then.
void SqliteStore::map_shared_counts() {
  const char* db_name = sqlite3_db_filename(conn().db, "main");
  counts_name_ = std::string(db_name) + "-changes";
  struct stat db {};
  const mode_t mode = ::stat(db_name, &db) == 0 ? (db.st_mode & 0666) : 0600;
  int fd = ::open(counts_name_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0)
    throw DbError("cannot open the counts file " + counts_name_ + ": " + std::strerror(errno));
  struct stat st {};
  detail::SharedCounts* counts = nullptr;
  // A new file reads as zeros once it has its length; every process gives it the same one.
  if (::fstat(fd, &st) == 0 && (st.st_size >= static_cast<off_t>(sizeof(detail::SharedCounts)) ||
                                ::ftruncate(fd, sizeof(detail::SharedCounts)) == 0)) {
    if (st.st_size == 0) ::fchmod(fd, mode);  // new: whatever the umask
    counts = map_counts(fd);
  }
  const int error = errno;
  ::close(fd);
  if (counts == nullptr) {
    throw DbError("cannot map the counts file " + counts_name_ + ": " + std::strerror(error));
  }
  shared_ = counts;
  counts_dev_ = st.st_dev;
  counts_ino_ = st.st_ino;
}

bool SqliteStore::counts_hold() const {
  static constexpr std::int64_t kCheckEveryMs = 200;
  if (failed_) return false;
  std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
  std::int64_t last = counts_checked_ms_.load(std::memory_order_relaxed);
  // One thread looks; the others go on with what was last seen.
  if (now - last < kCheckEveryMs || !counts_checked_ms_.compare_exchange_strong(last, now)) {
    return true;
  }
  struct stat st {};
  if (::stat(counts_name_.c_str(), &st) == 0 && st.st_dev == counts_dev_ &&
      st.st_ino == counts_ino_) {
    return true;
  }
  // Another process may map another file by now: what this one keeps in memory may be stale,
  // and its writes unseen there. A restart maps the file that is there. Those that map the new
  // file are told that something changed, so that they check every session and list again:
  // this process may have committed into the old file since they made theirs.
  tell_counts_file_at(counts_name_);
  const_cast<SqliteStore*>(this)->stop_writes(
      "the counts file " + counts_name_ +
      " shared by the processes on this database was removed or replaced while the service ran");
  return false;
}

void SqliteStore::publish_changes(bool committed) {
  std::vector<std::string> ids;
  ids.swap(companies_touched_);
  bool removed = std::exchange(company_removed_, false);
  bool auth = std::exchange(auth_touched_, false);
  if (shared_ == nullptr) return;
  // An undone write changed nothing, but a count moved on for nothing costs only a query.
  if (auth) shared_->auth.fetch_add(1);
  if (ids.empty() && !removed) return;  // no version changed
  if (!committed) {
    // Undone, or a commit whose outcome is not known: read every version again.
    shared_->commits.fetch_add(1);
    std::lock_guard lock(versions_mu_);
    versions_.clear();
    return;
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<std::pair<std::string, std::int64_t>> read_back;
  try {
    // Read as committed: a write undone in its savepoint changed nothing.
    for (const std::string& id : ids) {
      Query q(*writer_, "SELECT data_version FROM companies WHERE id = ?");
      q.bind(id);
      if (q.next()) read_back.emplace_back(id, q.integer(0));
    }
  } catch (const DbError&) {
    removed = true;  // not known: read from the database again
  }
  std::uint64_t before = shared_->commits.fetch_add(1);
  std::lock_guard lock(versions_mu_);
  if (synced_ != before || removed) {
    // Another process committed meanwhile: what it changed is read from the database again.
    versions_.clear();
    synced_ = before + 1;
    return;
  }
  synced_ = before + 1;
  for (const auto& [id, version] : read_back) {
    auto [it, fresh] = versions_.try_emplace(id, version);
    if (!fresh) it->second = std::max(it->second, version);
  }
}

std::optional<std::uint64_t> SqliteStore::auth_generation() const {
  if (shared_ == nullptr || !counts_hold()) return std::nullopt;
  return shared_->auth.load();
}

std::optional<std::int64_t> SqliteStore::known_version(const std::string& company_id) {
  if (shared_ == nullptr || !counts_hold()) return std::nullopt;
  std::uint64_t commits = shared_->commits.load();
  std::lock_guard lock(versions_mu_);
  if (commits != synced_) return std::nullopt;
  auto it = versions_.find(company_id);
  if (it == versions_.end()) return std::nullopt;
  return it->second;
}

}  // namespace korvante::server
