/*
 * Finds the network an e-mail address signs in to, or makes one, and enrols the device there.
 * store_set_up_network runs store_email_network inside its own transaction, so the lookup, a new
 * network and the enrolment are kept together or not at all. Both normalise the address first, and
 * owners and accounts are matched in that form.
 */
#include "control/store/email_sign_in.hpp"

#include <fmt/format.h>

#include "base/clean_text.hpp"
#include "control/store/detail.hpp"
#include "control/store/networks.hpp"
#include "control/store/people.hpp"

namespace quorvel::store {

namespace {
constexpr std::size_t email_network_name_bytes = 56;
}

StoreResult<std::optional<std::string>> store_email_network(LockedStore& store, std::string_view email) {
  // Only networks that took e-mail sign-in on (those set up by signing up):
  // in a network an admin made, a person the admin added signs in as the
  // admin arranged, never by a mailed code that the admin did not ask for.
  auto stmt = QV_DB_TRY(store.db().prepare(
      "SELECT n.id FROM users u JOIN networks n ON n.id = u.network WHERE u.email = ?1 AND n.email_sign_in = 1 "
      "ORDER BY (n.owner IS ?1) DESC, u.created_ms, u.id LIMIT 1"));
  // IS yields 0 for a network without an owner, where = would yield NULL, so such networks rank
  // level with those of other owners and the account's age decides.
  stmt.bind(1, normal_email(email));
  return detail::read_one(stmt, [](const sql::Statement& s) { return s.text(0); });
}

StoreResult<EmailEnrolment> store_set_up_network(LockedStore& store, std::string_view email,
                                                 const proto::EndpointId& id, const proto::DeviceInfo& info,
                                                 std::uint64_t now_ms) {
  sql::Database& db = store.db();
  const std::string address = normal_email(email);
  auto tx = QV_DB_TRY(sql::Transaction::begin(db));
  EmailEnrolment out;
  auto network = QV_STORE_TRY(store_email_network(store, address));
  auto existing = QV_STORE_TRY(store_get_device(store, id));
  // A device that is enrolled already may go on only within this address's network; when the
  // address has none, it is refused before one is made.
  if (existing && (!network || existing->network != *network)) return refuse(StoreError::already_enrolled());
  if (!network) {
    const std::string base = clean_text(address, email_network_name_bytes);
    std::string name = base;
    // If the name "x" is taken, this tries "x 2", then "x 3". It also parts long addresses that
    // are cut to the same 56 bytes.
    for (int n = 2;; ++n) {
      auto stmt = QV_DB_TRY(db.prepare("SELECT 1 FROM networks WHERE name = ?1"));
      stmt.bind(1, name);
      if (!QV_DB_TRY(stmt.step())) break;
      name = fmt::format("{} {}", base, n);
    }
    const std::string made =
        QV_STORE_TRY(store_create_network(store, name, InitialPolicy::AdminOnly, std::nullopt, now_ms));
    proto::dns::DnsSettings dns;
    dns.domain = store_unique_label(name, made);
    QV_STORE_TRY(store_set_dns(store, made, dns));
    // The lookup above asks for email_sign_in = 1, so without it the next sign-in would not find
    // this network.
    QV_DB_TRY(db.execute("UPDATE networks SET email_sign_in = 1, owner = ?2, approve_devices = 1 WHERE id = ?1", made,
                         address));
    QV_STORE_TRY(store_add_user(store, made, address, proto::Role::Admin, std::nullopt, now_ms));
    network = made;
    out.created = true;
  }
  bool first = false;
  {
    // Asked before the enrolment, which would itself add a device. NOT EXISTS yields a row either
    // way, so only its value counts.
    auto stmt = QV_DB_TRY(db.prepare(
        "SELECT NOT EXISTS (SELECT 1 FROM devices d JOIN users u ON u.id = d.user_id WHERE u.network = ?1 AND "
        "u.email = ?2)"));
    stmt.bind_all(*network, address);
    QV_DB_TRY(stmt.step());
    first = stmt.boolean(0);
  }
  EnrolOptions options;
  if (first) options.approved_at_once = true;
  options.name_suffix = "-app";
  out.device = QV_STORE_TRY(store_enrol_for_person(store, *network, address, id, info, options, now_ms));
  QV_DB_TRY(tx.commit());
  out.network = *network;
  return out;
}

}  // namespace quorvel::store
