/*
 * Keeps each network's signed rules in the control database and brings the device rows in line
 * with them. store_load_trust gathers the newest document, its directory, header, seals and open
 * claims into a Known; store_save_trust writes a Known back together with the headers of the new
 * versions, in one transaction. The smaller functions serve single tables or columns to callers
 * that need no whole Known. load_rules_context compares a network's first document with what the
 * tables say already. All of them work through a LockedStore, while the cache of decoded documents
 * is shared by the whole process and has a mutex of its own.
 */
#include "control/store/trust.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include "control/store/detail.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "mesh/rules/document_reader.hpp"
#include "mesh/rules/text.hpp"
#include "proto/body.hpp"

namespace quorvel::store {

namespace {

// `what` begins the sentence, so callers pass a noun phrase: "a proof" gives "a proof of the
// signed rules cannot be read".
StoreError unreadable(std::string_view what) {
  return StoreError::invalid(fmt::format("{} of the signed rules cannot be read", what));
}

// Turns a blob that does not decode into a refusal naming the kind of record. The decoder's own
// error is dropped.
template <class T>
StoreResult<T> decode_column(const std::vector<std::uint8_t>& bytes, std::string_view what) {
  auto value = proto::decode_body<T>(bytes);
  if (!value) return refuse(unreadable(what));
  return std::move(*value);
}

// Copies only a blob of exactly the id's length. One of another length gives an id of all zeros
// and no error.
proto::Bytes32 id_column(const sql::Statement& s, int column) {
  proto::Bytes32 id{};
  const auto blob = s.blob(column);
  if (blob.size() == id.size()) std::copy(blob.begin(), blob.end(), id.begin());
  return id;
}

// Decoding a document with thousands of devices costs far more than reading
// its bytes, and every watch of a network reads the same newest document after
// each change: the last few decoded documents are kept by the hash of their bytes.
class DocumentCache {
 public:
  // Hands out a copy made under the mutex, so the caller may move from it or change it while
  // another thread evicts the entry.
  std::optional<mesh::rules::Document> find(const crypto::Hash& key) {
    std::lock_guard lock(mutex_);
    for (auto& [k, doc] : entries_)
      if (k == key) return *doc;
    return std::nullopt;
  }
  // Evicts before adding, so there are never more than `kept` entries. The oldest addition goes
  // first; a hit in find does not make an entry younger. Two threads that miss on the same bytes
  // may both add them, and find then returns the earlier entry.
  void keep(const crypto::Hash& key, const mesh::rules::Document& doc) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kept) entries_.erase(entries_.begin());
    entries_.emplace_back(key, std::make_shared<const mesh::rules::Document>(doc));
  }

 private:
  static constexpr std::size_t kept = 8;
  // Guards entries_. Holding the lock of one store does not keep out threads that work on another.
  std::mutex mutex_;
  // Oldest first. The pointers keep an eviction cheap: erasing the front shifts pointers and not
  // whole documents.
  std::vector<std::pair<crypto::Hash, std::shared_ptr<const mesh::rules::Document>>> entries_;
};

// Built on first use; C++ makes sure that this happens once even when several threads arrive
// together.
DocumentCache& document_cache() {
  static DocumentCache cache;
  return cache;
}

// The key is the hash of the bytes themselves, so a changed document simply has another key and no
// entry ever has to be invalidated. A document that fails to read returns before keep, so failures
// are not remembered.
Result<mesh::rules::Document> read_document(const proto::ByteString& bytes) {
  const crypto::Hash key = crypto::blake3(bytes);
  if (auto doc = document_cache().find(key)) return std::move(*doc);
  auto doc = QV_TRY(mesh::rules::read_rules_document(bytes));
  document_cache().keep(key, doc);
  return doc;
}

}  // namespace

