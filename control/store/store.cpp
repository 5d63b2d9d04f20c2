#include "control/store/store.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <utility>

#include <fmt/core.h>

#include "control/store/detail.hpp"
#include "control/store/schema.hpp"

namespace quorvel::store {

namespace {

constexpr mode_t private_mode = 0600;

StoreError securing_error(const std::filesystem::path& path, int errno_value) {
  return StoreError::db(Error::from_errno(errno_value, "securing " + path.string()).text());
}

// A file of the registry that exists is held to what the other programs
// hold their state to: a link, anything but a plain file, a file of another
// user and one with another name (a hard link, through which this server
// would read and write someone else's file) are refused before anything is
// opened or its mode changed; the rest gets 0600. A missing file is fine.
StoreResult<void> secure_if_present(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return refuse(securing_error(path, errno));
  }
  auto unsafe = [&](const std::string& why) {
    return refuse(StoreError::db(path.string() + " is not safe to use: " + why));
  };
  if (S_ISLNK(st.st_mode)) return unsafe("it is a link, not a file");
  if (!S_ISREG(st.st_mode)) return unsafe("it is not a plain file");
  if (st.st_uid != ::geteuid()) return unsafe(fmt::format("it belongs to another user (uid {})", st.st_uid));
  if (st.st_nlink > 1) return unsafe("it has another name too (a hard link); give it a file of its own");
  if (::chmod(path.c_str(), private_mode) != 0 && errno != ENOENT) return refuse(securing_error(path, errno));
  return {};
}

std::filesystem::path companion(const std::filesystem::path& db_path, std::string_view suffix) {
  return std::filesystem::path(db_path.string() + std::string(suffix));
}

// Turns the journal on, or says why not.
StoreResult<void> use_write_ahead_journal(sql::Database& db) {
  // journal_mode answers with a row; its text says whether WAL took.
  auto stmt = QV_DB_TRY(db.prepare("PRAGMA journal_mode = WAL"));
  const bool row = QV_DB_TRY(stmt.step());
  if (!row || stmt.text(0) != "wal") return refuse(StoreError::db("the write-ahead journal could not be turned on"));
  return {};
}

// Moves `from` to `to` unless `to` exists (then true as well: the first
// wins), without a moment in which the file has both names, which the check
// of its links would take for a link someone planted.
bool move_into_place(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the exclusive rename: the link (and then the
  // removal of the temporary name, by the caller) is the next best.
  return ::link(from.c_str(), to.c_str()) == 0 || errno == EEXIST;
}

// A new registry is made whole under a name of its own and then moved into
// place, so that control.db never exists empty because of us: an empty one
// is a registry that was lost, and refused (below). Of two processes making
// it at once, the first link wins and both open that one.
StoreResult<void> create_if_missing(const std::filesystem::path& db_path) {
  struct stat st {};
  if (::lstat(db_path.c_str(), &st) == 0 || errno != ENOENT) return {};
  static std::atomic<std::uint64_t> counter{0};
  const std::filesystem::path fresh = db_path.string() + fmt::format(".{}.{}.new", ::getpid(), counter++);
  auto creating = [&](const StoreError& e) {
    return StoreError::db("creating " + db_path.string() + ": " + e.detail());
  };
  auto made = [&]() -> StoreResult<void> {
    QV_STORE_TRY(store_secure_files(fresh));
    auto db = QV_DB_TRY(sql::Database::open(fresh));
    QV_STORE_TRY(use_write_ahead_journal(db));
    QV_DB_TRY(migrate(db));
    return {};  // closing checkpoints the journal into the file and removes it
  }();
  if (made && !move_into_place(fresh, db_path)) made = refuse(securing_error(db_path, errno));
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((fresh.string() + suffix).c_str());
  if (!made) return refuse(creating(made.error()));
  return {};
}

StoreResult<void> refuse_empty(const std::filesystem::path& db_path) {
  struct stat st {};
  if (::stat(db_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
    return refuse(StoreError::db(db_path.string() +
                                 " is empty, so the registry it held is gone: put it back from a backup, or remove it "
                                 "to start with an empty registry"));
  return {};
}

}  // namespace

LockedStore Store::lock() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    const auto from = std::chrono::steady_clock::now();
    lock.lock();
    const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - from);
    lock_wait_ns_.fetch_add(static_cast<std::uint64_t>(waited.count()), std::memory_order_relaxed);
  }
  return LockedStore(std::move(lock), db_);
}

