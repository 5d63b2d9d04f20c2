/*
 * Creates a network ready for its first admin in one transaction, which the steps that follow
 * depend on in order. The network comes first because its id is needed by the label, the notes,
 * the admin and the key. The admin comes before the key, which may be tied to that person.
 */
#include "control/store/network_setup.hpp"

#include <fmt/format.h>

#include "control/store/audit.hpp"
#include "control/store/detail.hpp"
#include "control/store/people.hpp"
#include "proto/address.hpp"

namespace quorvel::store {

StoreResult<CreatedNetwork> store_set_up_network(LockedStore& store, const NewNetwork& spec,
                                                 const crypto::SecretKey& key, std::uint64_t now_ms) {
  auto tx = QV_DB_TRY(sql::Transaction::begin(store.db()));
  CreatedNetwork made;
  made.id = QV_STORE_TRY(store_create_network(store, spec.name, spec.policy, spec.domain, now_ms));
  // A domain given by the caller went in with the network, so the label is read back from the
  // stored settings. Otherwise a label is derived from the name and written here.
  if (spec.domain) {
    const auto dns = QV_STORE_TRY(store_dns(store, made.id));
    made.label = dns.settings.domain.value_or(proto::label_from_name(spec.name));
  } else {
    made.label = store_unique_label(spec.name, made.id);
    proto::dns::DnsSettings settings;
    settings.domain = made.label;
    QV_STORE_TRY(store_set_dns(store, made.id, settings));
  }
  QV_STORE_TRY(record_control_note(store, made.id, fmt::format("network {} created with quorvel-control", spec.name),
                                   now_ms, key));
  if (spec.admin_email) {
    made.admin =
        QV_STORE_TRY(store_add_user(store, made.id, *spec.admin_email, proto::Role::Admin, std::nullopt, now_ms));
    QV_STORE_TRY(record_control_note(store, made.id,
                                     fmt::format("added {} as admin with quorvel-control", made.admin->email), now_ms,
                                     key));
  }
  JoinKeySpec first;
  first.kind = proto::DeviceKind::Client;
  first.role = proto::Role::Admin;
  first.reusable = false;
  first.lifetime_secs = first_admin_key_secs;
  // store_create_join_key looks the person up by exact address, so it is given the address from
  // the stored user, not the one typed.
  if (made.admin) first.person = made.admin->email;
  // This call begins a transaction of its own inside the one open here. The empty maker leaves
  // created_by empty.
  made.key = QV_STORE_TRY(store_create_join_key(store, made.id, first, KeyMaker{}, now_ms));
  QV_DB_TRY(tx.commit());
  return made;
}

}  // namespace quorvel::store