// An empty optional means that the network has no signed rules yet. Once its row exists, a part
// that is missing or does not decode is a refusal, so a caller cannot mistake damaged rules for
// none. The braces end each statement before the next query starts.
StoreResult<std::optional<Known>> store_load_trust(LockedStore& store, std::string_view network) {
  sql::Database& db = store.db();
  Known known;
  {
    auto stmt = QV_DB_TRY(db.prepare("SELECT document, directory FROM trust WHERE network = ?1"));
    stmt.bind(1, network);
    if (!QV_DB_TRY(stmt.step())) return std::optional<Known>();
    known.document_bytes = stmt.blob(0);
    known.directory_bytes = stmt.blob(1);
  }
  {
    // Only the newest header is loaded, however many versions are stored;
    // store_rules_headers_since serves the older ones.
    auto stmt = QV_DB_TRY(
        db.prepare("SELECT header FROM trust_headers WHERE network = ?1 ORDER BY number DESC LIMIT 1"));
    stmt.bind(1, network);
    // A document without any header contradicts itself, because store_save_trust writes both in
    // one transaction when it is given a first version.
    if (!QV_DB_TRY(stmt.step())) return refuse(unreadable("the newest version"));
    known.headers.push_back(QV_STORE_TRY(decode_column<proto::SignedHeader>(stmt.blob(0), "the newest version")));
  }
  auto document = read_document(known.document_bytes);
  if (!document) return refuse(unreadable("the newest version"));
  known.document = std::move(*document);
  // An empty blob means that there is no directory, and known.directory stays unset. That is a
  // valid state, which load_rules_context handles too.
  if (!known.directory_bytes.empty()) {
    auto directory = mesh::rules::read_directory(known.directory_bytes);
    if (!directory) return refuse(unreadable("the newest version"));
    known.directory = std::move(*directory);
  }
  // Equal bounds select the seals of the newest version alone. The header has to be in `known` by
  // now, since its number is asked for here.
  known.seals = QV_STORE_TRY(
      store_rules_seals(store, network, known.newest_number(), known.newest_number()));
  known.signers_in_force = mesh::rules::pq_signers(known.document);
  {
    auto stmt = QV_DB_TRY(db.prepare("SELECT claim FROM trust_claims WHERE network = ?1 ORDER BY id"));
    stmt.bind(1, network);
    while (QV_DB_TRY(stmt.step()))
      known.claims.push_back(QV_STORE_TRY(decode_column<proto::Claim>(stmt.blob(0), "a proof")));
  }
  return std::optional<Known>(std::move(known));
}

// Nothing is committed before the last step, so a refusal on the way returns with none of the
// writes committed. Besides the rules it updates the devices: those with a claim and those that
// the document lists become approved, and those that the new versions removed are deleted. A
// device's renewed_ms only moves forward: with 500 stored and 300 in the document it stays 500.
StoreResult<void> store_save_trust(LockedStore& store, std::string_view network,
                                   std::span<const proto::SignedHeader> new_headers, const Known& known,
                                   std::uint64_t now_ms) {
  sql::Database& db = store.db();
  auto tx = QV_DB_TRY(sql::Transaction::begin(db));
  // There is one row per network, and a later version overwrites it. Older documents are not kept
  // here, only their headers.
  QV_DB_TRY(db.execute(
      "INSERT INTO trust (network, document, directory) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (network) DO UPDATE SET document = excluded.document, directory = excluded.directory",
      network, known.document_bytes, known.directory_bytes));
  for (const proto::SignedHeader& h : new_headers) {
    // OR IGNORE makes a version that is stored already show up as zero changed rows instead of a
    // database error, so it can get a message of its own.
    auto changed = db.execute("INSERT OR IGNORE INTO trust_headers (network, number, header) VALUES (?1, ?2, ?3)",
                              network, h.header.number, proto::encode_body(h));
    if (!changed) return refuse(StoreError::db(changed.error()));
    // Decides a race between two admins. If both build version 8 on version 7, the first save
    // stores it and the second finds the row taken. The document written above is then not
    // committed either, so the first admin's rules stay.
    if (*changed == 0)
      return refuse(StoreError::invalid(
          fmt::format("version {} of the rules is stored already; another admin's device was first",
                      h.header.number)));
    // known.seals can also hold seals of a version that was loaded and not added now. Saving
    // version 8 after loading version 7 must skip those of 7, which are stored already.
    for (const proto::Seal& s : known.seals)
      if (s.number == h.header.number)
        QV_DB_TRY(db.execute("INSERT INTO trust_seals (network, number, seal) VALUES (?1, ?2, ?3)", network,
                             s.number, proto::encode_body(s)));
  }
  // The stored claims are replaced as a whole, so one that `known` no longer holds disappears
  // without being named.
  QV_DB_TRY(db.execute("DELETE FROM trust_claims WHERE network = ?1", network));
  for (const proto::Claim& c : known.claims) {
    QV_DB_TRY(db.execute("INSERT INTO trust_claims (network, claim) VALUES (?1, ?2)", network, proto::encode_body(c)));
    // A claim is enough to approve its device, even before a version of the document lists it.
    QV_DB_TRY(db.execute("UPDATE devices SET approved = 1 WHERE id = ?1 AND network = ?2", c.device, network));
  }
  // The rules decide who is in: a listed device no longer waits, and its
  // request to be approved again is answered. A row that already says so is
  // left as it is, so that a version rewrites only the devices it changes.
  for (const mesh::rules::Member& m : known.document.devices)
    QV_DB_TRY(db.execute(
        "UPDATE devices SET approved = 1, again_ms = NULL, renewed_ms = MAX(COALESCE(renewed_ms, 0), ?3) "
        "WHERE id = ?1 AND network = ?2 AND (approved IS NOT 1 OR again_ms IS NOT NULL OR renewed_ms IS NULL OR "
        "renewed_ms < ?3)",
        m.id, network, m.renewed_ms));
  // A device that these versions removed leaves the network as one that
  // the control plane removes does: nobody's list shows it any more, and
  // its own requests and watches are told that it is not enrolled. One
  // that joined again after an earlier removal waits in a row of its own,
  // never approved, which stays.
  if (!new_headers.empty()) {
    // Takes the first new header as the lowest number, so callers have to pass the headers in
    // ascending order.
    const std::uint64_t first = new_headers.front().header.number;
    for (const mesh::rules::Removed& r : known.document.removed) {
      // Removals from before these versions were dealt with by an earlier save: with `first` at 8,
      // one of version 6 is skipped and one of version 9 is acted on. A device that is listed
      // again in the meantime keeps its row.
      if (r.number < first || mesh::rules::find_member(known.document, r.id)) continue;
      // An open claim means that the device is on its way back in, and the loop above has just
      // approved its row. Without this check the delete below would take that row.
      if (std::any_of(known.claims.begin(), known.claims.end(),
                      [&](const proto::Claim& c) { return c.device == r.id; }))
        continue;
      QV_DB_TRY(db.execute("DELETE FROM devices WHERE id = ?1 AND network = ?2 AND approved = 1", r.id, network));
    }
  }
  (void)now_ms;
  QV_DB_TRY(tx.commit());
  return {};
}

