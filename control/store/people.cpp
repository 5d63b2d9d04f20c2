/*
 * Adds, lists and removes the people of a network, keyed by network and normalised e-mail address.
 * Both changes are refused while the network is signed and run in one transaction each. Removal
 * gathers the person's devices, deletes the rules and join keys tied to them or to the person,
 * copies the identity to the blocked table and deletes the user last, because the earlier steps
 * read that row. Adding the address again lifts the block.
 */
#include "control/store/people.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "control/store/detail.hpp"
#include "control/store/rules.hpp"

namespace quorvel::store {

namespace {

std::size_t utf8_chars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Ends inside its WHERE clause, so callers append either an ORDER BY or a further AND, with ?1
// already taken by the network. The order of its columns is what read_user relies on.
constexpr std::string_view user_query =
    "SELECT u.email, u.name, u.role, (SELECT COUNT(*) FROM devices d WHERE d.user_id = u.id), u.created_ms "
    "FROM users u WHERE u.network = ?1";

proto::User read_user(const sql::Statement& s) {
  proto::User u;
  u.email = s.text(0);
  u.name = s.text(1);
  u.role = detail::role_from_column(s.text(2));
  u.devices = static_cast<std::uint32_t>(s.int64(3));
  u.created_ms = s.uint64(4);
  return u;
}

}  // namespace

std::string normal_email(std::string_view email) {
  std::string out(trim(email));
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 0x7F are where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

StoreResult<proto::User> store_add_user(LockedStore& store, std::string_view network, std::string_view email,
                                        proto::Role role, const std::optional<std::string>& name,
                                        std::uint64_t now_ms) {
  sql::Database& db = store.db();
  QV_STORE_TRY(detail::refuse_while_signed(db, network));
  const std::string address = normal_email(email);
  const std::string display = name.value_or("");
  // Counted in characters, so a name of 128 two-byte letters still passes.
  if (utf8_chars(display) > max_person_name_chars)
    return refuse(StoreError::invalid(fmt::format("names are at most {} characters", max_person_name_chars)));
  auto tx = QV_DB_TRY(sql::Transaction::begin(db));
  {
    auto stmt = QV_DB_TRY(db.prepare("SELECT 1 FROM users WHERE network = ?1 AND email = ?2"));
    stmt.bind(1, network).bind(2, address);
    if (QV_DB_TRY(stmt.step()))
      return refuse(StoreError::invalid(fmt::format("{} is already in this network", address)));
  }
  QV_DB_TRY(db.execute("INSERT INTO users (network, email, name, role, created_ms) VALUES (?1, ?2, ?3, ?4, ?5)",
                       network, address, display, detail::role_column(role), now_ms));
  // In the same transaction as the insert, so a person is not left both added and blocked by
  // address.
  QV_DB_TRY(db.execute("DELETE FROM blocked WHERE network = ?1 AND email = ?2", network, address));
  QV_DB_TRY(tx.commit());
  // Built from the values just written, without reading the row back; the device count is 0
  // because the user is new.
  return proto::User{address, display, role, 0, now_ms};
}

StoreResult<std::vector<proto::User>> store_list_users(LockedStore& store, std::string_view network) {
  auto stmt = QV_DB_TRY(store.db().prepare(fmt::format("{} ORDER BY u.email", user_query)));
  stmt.bind(1, network);
  std::vector<proto::User> out;
  while (QV_DB_TRY(stmt.step())) out.push_back(read_user(stmt));
  return out;
}

// Gives at most one person, with the count taken by the query's subselect. The address is
// normalised here, so callers may pass it as typed; doing so twice, as in a removal, changes
// nothing.
StoreResult<std::optional<proto::User>> store_users_with_device_counts(LockedStore& store, std::string_view network,
                                                                       std::string_view email) {
  auto stmt = QV_DB_TRY(store.db().prepare(fmt::format("{} AND u.email = ?2", user_query)));
  stmt.bind(1, network).bind(2, normal_email(email));
  return detail::read_one(stmt, read_user);
}

StoreResult<RemovedPerson> store_remove_user(LockedStore& store, std::string_view network, std::string_view email) {
  sql::Database& db = store.db();
  QV_STORE_TRY(detail::refuse_while_signed(db, network));
  const std::string address = normal_email(email);
  auto tx = QV_DB_TRY(sql::Transaction::begin(db));
  auto user = QV_STORE_TRY(store_users_with_device_counts(store, network, address));
  if (!user) return refuse(StoreError::not_found(fmt::format("person {}", address)));
  RemovedPerson removed;
  removed.user = std::move(*user);
  // Ids and names are gathered before the delete, since the device rows vanish with the user. The
  // names find rules, the ids find join keys.
  std::vector<std::vector<std::uint8_t>> device_ids;
  {
    auto stmt = QV_DB_TRY(db.prepare(
        "SELECT d.id, d.name FROM devices d JOIN users u ON u.id = d.user_id WHERE u.network = ?1 AND u.email = ?2 "
        "ORDER BY d.name"));
    stmt.bind(1, network).bind(2, address);
    while (QV_DB_TRY(stmt.step())) {
      device_ids.push_back(stmt.blob(0));
      removed.devices.push_back(stmt.text(1));
    }
  }
  // A rule that names one of the devices on both sides, or a device and the person, is deleted and
  // counted once, because later statements no longer find it.
  for (const auto& name : removed.devices)
    removed.removed_rules += static_cast<std::uint64_t>(QV_DB_TRY(
        db.execute("DELETE FROM rules WHERE network = ?1 AND (from_sel = ?2 OR to_sel = ?2)", network, name)));
  const std::string person_column = selector_column(proto::Selector{proto::selector::User{address}});
  removed.removed_rules += static_cast<std::uint64_t>(QV_DB_TRY(
      db.execute("DELETE FROM rules WHERE network = ?1 AND (from_sel = ?2 OR to_sel = ?2)", network, person_column)));
  removed.removed_keys += static_cast<std::uint64_t>(QV_DB_TRY(db.execute(
      "DELETE FROM join_keys WHERE network = ?1 AND (user_email = ?2 OR created_by = ?2)", network, address)));
  // Keys made on one of the person's devices. Those already deleted by address above are gone by
  // now, so removed_keys does not count them twice.
  for (const auto& id : device_ids)
    removed.removed_keys += static_cast<std::uint64_t>(
        QV_DB_TRY(db.execute("DELETE FROM join_keys WHERE network = ?1 AND maker_device = ?2", network, id)));
  // Must come before the user is deleted: it copies issuer and subject from that row, and
  // afterwards would select nothing and block nobody.
  QV_DB_TRY(db.execute(
      "INSERT INTO blocked (network, email, issuer, subject) SELECT network, email, issuer, subject FROM users "
      "WHERE network = ?1 AND email = ?2",
      network, address));
  // The person's devices go with the person (ON DELETE CASCADE).
  QV_DB_TRY(db.execute("DELETE FROM users WHERE network = ?1 AND email = ?2", network, address));
  QV_DB_TRY(tx.commit());
  return removed;
}

}  // namespace quorvel::store