struct Store::Queued {
  explicit Queued(const std::function<bool(LockedStore&)>& s) : steps(&s) {}
  const std::function<bool(LockedStore&)>* steps;
  StoreResult<bool> result = false;
  std::exception_ptr thrown;
  bool done = false;
};

StoreResult<bool> Store::commit_together(const std::function<bool(LockedStore&)>& steps) {
  Queued mine(steps);
  std::unique_lock lock(queue_mutex_);
  queued_.push_back(&mine);
  // Whoever finds no commit under way takes every queued caller along;
  // the others wait for it, and one of those still queued then leads the
  // next round.
  while (!mine.done) {
    if (committing_) {
      committed_.wait(lock);
      continue;
    }
    committing_ = true;
    auto batch = std::exchange(queued_, {});
    lock.unlock();
    commit_queued(batch);
    lock.lock();
    committing_ = false;
    for (auto* queued : batch) queued->done = true;
    committed_.notify_all();
  }
  if (mine.thrown) std::rethrow_exception(mine.thrown);
  return std::move(mine.result);
}

void Store::commit_queued(const std::vector<Queued*>& batch) {
  if (!commit_queued_locked(batch)) return;
  // The wait for the disk, without the lock: the store's other users read
  // and write meanwhile, and the callers hear of their changes only after.
  if (auto synced = sync_journal(); !synced) fail_kept(batch, synced.error());
}

void Store::fail_kept(const std::vector<Queued*>& batch, const StoreError& error) {
  for (auto* queued : batch)
    if (queued->result && *queued->result) queued->result = refuse(error);
}

Store::JournalFd::~JournalFd() {
  if (fd >= 0) ::close(fd);
}

StoreResult<void> Store::sync_journal() const {
  // The journal's descriptor was taken once, at the open. Should the file
  // have been removed since (by hand, or by a process that took itself for
  // its last user), what this connection commits would be lost at the next
  // start: that is no durable commit.
  const auto journal = companion(path_, "-wal").string();
  if (::fdatasync(journal_fd_.fd) != 0) return refuse(StoreError::db(Error::from_errno(errno, "writing " + journal)));
  struct stat held {}, named {};
  if (::fstat(journal_fd_.fd, &held) != 0) return refuse(StoreError::db(Error::from_errno(errno, "writing " + journal)));
  if (held.st_nlink == 0 || ::stat(journal.c_str(), &named) != 0 || named.st_ino != held.st_ino ||
      named.st_dev != held.st_dev)
    return refuse(StoreError::db("writing " + journal + ": the file was removed while the registry was open"));
  return {};
}

// Runs the steps and commits the shared transaction to the journal, without
// waiting for the disk: true when it did, else every caller's result says
// why not.
bool Store::commit_queued_locked(const std::vector<Queued*>& batch) {
  auto locked = lock();
  auto& db = locked.db();
  auto fail_all = [&](const Error& error) {
    for (auto* queued : batch)
      if (!queued->thrown) queued->result = refuse(StoreError::db(error));
    return false;
  };
  // This commit leaves the journal to the operating system until
  // commit_queued waits for it; every other commit waits for the disk
  // itself, as the connection is set to do again below.
  if (auto r = db.exec("PRAGMA synchronous = NORMAL"); !r) return fail_all(r.error());
  struct Restore {
    sql::Database& db;
    bool done = false;
    // Done only once it took: the destructor tries again otherwise, so that
    // a failed restore does not leave every later commit without its wait.
    Result<void> now() {
      auto restored = db.exec("PRAGMA synchronous = FULL");
      done = restored.has_value();
      return restored;
    }
    ~Restore() {
      if (!done) (void)now();
    }
  } restore{db};
  auto shared = sql::Transaction::begin(db);
  if (!shared) return fail_all(shared.error());
  for (auto* queued : batch) {
    // SQLite ends a transaction by itself on some failures (a full disk):
    // what follows would commit alone, and what went before is lost, which
    // the commit below reports.
    if (db.autocommit()) {
      queued->result = refuse(StoreError::db("the transaction ended before its commit"));
      continue;
    }
    auto own = sql::Transaction::begin(db);
    if (!own) {
      queued->result = refuse(StoreError::db(own.error()));
      continue;
    }
    try {
      queued->result = (*queued->steps)(locked);
    } catch (...) {
      queued->thrown = std::current_exception();
      continue;  // its savepoint rolls back
    }
    if (!*queued->result) continue;
    if (auto kept = own->commit(); !kept) queued->result = refuse(StoreError::db(kept.error()));
  }
  if (auto committed = shared->commit(); !committed) {
    fail_kept(batch, StoreError::db(committed.error()));
    return false;
  }
  // A connection left without its own waits would answer later changes
  // before they are on the disk: refused rather than that.
  if (auto full = restore.now(); !full) {
    fail_kept(batch, StoreError::db(full.error()));
    return false;
  }
  return true;
}