// Gives the versions after `after`, oldest first, so that a caller can go on from the last number
// it got. It stops at `limit` versions or at the byte budget, whichever comes first.
StoreResult<std::vector<proto::SignedHeader>> store_rules_headers_since(LockedStore& store, std::string_view network,
                                                                       std::uint64_t after, std::uint64_t limit,
                                                                       std::uint64_t budget_bytes) {
  auto stmt = QV_DB_TRY(store.db().prepare(
      "SELECT header FROM trust_headers WHERE network = ?1 AND number > ?2 ORDER BY number LIMIT ?3"));
  stmt.bind(1, network).bind(2, after).bind(3, limit);
  std::vector<proto::SignedHeader> out;
  std::uint64_t total = 0;
  while (QV_DB_TRY(stmt.step())) {
    const auto bytes = stmt.blob(0);
    total += bytes.size();
    // The first version is returned even when it exceeds the budget alone; otherwise a caller
    // would ask for it forever and get nothing. With a budget of 1000 and versions of 600 and 500
    // bytes, the second makes 1100 and is left for the next call.
    if (!out.empty() && total > budget_bytes) break;
    out.push_back(QV_STORE_TRY(decode_column<proto::SignedHeader>(bytes, "a version")));
  }
  return out;
}

// Both bounds are included. A version may have several seals or none, and a range without any
// gives an empty list.
StoreResult<std::vector<proto::Seal>> store_rules_seals(LockedStore& store, std::string_view network,
                                                       std::uint64_t first, std::uint64_t last) {
  auto stmt = QV_DB_TRY(store.db().prepare(
      "SELECT seal FROM trust_seals WHERE network = ?1 AND number >= ?2 AND number <= ?3 ORDER BY number"));
  stmt.bind(1, network).bind(2, first).bind(3, last);
  std::vector<proto::Seal> out;
  while (QV_DB_TRY(stmt.step()))
    out.push_back(QV_STORE_TRY(decode_column<proto::Seal>(stmt.blob(0), "a post-quantum signature")));
  return out;
}

