#pragma once
// A thin RAII layer over SQLite's C API: one connection, prepared statements
// with positional parameters (?1, ?2, ...) and transactions that roll back
// unless committed. SQL text is always a literal of the caller; values go in
// through bind(), never into the text.
//
// The connection keeps the statements it prepared, by their text: a
// Statement that goes is reset, its parameters cleared, and the next
// prepare() of the same text takes it again instead of compiling it anew
// (compiling is most of what a short query costs).

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel::store::sql {

class Database;
struct StatementCache;

// The detail of a database error that the disk's lack of room caused: the
// journal, the database or its shared memory could not grow.
struct DiskFull final : ErrorDetail {
  std::string debug() const override { return "DiskFull"; }
};
struct CachedText;

// One prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::uint64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, unsigned value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::span<const std::uint8_t> blob);
  Statement& bind(int index, const std::vector<std::uint8_t>& blob) {
    return bind(index, std::span<const std::uint8_t>(blob));
  }
  template <std::size_t N>
  Statement& bind(int index, const std::array<std::uint8_t, N>& blob) {
    return bind(index, std::span<const std::uint8_t>(blob));
  }
  Statement& bind_null(int index);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }
  // Binds each value to ?1, ?2, ... in order.
  template <class... T>
  Statement& bind_all(const T&... values) {
    int i = 0;
    (bind(++i, values), ...);
    return *this;
  }

  // Steps once: true with a row to read, false when done. A bind failure
  // from before is reported here.
  Result<bool> step();
  // Steps to the end; the number of rows changed.
  Result<std::int64_t> run();

  bool is_null(int column) const;
  std::int64_t int64(int column) const;
  std::uint64_t uint64(int column) const { return static_cast<std::uint64_t>(int64(column)); }
  bool boolean(int column) const { return int64(column) != 0; }
  std::string text(int column) const;
  std::vector<std::uint8_t> blob(int column) const;
  std::optional<std::int64_t> opt_int64(int column) const;
  std::optional<std::uint64_t> opt_uint64(int column) const;
  std::optional<std::string> opt_text(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<StatementCache> cache, CachedText* text)
      : db_(db), stmt_(stmt), cache_(std::move(cache)), text_(text) {}
  void note_bind(int rc);
  // Back to the connection's cache, or finalized.
  void give_back();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
  CachedText* text_ = nullptr;  // none: not kept
  int bind_error_ = 0;
};

// One connection. Not thread-safe by itself: the store keeps it behind its lock.
class Database {
 public:
  // Opens (creating when missing) the file in full-mutex-free mode; the
  // caller serialises use.
  static Result<Database> open(const std::filesystem::path& path);

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  Result<Statement> prepare(std::string_view sql);
  // Runs fixed SQL text, possibly several statements, without parameters.
  Result<void> exec(std::string_view sql);
  // prepare + bind_all + run: the number of rows changed.
  template <class... T>
  Result<std::int64_t> execute(std::string_view sql, const T&... values) {
    auto stmt = prepare(sql);
    if (!stmt) return fail(std::move(stmt).error());
    stmt->bind_all(values...);
    return stmt->run();
  }
  // Moves on whenever another connection (another process on the same
  // file) has committed a change; this connection's own commits leave it.
  Result<std::int64_t> data_version();
  std::int64_t last_insert_rowid() const;
  // False while a transaction is open.
  bool autocommit() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db);
  void close();
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
};

// BEGIN IMMEDIATE at once (so that a writer never fails half-way for want of
// the write lock), ROLLBACK when destroyed uncommitted. Inside a transaction
// already open it is a savepoint instead, so that an operation that is one
// transaction on its own can also be one step of a larger one.
class Transaction {
 public:
  static Result<Transaction> begin(Database& db);
  Transaction(Transaction&& other) noexcept : db_(other.db_), nested_(other.nested_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  Transaction(Database& db, bool nested) : db_(&db), nested_(nested) {}
  void roll_back();
  Database* db_;
  bool nested_;
};

}  // namespace quorvel::store::sql
