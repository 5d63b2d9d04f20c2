#pragma once
// The control server's store: control.db in the state directory, one SQLite
// connection behind one lock.
//
// Every operation is synchronous and takes a LockedStore, which holds the
// lock for as long as it lives: the services run operations on the blocking
// pool and keep the lock for one operation (or one short group of them), and
// run long checks such as verifying a chain of signed rules before they take
// it. Operations that change several rows are one transaction; inside
// store_transaction they become steps of the caller's transaction instead.
//
// Durability: write-ahead journal with synchronous=FULL, so that a change the
// store has answered survives a killed process and a lost machine alike. A
// group commit (commit_together) writes its journal without the library's
// wait and waits for the journal itself, outside the lock, before its callers
// are answered; meanwhile other users of the store may already read its rows.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "control/store/sqlite.hpp"
#include "control/store/store_error.hpp"

namespace quorvel::store {

inline constexpr std::string_view database_file_name = "control.db";

class LockedStore;

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Waits for the lock. There is no poisoning to respect: an operation that
  // failed has rolled its transaction back before it let go.
  LockedStore lock();
  const std::filesystem::path& path() const { return path_; }
  // For measurements: the nanoseconds callers have waited for the lock
  // while another held it, summed since the store was opened.
  std::uint64_t lock_wait_ns() const { return lock_wait_ns_.load(std::memory_order_relaxed); }

  // Group commit: runs `steps` under the lock inside a transaction shared
  // with the steps of other callers that queued while the previous shared
  // transaction committed, so that one wait for the disk serves them all.
  // Each caller's steps run in a savepoint of their own: steps that answer
  // false (a refusal, kept by the caller) leave no change and take no other
  // caller's changes with them. Returns once the shared transaction is
  // durable: what steps answered, or the error that began or committed the
  // transaction (then none of its changes stayed) or that kept it from the
  // disk (then they may stay). The lock is let go while the disk writes, so
  // the store's other users may read the changes a moment before they are
  // durable; the callers answer and tell of them only once this returned.
  StoreResult<bool> commit_together(const std::function<bool(LockedStore&)>& steps);

 private:
  struct Queued;
  friend StoreResult<std::unique_ptr<Store>> store_open(const std::filesystem::path& db_path);
  Store(std::filesystem::path path, sql::Database db, int journal_fd)
      : path_(std::move(path)), journal_fd_{journal_fd}, db_(std::move(db)) {}

  std::filesystem::path path_;
  // Only ever synced (see sync_journal); declared before the connection so
  // that it closes after it.
  struct JournalFd {
    int fd;
    ~JournalFd();
  } journal_fd_;
  std::mutex mutex_;
  std::atomic<std::uint64_t> lock_wait_ns_{0};
  sql::Database db_;

  void commit_queued(const std::vector<Queued*>& batch);
  bool commit_queued_locked(const std::vector<Queued*>& batch);
  static void fail_kept(const std::vector<Queued*>& batch, const StoreError& error);
  StoreResult<void> sync_journal() const;
  std::mutex queue_mutex_;
  std::condition_variable committed_;
  std::vector<Queued*> queued_;
  bool committing_ = false;
};

class LockedStore {
 public:
  sql::Database& db() { return *db_; }

 private:
  friend class Store;
  LockedStore(std::unique_lock<std::mutex> lock, sql::Database& db) : lock_(std::move(lock)), db_(&db) {}
  std::unique_lock<std::mutex> lock_;
  sql::Database* db_;
};

// Creates the database file with mode 0600 when missing and sets 0600 on it
// and on its "-wal" and "-shm" companions where they exist ("securing {path}: {cause}").
StoreResult<void> store_secure_files(const std::filesystem::path& db_path);

// Secures the files, opens the database with a write-ahead journal and
// foreign keys, brings the schema up to date and secures the companions the
// journal made.
StoreResult<std::unique_ptr<Store>> store_open(const std::filesystem::path& db_path);

// Runs `steps` as one transaction: every change they make stays, or none.
StoreResult<void> store_transaction(LockedStore& store, const std::function<StoreResult<void>()>& steps);

}  // namespace quorvel::store
