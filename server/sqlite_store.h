// The Store on an embedded SQLite database: WAL journal, flushed before a write's caller hears
// of it (a write told of survives a crash of the process or the machine), one reading
// connection per calling thread and one writing connection, the schema versioned through
// PRAGMA user_version and migrated forward when opened.
//
// Writes are serialised in-process and committed in groups by a writer thread of the store's own:
// the writes that queue while one transaction commits run together in the next BEGIN IMMEDIATE
// transaction, each in a savepoint of its own, so that one commit (and its fsync) serves them all.
// Each write still sees every earlier one and is undone alone when it refuses or fails; its caller
// hears of it only after the commit that holds it and once that commit is on disk. A group's log is
// flushed while the next group runs (the one after waits for that flush, so that the writes
// arriving meanwhile make one group): another request may read a write a moment before it is on
// disk, but no caller is told of a write that a crash of the machine could still undo, and a
// refusal waits for the flush of the writes before it. The log is flushed by a flusher thread of
// the store's own, one flush at a time; a sale given to record_sale_then waits for it without
// holding its caller's thread. When a flush fails, the data it was to make safe may be gone from
// the disk while still readable here, and a later flush may report success over it: the store then
// takes no more writes (see Store::on_failure), and the callers of the writes not yet confirmed
// hear that they may not have been saved.
//
// Thread-safety: as Store. Destroy it only after every thread that used it has stopped calling.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/store.h"

namespace korvante::server {

namespace detail {
struct Conn;
struct WriteJob;
struct FlushWait;
struct SharedCounts;
}  // namespace detail

class SqliteStore final : public Store {
 public:
  // Opens (creating the file and its folder when missing) and migrates the database at `path`.
  // Fails with a message when the file cannot be opened or written, is not a database, or was
  // made by a newer build.
  static shell::Result<std::unique_ptr<SqliteStore>, std::string> open(const std::string& path);
  ~SqliteStore() override;

  StoreResult<Company> create_company(const CompanyFields& fields,
                                      const std::optional<NewUser>& admin) override;
  StoreResult<Company> get_company(const std::string& id) override;
  StoreResult<std::vector<Company>> list_companies() override;
  StoreResult<std::int64_t> count_companies() override;
  StoreResult<Company> update_company(const std::string& id, const CompanyFields& fields) override;
  StoreResult<Done> delete_company(const std::string& id) override;
  StoreResult<User> create_service_user(const NewUser& user) override;
  StoreResult<User> find_user_by_email(const std::string& email) override;
  StoreResult<bool> company_slug_taken(const std::string& slug) override;

  StoreResult<Done> create_session(const std::string& digest, const std::string& user_id,
                                   std::int64_t expires_ms, std::int64_t keep_per_user) override;
  StoreResult<User> session_user(const std::string& digest, std::int64_t now_ms,
                                 std::int64_t* expires_ms = nullptr) override;
  StoreResult<Done> delete_session(const std::string& digest) override;
  StoreResult<Done> delete_expired_sessions(std::int64_t now_ms) override;

  StoreResult<Product> get_product(const std::string& company_id, const std::string& id) override;
  StoreResult<Product> create_product(const std::string& company_id, const ProductFields& fields,
                                      const std::optional<ImageData>& image) override;
  StoreResult<Product> update_product(const std::string& company_id, const std::string& id,
                                      const ProductFields& fields,
                                      const std::optional<ImageData>& image) override;
  StoreResult<Done> delete_product(const std::string& company_id, const std::string& id) override;
  StoreResult<ImageData> get_image(const std::string& image_id) override;
  StoreResult<Done> scan_products(const std::string& company_id,
                                  const RowSink<ProductListRow>& row) override;

  StoreResult<RecordedSale> record_sale(const std::string& company_id,
                                        const SaleRequest& request) override;
  void record_sale_then(const std::string& company_id, std::shared_ptr<const SaleRequest> request,
                        std::function<void(StoreResult<RecordedSale>)> done) override;
  StoreResult<Done> delete_sale(const std::string& company_id, const std::string& id) override;
  StoreResult<Done> scan_sales(const std::string& company_id,
                               const RowSink<SaleListRow>& row) override;

  StoreResult<std::int64_t> data_version(const std::string& company_id) override;
  std::string version_epoch() const override { return epoch_; }
  std::optional<std::uint64_t> auth_generation() const override;
  std::optional<std::int64_t> known_version(const std::string& company_id) override;
  StoreResult<SignInFailures> sign_in_failures(const std::string& key, std::int64_t now_ms,
                                               std::int64_t window_ms) override;
  StoreResult<SignInFailures> add_sign_in_failure(const std::string& key, std::int64_t now_ms,
                                                  std::int64_t window_ms) override;
  StoreResult<Done> clear_sign_in_failures(const std::string& key) override;
  void on_failure(std::function<void(const std::string& why)> failed) override;

