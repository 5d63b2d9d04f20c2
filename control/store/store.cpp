#include "control/store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "control/store/detail.hpp"
#include "control/store/schema.hpp"

namespace quorvel::store {

namespace {

constexpr mode_t private_mode = 0600;

StoreError securing_error(const std::filesystem::path& path, int errno_value) {
  return StoreError::db(Error::from_errno(errno_value, "securing " + path.string()).text());
}

// 0600 on a file that exists; a missing companion is fine.
StoreResult<void> secure_if_present(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), private_mode) != 0 && errno != ENOENT) return refuse(securing_error(path, errno));
  return {};
}

std::filesystem::path companion(const std::filesystem::path& db_path, std::string_view suffix) {
  return std::filesystem::path(db_path.string() + std::string(suffix));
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

StoreResult<void> store_secure_files(const std::filesystem::path& db_path) {
  // Made with its final mode, so that there is no moment in which others
  // could open it.
  const int fd = ::open(db_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, private_mode);
  if (fd < 0) return refuse(securing_error(db_path, errno));
  const int rc = ::fchmod(fd, private_mode);
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return refuse(securing_error(db_path, saved));
  QV_STORE_TRY(secure_if_present(companion(db_path, "-wal")));
  QV_STORE_TRY(secure_if_present(companion(db_path, "-shm")));
  return {};
}

StoreResult<std::unique_ptr<Store>> store_open(const std::filesystem::path& db_path) {
  QV_STORE_TRY(store_secure_files(db_path));
  auto db = QV_DB_TRY(sql::Database::open(db_path));
  // journal_mode answers with a row; its text says whether WAL took.
  {
    auto stmt = QV_DB_TRY(db.prepare("PRAGMA journal_mode = WAL"));
    const bool row = QV_DB_TRY(stmt.step());
    if (!row || stmt.text(0) != "wal") return refuse(StoreError::db("the write-ahead journal could not be turned on"));
  }
  QV_DB_TRY(db.exec("PRAGMA synchronous = FULL"));
  QV_DB_TRY(db.exec("PRAGMA foreign_keys = ON"));
  QV_DB_TRY(migrate(db));
  // SQLite gives the journal files the database's mode; set it all the same,
  // in case they were left by a program that did not.
  QV_STORE_TRY(store_secure_files(db_path));
  return std::unique_ptr<Store>(new Store(db_path, std::move(db)));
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
