/*
 * Keeps what each machine offers to its network, as rows with an offered and a refused flag.
 * Setting an offer compares the stored rows with the wanted state inside a transaction and reports
 * what changed; withdrawing deletes an unrefused row but only clears offered on a refused one. The
 * refusing calls set the other flag, and only on a row that is offered now. The listing calls join
 * the devices table, because an offer's row names its machine and not its network.
 */
#include "control/store/offers.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "control/store/detail.hpp"

namespace quorvel::store {

namespace {

// The length is checked before the copy because the id is a fixed array of 32 bytes. A blob of
// another size becomes a database error with the caller's text.
StoreResult<proto::EndpointId> read_id(const sql::Statement& s, int column, std::string_view what) {
  const auto blob = s.blob(column);
  if (blob.size() != 32) return refuse(StoreError::db(std::string(what)));
  proto::EndpointId id{};
  std::copy(blob.begin(), blob.end(), id.begin());
  return id;
}

StoreResult<proto::Subnet> read_subnet(const sql::Statement& s, int column) {
  auto subnet = proto::Subnet::parse(s.text(column));
  if (!subnet) return refuse(StoreError::db("an offer cannot be read"));
  return std::move(*subnet);
}

// The machine's offered subnets as stored (offered = 1), by their text.
StoreResult<std::set<std::string>> offered_texts(sql::Database& db, const proto::EndpointId& machine) {
  // Rows kept only for their refusal are left out, so a subnet that is offered again after a
  // withdrawal counts as added.
  auto stmt = QV_DB_TRY(db.prepare("SELECT subnet FROM subnet_offers WHERE device = ?1 AND offered = 1"));
  stmt.bind(1, machine);
  std::set<std::string> out;
  while (QV_DB_TRY(stmt.step())) out.insert(stmt.text(0));
  return out;
}

}  // namespace

StoreResult<std::vector<proto::Offer>> store_subnet_offers(LockedStore& store, std::string_view network) {
  auto stmt = QV_DB_TRY(store.db().prepare(
      "SELECT o.device, o.subnet, o.since_ms, o.refused FROM subnet_offers o JOIN devices d ON d.id = o.device "
      "WHERE d.network = ?1 AND o.offered = 1 ORDER BY o.since_ms, d.name, o.subnet"));
  stmt.bind(1, network);
  std::vector<proto::Offer> out;
  // One unreadable row fails the whole list; it is not skipped.
  while (QV_DB_TRY(stmt.step())) {
    proto::Offer offer;
    offer.machine = QV_STORE_TRY(read_id(stmt, 0, "an offer cannot be read"));
    offer.subnet = QV_STORE_TRY(read_subnet(stmt, 1));
    offer.since_ms = stmt.uint64(2);
    offer.refused = stmt.boolean(3);
    out.push_back(std::move(offer));
  }
  return out;
}

StoreResult<std::vector<proto::ExitOffer>> store_exit_offers(LockedStore& store, std::string_view network) {
  auto stmt = QV_DB_TRY(store.db().prepare(
      "SELECT o.device, o.since_ms, o.refused FROM exit_offers o JOIN devices d ON d.id = o.device "
      "WHERE d.network = ?1 AND o.offered = 1 ORDER BY o.since_ms, d.name"));
  stmt.bind(1, network);
  std::vector<proto::ExitOffer> out;
  while (QV_DB_TRY(stmt.step())) {
    proto::ExitOffer offer;
    offer.machine = QV_STORE_TRY(read_id(stmt, 0, "an offer cannot be read"));
    offer.since_ms = stmt.uint64(1);
    offer.refused = stmt.boolean(2);
    out.push_back(offer);
  }
  return out;
}

// With A offered, B offered and refused, and a call for only C, A's row is deleted, B's stays with
// offered = 0, and C gets a new row. The result names C as added and A and B as gone. An empty
// list withdraws everything.
StoreResult<OfferChange> store_set_subnet_offer(LockedStore& store, std::string_view network,
                                                const proto::EndpointId& machine,
                                                const std::vector<proto::Subnet>& subnets, std::uint64_t now_ms) {
  (void)network;  // the machine's row names its network; the caller checked it is this one
  auto& db = store.db();
  auto tx = QV_DB_TRY(sql::Transaction::begin(db));
  // This has to be read before the writes below, which change the very flag it selects on.
  const std::set<std::string> before = QV_STORE_TRY(offered_texts(db, machine));
  std::set<std::string> wanted;
  for (const auto& s : subnets) wanted.insert(s.to_string());

  OfferChange change;
  // Every row of the machine, offered or kept for its refusal, so that a
  // withdrawn subnet is found by its stored text.
  auto all = QV_DB_TRY(db.prepare("SELECT subnet, offered FROM subnet_offers WHERE device = ?1 ORDER BY subnet"));
  all.bind(1, machine);
  // The rows are collected first so that the loop below does not change the table while a query is
  // still stepping through it.
  std::vector<std::pair<std::string, bool>> rows;
  while (QV_DB_TRY(all.step())) rows.emplace_back(all.text(0), all.boolean(1));
  for (const auto& [text, offered] : rows) {
    if (wanted.contains(text)) continue;
    // The delete takes the row if nobody refused it, so the update after it finds only a refused
    // one.
    QV_DB_TRY(db.execute("DELETE FROM subnet_offers WHERE device = ?1 AND subnet = ?2 AND refused = 0", machine, text));
    QV_DB_TRY(db.execute("UPDATE subnet_offers SET offered = 0 WHERE device = ?1 AND subnet = ?2", machine, text));
    // A row that was already withdrawn is met again on each call but is not reported as gone a
    // second time. Stored text that does not parse is withdrawn too, just not reported.
    if (offered) {
      if (auto s = proto::Subnet::parse(text)) change.gone.push_back(*s);
    }
  }
  for (const auto& s : subnets) {
    const std::string text = s.to_string();
    // On conflict only offered changes: an offer stored at 5000 and repeated at 9000 keeps
    // since_ms 5000, and a refused one stays refused. So now_ms counts only for a new row.
    QV_DB_TRY(db.execute(
        "INSERT INTO subnet_offers (device, subnet, since_ms) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (device, subnet) DO UPDATE SET offered = 1",
        machine, text, now_ms));
    if (!before.contains(text)) change.added.push_back(s);
  }
  QV_DB_TRY(tx.commit());
  return change;
}

StoreResult<bool> store_refuse_subnet_offer(LockedStore& store, std::string_view network,
                                            const proto::EndpointId& machine, const proto::Subnet& subnet) {
  // The subquery ties the machine to the network, so an id from another network changes nothing.
  // Refusing twice gives true, then false.
  const auto changed = QV_DB_TRY(store.db().execute(
      "UPDATE subnet_offers SET refused = 1 WHERE device = ?2 AND subnet = ?3 AND refused = 0 AND offered = 1 "
      "AND device IN (SELECT id FROM devices WHERE network = ?1)",
      network, machine, subnet.to_string()));
  return changed > 0;
}

StoreResult<ExitOfferChange> store_set_exit_offer(LockedStore& store, const proto::EndpointId& machine, bool offer,
                                                  std::uint64_t now_ms) {
  auto& db = store.db();
  auto tx = QV_DB_TRY(sql::Transaction::begin(db));
  auto stmt = QV_DB_TRY(db.prepare("SELECT offered, refused FROM exit_offers WHERE device = ?1"));
  stmt.bind(1, machine);
  const auto row = QV_STORE_TRY(detail::read_one(
      stmt, [](const sql::Statement& s) { return std::pair<bool, bool>(s.boolean(0), s.boolean(1)); }));
  // No row and a row kept only for its refusal both count as not offered.
  const bool was_offered = row && row->first;
  ExitOfferChange out;
  if (offer) {
    QV_DB_TRY(db.execute(
        "INSERT INTO exit_offers (device, since_ms) VALUES (?1, ?2) ON CONFLICT (device) DO UPDATE SET offered = 1",
        machine, now_ms));
    // Taken from the row as read before the write, which holds because the upsert leaves refused
    // alone. A first offer has no row and so no refusal.
    out.refused = row && row->second;
  } else {
    QV_DB_TRY(db.execute("DELETE FROM exit_offers WHERE device = ?1 AND refused = 0", machine));
    QV_DB_TRY(db.execute("UPDATE exit_offers SET offered = 0 WHERE device = ?1", machine));
  }
  // Repeating the current state gives false, whether offering or withdrawing. Offering again after
  // a refused withdrawal gives changed and refused both true.
  out.changed = was_offered != offer;
  QV_DB_TRY(tx.commit());
  return out;
}

StoreResult<bool> store_refuse_exit_offer(LockedStore& store, std::string_view network,
                                          const proto::EndpointId& machine) {
  const auto changed = QV_DB_TRY(store.db().execute(
      "UPDATE exit_offers SET refused = 1 WHERE device = ?2 AND refused = 0 AND offered = 1 "
      "AND device IN (SELECT id FROM devices WHERE network = ?1)",
      network, machine));
  return changed > 0;
}

}  // namespace quorvel::store
