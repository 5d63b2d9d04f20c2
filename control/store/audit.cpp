/*
 * Writes the control plane's own audit records and reads back those of all sources. Each control
 * record carries the hash of the one before it, so the log forms a chain, and its position is
 * found from the newest stored row. Queries turn rows back into entries through read_entry, and
 * store_audit_position tells where a device's log stands. Names of devices and people are copied
 * into the row when it is written, so queries need no join.
 */
#include "control/store/audit.hpp"

#include <fmt/format.h>

#include "control/store/detail.hpp"
#include "crypto/blake3.hpp"
#include "crypto/contexts.hpp"
#include "proto/body.hpp"

namespace quorvel::store {

namespace {

// What the control plane's own records are stored under as their source.
const std::vector<std::uint8_t> control_source{};

// Reads columns by position, so both SELECT texts in store_query_audit must keep this order. A
// record that can't be decoded still yields an entry, with its default record and the stored
// signature and names.
proto::AuditEntry read_entry(const sql::Statement& s) {
  proto::AuditEntry e;
  e.id = s.uint64(0);
  const auto source = s.blob(1);
  if (source.size() == 32) {
    proto::EndpointId id{};
    std::copy(source.begin(), source.end(), id.begin());
    e.source_id = id;
    e.source = s.opt_text(2);
  }
  const auto name = s.opt_text(3);
  const auto person = s.opt_text(4);
  if (name) e.peer = person ? fmt::format("{} ({})", *name, *person) : *name;
  if (auto record = proto::decode_body<proto::AuditRecord>(s.blob(5))) e.signed_.record = std::move(*record);
  e.signed_.sig = s.blob(6);
  e.chain_ok = s.boolean(7);
  return e;
}

}  // namespace

// Adds one record at the end of the network's control log and returns it as an entry. The order
// matters: seq and prev are set first, then the record is encoded, then the encoding is hashed,
// and the hash is signed.
StoreResult<proto::AuditEntry> store_record_control_audit(LockedStore& store, std::string_view network,
                                                          const std::optional<proto::EndpointId>& acting,
                                                          std::string_view text, std::uint64_t now_ms,
                                                          const crypto::SecretKey* key) {
  sql::Database& db = store.db();
  auto tx = QV_DB_TRY(sql::Transaction::begin(db));
  proto::AuditRecord record;
  record.log = control_audit_log;
  record.seq = 1;
  record.time_ms = now_ms;
  record.peer = acting;
  record.event = proto::audit_event::Control{std::string(text)};
  {
    auto head = QV_DB_TRY(db.prepare(
        "SELECT seq, hash FROM audit WHERE network = ?1 AND source = ?2 AND log = ?3 ORDER BY seq DESC LIMIT 1"));
    head.bind(1, network).bind(2, control_source).bind(3, control_audit_log);
    // With record 17 as the newest, the new one gets seq 18 and the hash of 17 as prev. A log
    // without rows starts at seq 1 with prev left at its default.
    if (QV_DB_TRY(head.step())) {
      record.seq = head.uint64(0) + 1;
      const auto hash = head.blob(1);
      if (hash.size() == record.prev.size()) std::copy(hash.begin(), hash.end(), record.prev.begin());
    }
  }
  const auto encoded = proto::encode_body(record);
  const crypto::Hash hash = crypto::blake3(encoded);
  std::vector<std::uint8_t> sig;
  if (key) {
    // The signature covers a context prefix followed by the hash, not the record's bytes. The
    // prefix keeps a signature made for audit records from being valid for another use of the same
    // key. Without a key, sig stays empty.
    std::vector<std::uint8_t> message(crypto::contexts::audit_record_signing.begin(),
                                      crypto::contexts::audit_record_signing.end());
    message.insert(message.end(), hash.begin(), hash.end());
    const auto signature = key->sign(message);
    sig.assign(signature.begin(), signature.end());
  }
  // The LEFT JOIN still gives the device's name when it has no user. For an id not among the
  // devices both names stay empty, but the record itself keeps the id in peer.
  std::optional<std::string> peer_name, peer_person;
  if (acting) {
    auto stmt = QV_DB_TRY(
        db.prepare("SELECT d.name, u.email FROM devices d LEFT JOIN users u ON u.id = d.user_id WHERE d.id = ?1"));
    stmt.bind(1, *acting);
    if (QV_DB_TRY(stmt.step())) {
      peer_name = stmt.text(0);
      peer_person = stmt.opt_text(1);
    }
  }
  // The bytes stored are the very ones that were hashed, so the hash can be checked against the
  // row without encoding the record again.
  QV_DB_TRY(db.execute(
      "INSERT INTO audit (network, source, source_name, log, seq, time_ms, peer_name, peer_person, record, sig, hash, "
      "chain_ok) VALUES (?1, ?2, NULL, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 1)",
      network, control_source, record.log, record.seq, now_ms, peer_name, peer_person, encoded, sig, hash));
  proto::AuditEntry entry;
  // Must be read before another insert on this connection, which would replace the last row id.
  entry.id = static_cast<std::uint64_t>(db.last_insert_rowid());
  if (peer_name) entry.peer = peer_person ? fmt::format("{} ({})", *peer_name, *peer_person) : *peer_name;
  // record and sig are moved only now, after the INSERT has used them.
  entry.signed_.record = std::move(record);
  entry.signed_.sig = std::move(sig);
  entry.chain_ok = true;
  QV_DB_TRY(tx.commit());
  return entry;
}

// For notes without an acting device; here a key is required, so the record is always signed.
StoreResult<void> record_control_note(LockedStore& store, std::string_view network, std::string_view text,
                                      std::uint64_t now_ms, const crypto::SecretKey& key) {
  QV_STORE_TRY(store_record_control_audit(store, network, std::nullopt, text, now_ms, &key));
  return {};
}

StoreResult<std::vector<proto::AuditEntry>> store_query_audit(LockedStore& store, std::string_view network,
                                                              const AuditQuery& query) {
  // A count of 0 asks for the default page, and larger requests are cut to max_audit_page.
  std::uint32_t count = query.count == 0 ? default_audit_page : std::min(query.count, max_audit_page);
  const bool control = query.source == "control";
  // Two fixed texts, one per order, so that each page reads its rows in
  // the order they are kept in (by id, or the index by time) from the
  // cursor on, instead of sorting all that follow it.
  // The filters that are absent are NULL and match all.
  auto stmt = QV_DB_TRY(store.db().prepare(
      query.oldest_first ? "SELECT id, source, source_name, peer_name, peer_person, record, sig, chain_ok FROM audit "
                           "NOT INDEXED "
                           "WHERE network = ?1 AND time_ms >= ?2 AND id > ?3 "
                           "AND (?4 IS NULL OR (?4 = 1 AND source = x'') OR (?4 = 0 AND source_name = ?5)) "
                           "AND (?6 IS NULL OR peer_name = ?6) AND (?7 IS NULL OR peer_person = ?7) "
                           "ORDER BY id ASC LIMIT ?8"
                         : "SELECT id, source, source_name, peer_name, peer_person, record, sig, chain_ok FROM audit "
                           "WHERE network = ?1 AND time_ms >= ?2 AND id > ?3 "
                           "AND (?4 IS NULL OR (?4 = 1 AND source = x'') OR (?4 = 0 AND source_name = ?5)) "
                           "AND (?6 IS NULL OR peer_name = ?6) AND (?7 IS NULL OR peer_person = ?7) "
                           "ORDER BY time_ms DESC, id DESC LIMIT ?8"));
  stmt.bind(1, network).bind(2, query.since_ms.value_or(0)).bind(3, query.after.value_or(0));
  // ?4 picks the kind of source filter: NULL for none, 1 for the control plane's records, 0 for a
  // match of source_name with ?5. The word "control" is therefore taken, and a device of that name
  // can't be picked by it.
  if (query.source)
    stmt.bind(4, control);
  else
    stmt.bind_null(4);
  stmt.bind(5, query.source.value_or(""))
      .bind(6, query.peer)
      .bind(7, query.person)
      .bind(8, static_cast<std::int64_t>(count));
  std::vector<proto::AuditEntry> out;
  while (QV_DB_TRY(stmt.step())) out.push_back(read_entry(stmt));
  return out;
}

// Gives the log and the sequence number expected next from this device. If its latest row is log
// 3, seq 17, the answer is (3, 18); with no row stored it is (0, 1). The latest is judged by row
// id, the order of storing, because seq alone doesn't compare across logs.
StoreResult<std::pair<std::uint64_t, std::uint64_t>> store_audit_position(LockedStore& store, std::string_view network,
                                                                          const proto::EndpointId& device) {
  auto stmt = QV_DB_TRY(
      store.db().prepare("SELECT log, seq FROM audit WHERE network = ?1 AND source = ?2 ORDER BY id DESC LIMIT 1"));
  stmt.bind(1, network).bind(2, device);
  if (!QV_DB_TRY(stmt.step())) return std::pair<std::uint64_t, std::uint64_t>(0, 1);
  return std::pair<std::uint64_t, std::uint64_t>(stmt.uint64(0), stmt.uint64(1) + 1);
}

}  // namespace quorvel::store