  // The schema version this build writes.
  static int schema_version();

 private:
  explicit SqliteStore(std::string path);
  detail::Conn& conn();
  template <class T, class F>
  StoreResult<T> read(F&& body);
  template <class T, class F>
  StoreResult<T> write(F&& body, const std::function<void(const T&)>& committed = {});
  template <class T, class F>
  void write_then(F body, std::function<void(const T&)> committed,
                  std::function<void(StoreResult<T>)> done);
  void run_write(detail::WriteJob& job);
  void write_groups();  // the writer's thread
  // Runs and commits the group, marking the jobs that the commit holds; whether it committed.
  bool commit_group(const std::vector<detail::WriteJob*>& group);
  // Finishes the group's jobs once the log holds every group up to `wait.through` on disk.
  void await_flush(detail::FlushWait wait);
  void flush_groups();  // the flusher's thread
  void finish_jobs(const std::vector<detail::WriteJob*>& jobs, bool failed);
  void checkpoint();
  void stop_writes(const std::string& why);
  std::string failure() const;
  void open_writer();
  void open_log(detail::Conn& c);
  // After a group's commit (or its undoing): what its writes changed, for what is kept in memory.
  void publish_changes(bool committed);
  // Maps the counts file beside the database file SQLite opened (its own name for it).
  void map_shared_counts();
  // Whether the counts file mapped is still the one on disk (checked every little while): a
  // file removed or replaced would let processes on the same database miss each other's
  // writes, so that stops the store as a failed flush does.
  bool counts_hold() const;

  std::string path_;
  std::mutex conns_mu_;
  std::map<std::thread::id, std::unique_ptr<detail::Conn>> conns_;
  // Writes waiting for the next group, committed by the writer's thread (which alone uses
  // writer_): one writer at a time, without polling SQLite's busy lock.
  std::mutex write_mu_;
  std::condition_variable write_ready_;
  std::deque<detail::WriteJob*> write_queue_;
  bool stopping_ = false;
  std::thread writer_thread_;
  // The one connection that writes, so that its page cache stays warm.
  std::unique_ptr<detail::Conn> writer_;
  int wal_fd_ = -1;  // the write-ahead log, flushed after each group's commit
  std::string wal_name_;
  // Groups committed, and of them those the log holds on disk; the groups waiting for a flush
  // (flush_state_mu_), flushed by the flusher's thread, one flush at a time.
  std::atomic<std::uint64_t> committed_groups_{0};
  std::atomic<std::uint64_t> flushed_groups_{0};
  std::mutex flush_state_mu_;
  std::condition_variable flush_ready_;
  std::list<detail::FlushWait> flush_waits_;
  std::atomic<bool> checkpoint_due_{false};  // the log has grown: copy it back after a flush
  std::atomic<bool> log_full_{false};        // the writer waits until the log has been copied back
  int log_frames_asked_ = 0;  // the log's size when a copy was last asked for; the writer's
  std::unique_ptr<detail::Conn> checkpointer_;  // the flusher's thread's
  bool flush_stopping_ = false;
  std::thread flusher_thread_;
  // Set once a write could not be confirmed; from then on every write is refused.
  std::atomic<bool> failed_{false};
  mutable std::mutex failure_mu_;
  std::string failure_;
  std::function<void(const std::string&)> on_failure_;
  std::string epoch_;  // random, one per opening: see version_epoch

  // What is known without a query. Every process on the database counts its commits, and those
  // that may end a session, in a small file shared by all of them (mapped, "-changes" beside
  // the file SQLite opened); the writer's triggers note, during a group, whether a session or an
  // account was removed or changed and which companies changed, and after the group's commit the
  // counts move on and the versions are read again, before any caller of the group hears of it.
  // The versions kept hold while no other process has committed since they were read
  // (`synced_`).
  detail::SharedCounts* shared_ = nullptr;  // null when the file could not be mapped
  std::string counts_name_;                 // beside the file SQLite opened
  dev_t counts_dev_ = 0;                    // the file mapped
  ino_t counts_ino_ = 0;
  mutable std::atomic<std::int64_t> counts_checked_ms_{0};  // steady clock
  bool auth_touched_ = false;                               // the writer's thread only
  bool company_removed_ = false;                            // the writer's thread only
  std::vector<std::string> companies_touched_;              // ids; the writer's thread only
  std::mutex versions_mu_;
  std::uint64_t synced_ = 0;  // the commit count at which versions_ was last known whole
  std::unordered_map<std::string, std::int64_t> versions_;  // by company id, as committed

  // When the sale keys that have run out were last removed (the time of the sale that removed
  // them), so that a sale removes them only once in a while; the writer's thread.
  std::int64_t keys_trimmed_ms_ = 0;
};

}  // namespace korvante::server
