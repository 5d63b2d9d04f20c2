/*
 * Takes a batch of shipped records into the audit table in one transaction, committed after the
 * last record. Each record passes the size limit, the signature check and the look for a copy
 * already held, and the first test that stops it decides which count it falls under. What remains
 * is stored together with the verdict on its chain. Rows inserted earlier in the batch are visible
 * to later records, so a log's records should come in ascending order of seq.
 */
#include "control/store/audit_intake.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "control/store/detail.hpp"
#include "crypto/blake3.hpp"
#include "mesh/rules/audit_record.hpp"
#include "proto/body.hpp"

namespace quorvel::store {

StoreResult<AuditIntake> store_take_audit_records(LockedStore& store, std::string_view network,
                                                  const proto::EndpointId& device,
                                                  std::span<const proto::SignedRecord> records) {
  auto& db = store.db();
  auto tx = QV_DB_TRY(sql::Transaction::begin(db));
  AuditIntake intake;
  // Stays empty when the device has no row; the records are stored all the same.
  std::string name;
  {
    auto stmt = QV_DB_TRY(db.prepare("SELECT name FROM devices WHERE id = ?1"));
    stmt.bind(1, device);
    if (QV_DB_TRY(stmt.step())) name = stmt.text(0);
  }
  for (const auto& signed_record : records) {
    const auto& record = signed_record.record;
    const auto encoded = proto::encode_body(record);
    // Body and signature count together, and exactly 262144 bytes still passes. Testing this first
    // spares an oversized record the signature check and the hash.
    if (encoded.size() + signed_record.sig.size() > max_shipped_record_bytes) {
      ++intake.oversized;
      continue;
    }
    if (!mesh::rules::audit_signature_verifies(record, signed_record.sig, device)) {
      ++intake.bad_sig;
      continue;
    }
    const crypto::Hash hash = mesh::rules::audit_record_hash(record);
    std::optional<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> held;
    {
      auto stmt = QV_DB_TRY(
          db.prepare("SELECT record, sig FROM audit WHERE network = ?1 AND source = ?2 AND log = ?3 AND seq = ?4"));
      stmt.bind_all(network, device, record.log, record.seq);
      if (QV_DB_TRY(stmt.step())) held.emplace(stmt.blob(0), stmt.blob(1));
    }
    if (held) {
      // The encoded bodies are compared byte for byte. On a difference the stored row stays as it
      // is and only the number is reported.
      if (held->first == encoded) {
        ++intake.same;
      } else {
        intake.differ.push_back(record.seq);
      }
      continue;
    }
    // The chain holds when the record before it in the log is the one its
    // `prev` names (or it is the first of its log).
    bool chain_ok =
        record.seq == 1 && std::all_of(record.prev.begin(), record.prev.end(), [](auto b) { return b == 0; });
    // A broken chain is marked, not refused. If 5 and 6 arrive while 4 is not held, 5 is stored
    // with chain_ok false, and 6 is then checked against the stored hash of 5 and can be true.
    if (record.seq > 1) {
      auto stmt = QV_DB_TRY(
          db.prepare("SELECT hash FROM audit WHERE network = ?1 AND source = ?2 AND log = ?3 AND seq = ?4"));
      stmt.bind_all(network, device, record.log, record.seq - 1);
      if (QV_DB_TRY(stmt.step())) {
        const auto prev = stmt.blob(0);
        chain_ok = prev.size() == record.prev.size() && std::equal(prev.begin(), prev.end(), record.prev.begin());
      }
    }
    // The peer's name and person are copied into the row, so it keeps what they were at intake.
    // Both stay null without a peer or a device row for it.
    std::optional<std::string> peer_name, peer_person;
    if (record.peer) {
      auto stmt = QV_DB_TRY(
          db.prepare("SELECT d.name, u.email FROM devices d LEFT JOIN users u ON u.id = d.user_id WHERE d.id = ?1"));
      stmt.bind(1, *record.peer);
      if (QV_DB_TRY(stmt.step())) {
        peer_name = stmt.text(0);
        peer_person = stmt.opt_text(1);
      }
    }
    QV_DB_TRY(db.execute(
        "INSERT INTO audit (network, source, source_name, log, seq, time_ms, peer_name, peer_person, record, sig, "
        "hash, chain_ok) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
        network, device, name, record.log, record.seq, record.time_ms, peer_name, peer_person, encoded,
        signed_record.sig, hash, chain_ok));
    ++intake.stored;
  }
  QV_DB_TRY(tx.commit());
  return intake;
}

}  // namespace quorvel::store