// Devices whose number is 0 are left out, so a missing device means that it has checked nothing
// yet.
StoreResult<std::vector<std::pair<proto::Bytes32, std::uint64_t>>> store_checked_devices(LockedStore& store,
                                                                                        std::string_view network) {
  auto stmt = QV_DB_TRY(
      store.db().prepare("SELECT id, checked FROM devices WHERE network = ?1 AND checked > 0 ORDER BY id"));
  stmt.bind(1, network);
  std::vector<std::pair<proto::Bytes32, std::uint64_t>> out;
  while (QV_DB_TRY(stmt.step())) out.emplace_back(id_column(stmt, 0), stmt.uint64(1));
  return out;
}

StoreResult<void> store_set_checked(LockedStore& store, const proto::Bytes32& device, std::uint64_t number) {
  // SQLite keeps integers as signed 64-bit values, so a larger number is stored as the largest one
  // that fits.
  const std::uint64_t capped = std::min<std::uint64_t>(number, INT64_MAX);
  QV_DB_TRY(store.db().execute("UPDATE devices SET checked = ?2 WHERE id = ?1", device, capped));
  return {};
}

StoreResult<std::vector<proto::Binding>> store_bindings(LockedStore& store, std::string_view network) {
  auto stmt = QV_DB_TRY(store.db().prepare("SELECT binding FROM trust_bindings WHERE network = ?1 ORDER BY device"));
  stmt.bind(1, network);
  std::vector<proto::Binding> out;
  while (QV_DB_TRY(stmt.step()))
    out.push_back(QV_STORE_TRY(decode_column<proto::Binding>(stmt.blob(0), "a post-quantum key")));
  return out;
}

// Tells whether the binding was added. When a stored row stands in its way, that row stays
// unchanged and the answer is false, so a new binding cannot replace an old one here.
StoreResult<bool> store_add_binding(LockedStore& store, std::string_view network, const proto::Binding& binding) {
  const auto changed = QV_DB_TRY(store.db().execute(
      "INSERT OR IGNORE INTO trust_bindings (network, device, binding) VALUES (?1, ?2, ?3)", network, binding.device,
      proto::encode_body(binding)));
  return changed > 0;
}

// A device without a row answers false, the same as one that has not asked.
StoreResult<bool> store_asks_again(LockedStore& store, const proto::Bytes32& device) {
  auto stmt = QV_DB_TRY(store.db().prepare("SELECT again_ms IS NOT NULL FROM devices WHERE id = ?1"));
  stmt.bind(1, device);
  if (!QV_DB_TRY(stmt.step())) return false;
  return stmt.boolean(0);
}

// Empty for an unknown device, for a column that is not set, and for a number outside 0 to 65535,
// which would otherwise be cut to some other host by the cast.
StoreResult<std::optional<std::uint16_t>> store_device_host(LockedStore& store, const proto::Bytes32& device) {
  auto stmt = QV_DB_TRY(store.db().prepare("SELECT host FROM devices WHERE id = ?1"));
  stmt.bind(1, device);
  if (!QV_DB_TRY(stmt.step()) || stmt.is_null(0)) return std::optional<std::uint16_t>();
  const std::int64_t host = stmt.int64(0);
  if (host < 0 || host > UINT16_MAX) return std::optional<std::uint16_t>();
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(host));
}

