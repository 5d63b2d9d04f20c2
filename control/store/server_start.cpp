/*
 * Brings stored connection halves into line with a fresh start of the server. One function closes
 * the open halves that lead to the control server, the other stamps open halves with the time
 * since which their state is unknown; it leaves out rows already closed.
 */
#include "control/store/server_start.hpp"

#include <string>
#include <utility>
#include <vector>

#include "control/store/detail.hpp"
#include "proto/body.hpp"
#include "proto/half.hpp"

namespace quorvel::store {

// The state is held twice, in the closed column and inside the encoded half, so both are
// rewritten. A failure part way returns before commit, and the transaction's destructor undoes the
// earlier updates.
StoreResult<void> store_close_control_halves(LockedStore& store) {
  auto& db = store.db();
  auto tx = QV_DB_TRY(sql::Transaction::begin(db));
  // Collected first, so that the SELECT is finished before its table is updated.
  std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>> rows;
  {
    auto stmt = QV_DB_TRY(db.prepare("SELECT rowid, half FROM connection_halves WHERE closed = 0 AND other = x''"));
    for (;;) {
      auto row = QV_DB_TRY(stmt.step());
      if (!row) break;
      rows.emplace_back(stmt.int64(0), stmt.blob(1));
    }
  }
  for (auto& [rowid, blob] : rows) {
    // A half that no longer reads keeps its bytes; the row is closed anyway.
    if (auto half = proto::decode_body<proto::Half>(blob)) {
      half->state = proto::HalfState::Closed;
      blob = proto::encode_body(*half);
    }
    QV_DB_TRY(db.execute("UPDATE connection_halves SET closed = 1, unknown_ms = NULL, half = ?2 WHERE rowid = ?1",
                         rowid, blob));
  }
  QV_DB_TRY(tx.commit());
  return {};
}

// A half already marked keeps its earlier time, so a second restart does not make it look recently
// known.
StoreResult<void> store_mark_open_halves_unknown(LockedStore& store, std::uint64_t now_ms) {
  QV_DB_TRY(store.db().execute("UPDATE connection_halves SET unknown_ms = ?1 WHERE closed = 0 AND unknown_ms IS NULL",
                               static_cast<std::int64_t>(now_ms)));
  return {};
}

}  // namespace quorvel::store
