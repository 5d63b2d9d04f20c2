/*
 * Keeps, for each machine, one row with its pending ask and its certificates, and a second row
 * with what it reports to serve. store_https_ask fills the ask half of the first row and
 * store_machine_certificate the certificate half, so either may exist without the other. Messages
 * are stored as encoded bodies and decoded on reading, and a body that does not decode is returned
 * as a database error, not skipped. Times pass through clamp_ms on their way in.
 */
#include "control/store/https.hpp"

#include <algorithm>
#include <limits>

#include "control/store/detail.hpp"
#include "proto/body.hpp"

namespace quorvel::store {

namespace {

constexpr std::string_view ask_unreadable = "an ask about HTTPS cannot be read";
constexpr std::string_view certs_unreadable = "a certificate about HTTPS cannot be read";
constexpr std::string_view device_unreadable = "a device about HTTPS cannot be read";

// The length is checked before the copy, which writes as many bytes as the blob holds and would
// run past the id if there were more than 32. The caller's text becomes the error.
StoreResult<proto::EndpointId> id_of(const std::vector<std::uint8_t>& blob, std::string_view what) {
  if (blob.size() != 32) return refuse(StoreError::db(std::string(what)));
  proto::EndpointId id{};
  std::copy(blob.begin(), blob.end(), id.begin());
  return id;
}

// Columns: device, ask, certs, given_ms, given_by.
StoreResult<proto::Entry> read_entry(const sql::Statement& s) {
  proto::Entry e;
  e.machine = QV_STORE_TRY(id_of(s.blob(0), device_unreadable));
  // NULL is an ordinary state here: the ask is NULL once it is answered, and the certificates are
  // NULL until some are given.
  if (!s.is_null(1)) {
    auto ask = proto::decode_body<proto::SignedAsk>(s.blob(1));
    if (!ask) return refuse(StoreError::db(std::string(ask_unreadable)));
    e.ask = std::move(*ask);
  }
  if (!s.is_null(2)) {
    auto certs = proto::decode_body<std::vector<proto::ByteString>>(s.blob(2));
    if (!certs) return refuse(StoreError::db(std::string(certs_unreadable)));
    e.certs = std::move(*certs);
  }
  // A missing or negative time reads as 0; cast as it is, -1 would become the largest 64-bit
  // number.
  const auto given = s.opt_int64(3).value_or(0);
  e.given_ms = given < 0 ? 0 : static_cast<std::uint64_t>(given);
  if (!s.is_null(4)) e.given_by = QV_STORE_TRY(id_of(s.blob(4), device_unreadable));
  return e;
}

// SQLite integers are signed, so a time of 2^63 or more is held at 2^63 - 1. A time to be compared
// with a stored one must be clamped too, as store_machine_certificate does with asked_ms.
std::int64_t clamp_ms(std::uint64_t ms) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

StoreResult<std::optional<proto::Entry>> store_https_entry(LockedStore& store, const proto::EndpointId& machine) {
  auto stmt = QV_DB_TRY(
      store.db().prepare("SELECT device, ask, certs, given_ms, given_by FROM https WHERE device = ?1"));
  stmt.bind(1, machine);
  // A machine without a row is a success with an empty value, not an error.
  if (!QV_DB_TRY(stmt.step())) return std::optional<proto::Entry>();
  return std::optional<proto::Entry>(QV_STORE_TRY(read_entry(stmt)));
}

StoreResult<std::vector<proto::Entry>> store_list_https(LockedStore& store, std::string_view network) {
  auto stmt = QV_DB_TRY(store.db().prepare(
      "SELECT h.device, h.ask, h.certs, h.given_ms, h.given_by FROM https h JOIN devices d ON d.id = h.device "
      "WHERE d.network = ?1 ORDER BY d.name"));
  stmt.bind(1, network);
  // One unreadable row fails the whole list; no partial list is returned.
  std::vector<proto::Entry> out;
  while (QV_DB_TRY(stmt.step())) out.push_back(QV_STORE_TRY(read_entry(stmt)));
  return out;
}

StoreResult<std::vector<proto::MachineServing>> store_list_serving(LockedStore& store, std::string_view network) {
  auto stmt = QV_DB_TRY(store.db().prepare(
      "SELECT s.device, s.serving, s.at_ms FROM https_serving s JOIN devices d ON d.id = s.device "
      "WHERE d.network = ?1 ORDER BY d.name"));
  stmt.bind(1, network);
  std::vector<proto::MachineServing> out;
  while (QV_DB_TRY(stmt.step())) {
    proto::MachineServing m;
    m.machine = QV_STORE_TRY(id_of(stmt.blob(0), device_unreadable));
    auto serving = proto::decode_body<proto::Serving>(stmt.blob(1));
    if (!serving) return refuse(StoreError::db("a report about HTTPS cannot be read"));
    m.serving = std::move(*serving);
    m.at_ms = stmt.uint64(2);
    out.push_back(std::move(m));
  }
  return out;
}

StoreResult<void> store_https_ask(LockedStore& store, const proto::SignedAsk& ask) {
  const auto bytes = proto::encode_body(ask);
  // The update names only the ask and its time, so certificates given earlier stay. The newest
  // call wins: the times of the two asks are not compared.
  QV_DB_TRY(store.db().execute(
      "INSERT INTO https (device, ask, asked_ms) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (device) DO UPDATE SET ask = excluded.ask, asked_ms = excluded.asked_ms",
      ask.ask.machine, bytes, clamp_ms(ask.ask.time_ms)));
  return {};
}

StoreResult<void> store_https_serving(LockedStore& store, const proto::EndpointId& machine,
                                      const proto::Serving& serving, std::uint64_t at_ms) {
  // The row can be replaced whole because each report carries all its columns.
  QV_DB_TRY(store.db().execute("INSERT OR REPLACE INTO https_serving (device, serving, at_ms) VALUES (?1, ?2, ?3)",
                               machine, proto::encode_body(serving), clamp_ms(at_ms)));
  return {};
}

StoreResult<std::optional<proto::SignedAsk>> store_machine_certificate(LockedStore& store,
                                                                      const proto::EndpointId& machine,
                                                                      const std::vector<proto::ByteString>& certs,
                                                                      std::uint64_t asked_ms,
                                                                      const proto::EndpointId& by,
                                                                      std::uint64_t now_ms) {
  auto& db = store.db();
  auto tx = QV_DB_TRY(sql::Transaction::begin(db));
  auto stmt = QV_DB_TRY(db.prepare("SELECT ask, asked_ms FROM https WHERE device = ?1"));
  stmt.bind(1, machine);
  std::optional<proto::SignedAsk> answered;
  // Say the certificates answer the ask of time 1000 but one of time 2000 has arrived since: the
  // times differ, so the certificates are stored, the newer ask stays pending and the result is
  // empty. A NULL time equals no number, so a row without an ask does not match either.
  if (QV_DB_TRY(stmt.step()) && !stmt.is_null(0) && stmt.opt_int64(1) == clamp_ms(asked_ms)) {
    auto ask = proto::decode_body<proto::SignedAsk>(stmt.blob(0));
    // An unreadable pending ask stops the call before the certificates are written.
    if (!ask) return refuse(StoreError::db(std::string(ask_unreadable)));
    answered = std::move(*ask);
  }
  const auto bytes = proto::encode_body(certs);
  // This inserts a row when the machine never asked, with its ask left NULL.
  QV_DB_TRY(db.execute(
      "INSERT INTO https (device, certs, given_ms, given_by) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT (device) DO UPDATE SET certs = excluded.certs, given_ms = excluded.given_ms, "
      "given_by = excluded.given_by",
      machine, bytes, clamp_ms(now_ms), by));
  // The ask was decoded above because this clears it and the caller still gets it back. Both
  // writes are committed together.
  if (answered) QV_DB_TRY(db.execute("UPDATE https SET ask = NULL, asked_ms = NULL WHERE device = ?1", machine));
  QV_DB_TRY(tx.commit());
  return answered;
}

}  // namespace quorvel::store
