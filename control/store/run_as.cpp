/*
 * Keeps three kinds of rows about accounts for commands: one policy per network, one report per
 * machine, and one sealed password per machine and account. Each writer opens its transaction
 * before its first read and commits last, so a refusal or a failed statement leaves the earlier
 * rows in place. Reports are encoded on saving and decoded on listing, while the policy is stored
 * as the bytes it arrives in.
 */
#include "control/store/run_as.hpp"

#include <fmt/format.h>

#include <set>

#include "control/store/detail.hpp"
#include "proto/body.hpp"

namespace quorvel::store {

StoreResult<void> store_set_run_as_policy(LockedStore& store, std::string_view network,
                                          const std::vector<std::uint8_t>& wire, std::string_view changed_by,
                                          std::uint64_t now_ms) {
  auto& db = store.db();
  auto tx = QV_DB_TRY(sql::Transaction::begin(db));
  QV_STORE_TRY(detail::refuse_while_signed(db, network));
  // `network` is the primary key, so a later policy overwrites the row and the earlier one is not
  // kept.
  QV_DB_TRY(db.execute(
      "INSERT INTO run_as_policy (network, wire, changed_by, changed_ms) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT (network) DO UPDATE SET wire = ?2, changed_by = ?3, changed_ms = ?4",
      network, wire, changed_by, static_cast<std::int64_t>(now_ms)));
  QV_DB_TRY(tx.commit());
  return {};
}

StoreResult<std::vector<std::pair<proto::EndpointId, proto::Report>>> store_run_as_reports(LockedStore& store,
                                                                                           std::string_view network) {
  auto stmt = QV_DB_TRY(store.db().prepare(
      "SELECT r.device, r.report, d.name FROM run_as_reports r JOIN devices d ON d.id = r.device "
      "WHERE d.network = ?1 ORDER BY r.device"));
  stmt.bind(1, network);
  std::vector<std::pair<proto::EndpointId, proto::Report>> out;
  for (;;) {
    if (!QV_DB_TRY(stmt.step())) break;
    const auto id = stmt.blob(0);
    auto report = proto::decode_body<proto::Report>(stmt.blob(1));
    // One unreadable row fails the whole listing instead of being skipped. The length test also
    // guards the copy below, which writes `id.size()` bytes into a key of fixed size.
    if (!report || id.size() != 32) {
      return refuse(StoreError::db(fmt::format("the report of {} about accounts for commands cannot be read",
                                               stmt.text(2))));
    }
    proto::EndpointId key{};
    std::copy(id.begin(), id.end(), key.begin());
    out.emplace_back(key, std::move(*report));
  }
  return out;
}

StoreResult<bool> store_save_run_as_report(LockedStore& store, const proto::EndpointId& machine,
                                           const proto::Report& report) {
  auto& db = store.db();
  const auto wire = proto::encode_body(report);
  // The write lock first: a write that follows a read of this connection's
  // own cannot wait for another connection's lock (a command run beside the
  // server), and fails at once with "database is locked".
  auto tx = QV_DB_TRY(sql::Transaction::begin(db));
  {
    auto stmt = QV_DB_TRY(db.prepare("SELECT report FROM run_as_reports WHERE device = ?1"));
    stmt.bind(1, machine);
    // Compares the encoded bytes, not the fields. An equal report returns before the upsert, so
    // nothing is written.
    if (QV_DB_TRY(stmt.step()) && stmt.blob(0) == wire) return false;
  }
  QV_DB_TRY(db.execute(
      "INSERT INTO run_as_reports (device, report) VALUES (?1, ?2) ON CONFLICT (device) DO UPDATE SET report = ?2",
      machine, wire));
  QV_DB_TRY(tx.commit());
  return true;
}

StoreResult<void> store_keep_sealed(LockedStore& store, std::string_view network,
                                    std::span<const proto::SealedPassword> entries) {
  auto& db = store.db();
  auto tx = QV_DB_TRY(sql::Transaction::begin(db));
  // A first pass checks all entries without writing, so a bad third entry is refused before the
  // first two are stored.
  for (const auto& entry : entries) {
    auto stmt = QV_DB_TRY(db.prepare("SELECT 1 FROM devices WHERE id = ?1 AND network = ?2 AND kind = 'agent'"));
    stmt.bind(1, entry.machine).bind(2, network);
    if (!QV_DB_TRY(stmt.step()))
      return refuse(StoreError::invalid("a password is sealed to no machine of this network"));
    // An account name has 1 to 64 bytes and a sealed value at most 1088; an empty name gets the
    // same refusal as a long one.
    if (entry.account.empty() || entry.account.size() > max_sealed_account_bytes ||
        entry.sealed.size() > max_sealed_bytes) {
      return refuse(StoreError::invalid("a sealed password is too long"));
    }
  }
  std::set<proto::EndpointId> machines;
  for (const auto& entry : entries) {
    machines.insert(entry.machine);
    auto stmt = QV_DB_TRY(db.prepare("SELECT version FROM run_as_sealed WHERE device = ?1 AND account = ?2"));
    stmt.bind(1, entry.machine).bind(2, entry.account);
    // Only a higher stored version wins: with 5 stored, an entry of version 4 is skipped and
    // another of version 5 overwrites. The machine is in the set either way, so its rows are still
    // trimmed below.
    if (QV_DB_TRY(stmt.step()) && stmt.uint64(0) > entry.version) continue;
    QV_DB_TRY(db.execute(
        "INSERT INTO run_as_sealed (device, account, version, sealed) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT (device, account) DO UPDATE SET version = ?3, sealed = ?4",
        entry.machine, entry.account, entry.version, proto::encode_body(entry)));
  }
  // Trimming waits until all inserts are done and goes by account name, not by age: of 66 accounts
  // the last two in name order go, even if they came in this call.
  for (const auto& machine : machines) {
    QV_DB_TRY(db.execute(
        "DELETE FROM run_as_sealed WHERE device = ?1 AND account NOT IN (SELECT account FROM run_as_sealed WHERE "
        "device = ?1 ORDER BY account LIMIT ?2)",
        machine, static_cast<std::int64_t>(max_sealed_accounts_per_machine)));
  }
  QV_DB_TRY(tx.commit());
  return {};
}

}  // namespace quorvel::store
