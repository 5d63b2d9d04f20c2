#include "control/store/sqlite.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <memory>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvel::store::sql {

namespace {

// Marked when the disk had no room: SQLite says so itself when a file could
// not grow, and tells the system's ENOSPC as an I/O error when its shared
// memory could not.
Error marked(Error error, sqlite3* db, int rc) {
  const int primary = rc & 0xff;
  const bool full = primary == SQLITE_FULL ||
                    (db && (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) && sqlite3_system_errno(db) == ENOSPC);
  if (full) error.set_detail(std::make_shared<const DiskFull>());
  return error;
}

// The database's message, after the file it is about: an operator with
// several state folders must see which registry failed.
Error db_error(sqlite3* db, int rc, std::string message) {
  const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
  if (file && *file) message = std::string(file) + ": " + message;
  return marked(Error(std::move(message)), db, rc);
}

Error db_error(sqlite3* db, int rc) {
  // sqlite3_errmsg tells more than sqlite3_errstr when the connection has it.
  return db_error(db, rc, db && sqlite3_errcode(db) == rc ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// Texts beyond these are compiled each time: a program has a few hundred
// statements of its own, and a text that is made afresh each time should not
// fill the memory.
constexpr std::size_t max_cached_texts = 1024;
constexpr std::size_t max_idle_per_text = 4;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

}  // namespace

// The idle statements of one text.
struct CachedText {
  std::vector<sqlite3_stmt*> idle;
};

struct StatementCache {
  // Cleared (and its statements finalized) when the connection closes;
  // statements that are still out are finalized when they go.
  bool open = true;
  std::unordered_map<std::string, CachedText, TextHash, std::equal_to<>> texts;

  void finalize_all() {
    for (auto& [_, text] : texts) {
      for (sqlite3_stmt* s : text.idle) sqlite3_finalize(s);
    }
    texts.clear();
    open = false;
  }
};

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::move(other.cache_)),
      text_(std::exchange(other.text_, nullptr)),
      bind_error_(other.bind_error_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    give_back();
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::move(other.cache_);
    text_ = std::exchange(other.text_, nullptr);
    bind_error_ = other.bind_error_;
  }
  return *this;
}

Statement::~Statement() { give_back(); }

void Statement::give_back() {
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  if (!stmt) return;
  // A statement left stepping would keep its read open: reset it first.
  sqlite3_reset(stmt);
  if (text_ && cache_ && cache_->open && text_->idle.size() < max_idle_per_text) {
    sqlite3_clear_bindings(stmt);
    text_->idle.push_back(stmt);
  } else {
    sqlite3_finalize(stmt);
  }
  text_ = nullptr;
  cache_.reset();
}

void Statement::note_bind(int rc) {
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
}

Statement& Statement::bind(int index, std::int64_t value) {
  note_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::uint64_t value) {
  // SQLite integers are signed 64-bit; values above its range are stored as
  // their two's-complement image and read back the same way by uint64().
  return bind(index, static_cast<std::int64_t>(value));
}

Statement& Statement::bind(int index, std::string_view text) {
  note_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::span<const std::uint8_t> blob) {
  // A zero-length blob must still be a blob, not NULL: give SQLite a valid pointer.
  static const std::uint8_t empty = 0;
  note_bind(sqlite3_bind_blob64(stmt_, index, blob.empty() ? &empty : blob.data(), blob.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind_null(int index) {
  note_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

Result<bool> Statement::step() {
  if (bind_error_ != 0) return fail(Error(sqlite3_errstr(bind_error_)).context("binding a parameter"));
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = db_error(db_, rc);
  sqlite3_reset(stmt_);
  return fail(std::move(e));
}

Result<std::int64_t> Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return fail(std::move(row).error());
    if (!*row) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::text(int column) const {
  const auto* p = sqlite3_column_text(stmt_, column);
  const int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::uint8_t> Statement::blob(int column) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
}

std::optional<std::int64_t> Statement::opt_int64(int column) const {
  if (is_null(column)) return std::nullopt;
  return int64(column);
}

std::optional<std::uint64_t> Statement::opt_uint64(int column) const {
  if (is_null(column)) return std::nullopt;
  return uint64(column);
}

std::optional<std::string> Statement::opt_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

Result<Database> Database::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    Error e = db_error(db, rc);
    sqlite3_close(db);
    return fail(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  // Two processes on one state directory (a one-shot command beside `run`)
  // wait for each other rather than fail at once.
  sqlite3_busy_timeout(db, 10000);
  return Database(db);
}

Database::Database(sqlite3* db) : db_(db), cache_(std::make_shared<StatementCache>()) {}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() {
  if (cache_) cache_->finalize_all();
  cache_.reset();
  // close_v2: statements still out keep the connection until they go.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<Statement> Database::prepare(std::string_view sql) {
  CachedText* text = nullptr;
  if (auto it = cache_->texts.find(sql); it != cache_->texts.end()) {
    text = &it->second;
  } else if (cache_->texts.size() < max_cached_texts) {
    text = &cache_->texts.emplace(std::string(sql), CachedText{}).first->second;
  }
  if (text && !text->idle.empty()) {
    sqlite3_stmt* stmt = text->idle.back();
    text->idle.pop_back();
    return Statement(db_, stmt, cache_, text);
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return fail(db_error(db_, rc));
  return Statement(db_, stmt, cache_, text);
}

Result<void> Database::exec(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return fail(db_error(db_, rc, std::move(text)));
  }
  return {};
}

Result<std::int64_t> Database::data_version() {
  auto stmt = prepare("PRAGMA data_version");
  if (!stmt) return fail(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return fail(std::move(row).error());
  return *row ? stmt->int64(0) : 0;
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Database::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

Result<Transaction> Transaction::begin(Database& db) {
  const bool nested = !db.autocommit();
  if (auto r = db.exec(nested ? "SAVEPOINT qv_step" : "BEGIN IMMEDIATE"); !r) return fail(std::move(r).error());
  return Transaction(db, nested);
}

void Transaction::roll_back() {
  if (nested_) {
    (void)db_->exec("ROLLBACK TO qv_step");
    (void)db_->exec("RELEASE qv_step");
  } else if (!db_->autocommit()) {
    // SQLite may have rolled back by itself already (a full disk, for one).
    (void)db_->exec("ROLLBACK");
  }
}

Transaction::~Transaction() {
  if (db_) roll_back();
}

Result<void> Transaction::commit() {
  if (auto r = db_->exec(nested_ ? "RELEASE qv_step" : "COMMIT"); !r) {
    roll_back();
    db_ = nullptr;
    return r;
  }
  db_ = nullptr;
  return {};
}

}  // namespace quorvel::store::sql