// Lists two sorts of devices: those not approved yet, and those that ask to be approved again.
// Each is sorted by the time its present wait began, with the id deciding ties.
StoreResult<std::vector<proto::Waiting>> store_waiting_devices(LockedStore& store, std::string_view network,
                                                              const mesh::rules::Document& document) {
  auto stmt = QV_DB_TRY(store.db().prepare(
      "SELECT d.id, d.name, d.kind, d.host, d.hostname, d.os, d.arch, d.version, u.email, d.created_ms, d.again_ms, "
      "d.approved FROM devices d LEFT JOIN users u ON u.id = d.user_id "
      "WHERE d.network = ?1 AND (d.approved = 0 OR d.again_ms IS NOT NULL) "
      "ORDER BY COALESCE(d.again_ms, d.created_ms), d.id"));
  stmt.bind(1, network);
  std::vector<proto::Waiting> out;
  while (QV_DB_TRY(stmt.step())) {
    proto::Waiting w;
    w.id = id_column(stmt, 0);
    w.again = !stmt.is_null(10);
    // The document outranks the row: a device that it lists is not waiting, even if the row still
    // says so. One that asks again stays in the list, because being a member is normal for it.
    if (!w.again && mesh::rules::find_member(document, w.id)) continue;
    w.name = stmt.text(1);
    w.place = detail::kind_from_column(stmt.text(2)) == proto::DeviceKind::Agent ? proto::Place::Machine
                                                                                 : proto::Place::App;
    // A number out of range leaves the host unset and keeps the device in the list, so an admin
    // still sees it.
    if (auto host = stmt.opt_int64(3); host && *host >= 0 && *host <= UINT16_MAX)
      w.host = static_cast<std::uint16_t>(*host);
    w.info = {stmt.opt_text(4).value_or(""), stmt.opt_text(5).value_or(""), stmt.opt_text(6).value_or(""),
              stmt.opt_text(7).value_or("")};
    w.email = stmt.opt_text(8);
    w.since_ms = w.again ? stmt.uint64(10) : stmt.uint64(9);
    out.push_back(std::move(w));
  }
  return out;
}

// True only when the first document says the same as the tables: the network's ranges, settings
// and name, its approved devices, and its people with their roles. A difference or an unknown
// network gives false; an error is returned only when the database fails.
StoreResult<bool> load_rules_context(LockedStore& store, std::string_view network, const Known& first) {
  sql::Database& db = store.db();
  const mesh::rules::Document& doc = first.document;
  {
    auto stmt = QV_DB_TRY(db.prepare(
        "SELECT range_v4, range_v6, approve_devices, max_device_age_secs, name FROM networks WHERE id = ?1"));
    stmt.bind(1, network);
    if (!QV_DB_TRY(stmt.step())) return false;
    const auto v4 = stmt.blob(0);
    const auto v6 = stmt.blob(1);
    if (!std::equal(v4.begin(), v4.end(), doc.ranges.v4.octets.begin(), doc.ranges.v4.octets.end())) return false;
    // Only the first 6 of the 16 bytes count, a /48 prefix. The size is checked first because
    // begin() + 6 needs that many bytes.
    if (v6.size() != 16 || !std::equal(v6.begin(), v6.begin() + 6, doc.ranges.v6.octets.begin())) return false;
    if (stmt.boolean(2) != doc.settings.approve_devices) return false;
    if (stmt.uint64(3) != doc.settings.max_device_age_secs) return false;
    if (stmt.text(4) != doc.name) return false;
  }
  {
    // Sets make the order of rows and members irrelevant. The name is part of each element, so a
    // renamed device counts as a difference just like a missing one.
    std::set<std::pair<proto::Bytes32, std::string>> stored, listed;
    auto stmt = QV_DB_TRY(db.prepare("SELECT id, name FROM devices WHERE network = ?1 AND approved = 1"));
    stmt.bind(1, network);
    while (QV_DB_TRY(stmt.step())) stored.emplace(id_column(stmt, 0), stmt.text(1));
    for (const mesh::rules::Member& m : doc.devices) listed.emplace(m.id, m.name);
    if (stored != listed) return false;
  }
  {
    std::set<std::pair<std::string, proto::Role>> stored, listed;
    auto stmt = QV_DB_TRY(db.prepare("SELECT email, role FROM users WHERE network = ?1"));
    stmt.bind(1, network);
    while (QV_DB_TRY(stmt.step())) stored.emplace(stmt.text(0), detail::role_from_column(stmt.text(1)));
    // Without a directory there are no addresses to compare, so the document can match only a
    // network that has no people.
    if (!first.directory) return stored.empty();
    // The document knows people by number and role, and their addresses are in the directory, so
    // the two are joined by number. A person without an entry there cannot be compared and makes
    // the answer false.
    for (const mesh::rules::Person& p : doc.people) {
      auto entry = std::find_if(first.directory->people.begin(), first.directory->people.end(),
                                [&](const mesh::rules::Entry& e) { return e.number == p.number; });
      if (entry == first.directory->people.end()) return false;
      // The directory's spelling is normalised before the comparison, while the stored address is
      // taken as it is.
      listed.emplace(mesh::rules::normal_address(entry->email), p.role);
    }
    if (stored != listed) return false;
  }
  return true;
}

}  // namespace quorvel::store
