/*
 * Writes what a watch stream reports about a device and reads the run-as data a machine is sent.
 * Withdrawing a stream runs in one transaction: the stream's open halves with an empty `other` are
 * closed first, then store_mark_stream_unknown deals with those still open. The two password
 * readers decode the same column but differ on a bad record: the one for a machine fails as a
 * whole, the one for a network notes the device and goes on.
 */
#include "control/store/watch_streams.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "control/store/connection_map.hpp"
#include "control/store/detail.hpp"
#include "proto/body.hpp"
#include "proto/half.hpp"

namespace quorvel::store {

namespace {

// SQLite integers are signed 64-bit, so a time above 9223372036854775807 is held at that maximum;
// a plain cast would make it negative.
std::int64_t signed_ms(std::uint64_t ms) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

StoreResult<void> store_set_last_seen(LockedStore& store, const proto::EndpointId& id, std::uint64_t now_ms) {
  QV_DB_TRY(store.db().execute("UPDATE devices SET last_seen_ms = ?2 WHERE id = ?1", id, signed_ms(now_ms)));
  return {};
}

StoreResult<void> store_withdraw_stream_halves(LockedStore& store, const proto::EndpointId& sender,
                                               std::uint64_t stream, std::uint64_t now_ms) {
  auto& db = store.db();
  auto tx = QV_DB_TRY(sql::Transaction::begin(db));
  std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>> rows;
  {
    // The rows are gathered, and the statement ends with this block, before any update runs: the
    // updates change `closed`, which this query filters on, and SQLite leaves open whether a row
    // changed during a scan turns up again.
    auto stmt = QV_DB_TRY(db.prepare(
        "SELECT rowid, half FROM connection_halves WHERE sender = ?1 AND stream = ?2 AND closed = 0 AND other = x''"));
    // A cast, not signed_ms: clamping would make different large stream numbers equal.
    stmt.bind_all(sender, static_cast<std::int64_t>(stream));
    for (;;) {
      if (!QV_DB_TRY(stmt.step())) break;
      rows.emplace_back(stmt.int64(0), stmt.blob(1));
    }
  }
  for (auto& [rowid, blob] : rows) {
    // A half that does not decode keeps its stored bytes, yet its row is closed all the same.
    if (auto half = proto::decode_body<proto::Half>(blob)) {
      half->state = proto::HalfState::Closed;
      blob = proto::encode_body(*half);
    }
    QV_DB_TRY(db.execute(
        "UPDATE connection_halves SET closed = 1, unknown_ms = NULL, half = ?2, received_ms = ?3 WHERE rowid = ?1",
        rowid, blob, signed_ms(now_ms)));
  }
  // The other open halves of the stream are of unknown state from now on.
  QV_STORE_TRY(store_mark_stream_unknown(store, sender, stream, static_cast<std::uint64_t>(signed_ms(now_ms))));
  QV_DB_TRY(tx.commit());
  return {};
}

StoreResult<std::vector<std::uint8_t>> store_run_as_policy(LockedStore& store, std::string_view network) {
  auto stmt = QV_DB_TRY(store.db().prepare("SELECT wire FROM run_as_policy WHERE network = ?1"));
  stmt.bind_all(network);
  auto row = QV_STORE_TRY(detail::read_one(stmt, [](sql::Statement& s) { return s.blob(0); }));
  return row.value_or(std::vector<std::uint8_t>{});
}

namespace {

constexpr std::string_view unreadable_sealed = "a sealed password cannot be read";

}  // namespace

StoreResult<std::vector<proto::SealedPassword>> store_sealed_passwords(LockedStore& store,
                                                                       const proto::EndpointId& machine) {
  auto stmt = QV_DB_TRY(store.db().prepare("SELECT sealed FROM run_as_sealed WHERE device = ?1 ORDER BY account"));
  stmt.bind_all(machine);
  std::vector<proto::SealedPassword> out;
  for (;;) {
    if (!QV_DB_TRY(stmt.step())) break;
    auto sealed = proto::decode_body<proto::SealedPassword>(stmt.blob(0));
    if (!sealed) return refuse(StoreError::db(std::string(unreadable_sealed)));
    out.push_back(std::move(*sealed));
  }
  return out;
}

StoreResult<NetworkSealedPasswords> store_network_sealed_passwords(LockedStore& store, std::string_view network) {
  auto stmt = QV_DB_TRY(store.db().prepare(
      "SELECT s.device, s.sealed FROM run_as_sealed s JOIN devices d ON d.id = s.device WHERE d.network = ?1 "
      "ORDER BY s.device, s.account"));
  stmt.bind_all(network);
  NetworkSealedPasswords out;
  while (QV_DB_TRY(stmt.step())) {
    proto::EndpointId device{};
    const auto id = stmt.blob(0);
    std::copy_n(id.begin(), std::min<std::size_t>(id.size(), device.size()), device.begin());
    auto sealed = proto::decode_body<proto::SealedPassword>(stmt.blob(1));
    if (!sealed) {
      // The device's other records still go into by_device, so a device can stand in both places,
      // and a caller has to look at `unreadable` before taking its list as complete.
      out.unreadable.insert(device);
      continue;
    }
    out.by_device[device].push_back(std::move(*sealed));
  }
  return out;
}

}  // namespace quorvel::store
