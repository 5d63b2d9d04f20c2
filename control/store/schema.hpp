#pragma once
// The schema of control.db, as numbered migrations. `PRAGMA user_version`
// holds the number of the last migration applied; opening the store applies
// the ones after it, each in its own transaction, so a database of any older
// version comes up to date and a failed step leaves the version it had.

#include <span>
#include <string_view>

#include "base/error.hpp"
#include "control/store/sqlite.hpp"

namespace quorvel::store {

struct Migration {
  int version;
  std::string_view sql;
};

// In ascending order, without gaps; never edit one that has shipped, add one.
std::span<const Migration> migrations();

inline int latest_schema_version() { return static_cast<int>(migrations().size()); }

Result<int> schema_version(sql::Database& db);

// Applies the migrations after the database's version. A database newer than
// this program is refused rather than used half-understood.
Result<void> migrate(sql::Database& db);

}  // namespace quorvel::store
