/*
 * Deletes a network's audit records that are older than its keep period and leaves a note of the
 * cut in the control plane's own log. The last removed record of each log is collected first,
 * because its hash can't be read after the DELETE.
 */
#include "control/store/activity_removal.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "control/store/activity_note.hpp"
#include "control/store/audit.hpp"
#include "control/store/detail.hpp"

namespace quorvel::store {

StoreResult<std::uint64_t> store_remove_old_activity(LockedStore& store, std::string_view network,
                                                     std::uint64_t now_ms, const crypto::SecretKey* key) {
  auto& db = store.db();
  auto tx = QV_DB_TRY(sql::Transaction::begin(db));
  std::uint64_t days = 0;
  {
    auto stmt = QV_DB_TRY(db.prepare("SELECT keep_activity_days FROM networks WHERE id = ?1"));
    stmt.bind(1, network);
    // No row means an unknown network, which is an error; a keep period of 0 days means that
    // nothing is removed.
    if (!QV_DB_TRY(stmt.step())) return refuse(StoreError::not_found(fmt::format("network {}", network)));
    days = stmt.uint64(0);
  }
  if (days == 0) return std::uint64_t{0};
  const std::uint64_t keep_ms = days * 86'400'000ULL;
  ActivityCut cut;
  // Unsigned subtraction would wrap for a clock earlier than the keep period, so the cut falls
  // back to 0, which matches no record. With 90 days, keep_ms is 7,776,000,000.
  cut.before_ms = now_ms > keep_ms ? now_ms - keep_ms : 0;
  {
    // The newest removed record of each source and log.
    auto stmt = QV_DB_TRY(db.prepare(
        "SELECT a.source, a.log, a.seq, a.hash FROM audit a WHERE a.network = ?1 AND a.time_ms < ?2 AND a.seq = "
        "(SELECT MAX(b.seq) FROM audit b WHERE b.network = a.network AND b.source = a.source AND b.log = a.log AND "
        "b.time_ms < ?2) ORDER BY a.source, a.log"));
    // If records 4 to 6 of a log are old and 7 is not, the row is record 6, whose hash record 7
    // names as its predecessor.
    stmt.bind(1, network).bind(2, cut.before_ms);
    for (;;) {
      if (!QV_DB_TRY(stmt.step())) break;
      mesh::rules::LastRemoved item;
      const auto source = stmt.blob(0);
      // A device's source is its 32-byte id; for the control plane's own records item.source stays
      // unset.
      if (source.size() == 32) {
        proto::Bytes32 id{};
        std::copy(source.begin(), source.end(), id.begin());
        item.source = id;
      }
      item.log = stmt.uint64(1);
      item.seq = stmt.uint64(2);
      const auto hash = stmt.blob(3);
      if (hash.size() == item.hash.size()) std::copy(hash.begin(), hash.end(), item.hash.begin());
      cut.entries.push_back(item);
    }
  }
  const auto removed = static_cast<std::uint64_t>(
      QV_DB_TRY(db.execute("DELETE FROM audit WHERE network = ?1 AND time_ms < ?2", network, cut.before_ms)));
  // A run that removed nothing writes no note, so repeated runs don't fill the log.
  if (removed > 0) {
    const auto note = removed_activity_note(cut, removed, static_cast<std::uint32_t>(days));
    QV_STORE_TRY(store_record_control_audit(store, network, std::nullopt, note, now_ms, key));
  }
  QV_DB_TRY(tx.commit());
  return removed;
}

}  // namespace quorvel::store