StoreResult<void> store_secure_files(const std::filesystem::path& db_path) {
  // A file of the database is never opened here once it exists: closing any
  // descriptor of it drops every lock this process holds on it, the locks by
  // which SQLite knows that this process still uses the journal. A process
  // without them lets another one, closing its connection, take itself for
  // the last user and remove the journal under this one's feet.
  // A missing file is made with its final mode, so that there is no moment
  // in which others could open it.
  const int fd = ::open(db_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, private_mode);
  if (fd >= 0) {
    const int rc = ::fchmod(fd, private_mode);
    const int saved = errno;
    ::close(fd);
    if (rc != 0) return refuse(securing_error(db_path, saved));
  } else if (errno != EEXIST) {
    return refuse(securing_error(db_path, errno));
  } else {
    QV_STORE_TRY(secure_if_present(db_path));
  }
  QV_STORE_TRY(secure_if_present(companion(db_path, "-wal")));
  QV_STORE_TRY(secure_if_present(companion(db_path, "-shm")));
  return {};
}

StoreResult<std::unique_ptr<Store>> store_open(const std::filesystem::path& db_path) {
  QV_STORE_TRY(create_if_missing(db_path));
  QV_STORE_TRY(refuse_empty(db_path));
  QV_STORE_TRY(store_secure_files(db_path));
  auto db = QV_DB_TRY(sql::Database::open(db_path));
  QV_STORE_TRY(use_write_ahead_journal(db));
  QV_DB_TRY(db.exec("PRAGMA synchronous = FULL"));
  QV_DB_TRY(db.exec("PRAGMA foreign_keys = ON"));
  QV_DB_TRY(migrate(db));
  QV_STORE_TRY(detail::keep_host_floors(db));
  // SQLite gives the journal files the database's mode; set it all the same,
  // in case they were left by a program that did not.
  QV_STORE_TRY(store_secure_files(db_path));
  // The connection holds the journal open from here on, and its locks keep
  // other processes from removing it: the name is the connection's file.
  const auto journal = companion(db_path, "-wal");
  const int journal_fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
  if (journal_fd < 0) return refuse(StoreError::db(Error::from_errno(errno, "opening " + journal.string())));
  return std::unique_ptr<Store>(new Store(db_path, std::move(db), journal_fd));
}

StoreResult<void> store_transaction(LockedStore& store, const std::function<StoreResult<void>()>& steps) {
  auto tx = QV_DB_TRY(sql::Transaction::begin(store.db()));
  QV_STORE_TRY(steps());
  QV_DB_TRY(tx.commit());
  return {};
}

namespace detail {

StoreResult<void> refuse_while_signed(sql::Database& db, std::string_view network) {
  auto stmt = QV_DB_TRY(db.prepare("SELECT 1 FROM trust WHERE network = ?1"));
  stmt.bind(1, network);
  if (QV_DB_TRY(stmt.step())) return refuse(StoreError::invalid(std::string(signed_rules_refusal)));
  return {};
}

}  // namespace detail

}  // namespace quorvel::store
