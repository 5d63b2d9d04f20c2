/*
 * Changes a person's role and a network's keep period, each inside one transaction that commits as
 * its last step. An early return, whether a refusal or a database error, leaves before that
 * commit, so the role, the device rows and the join keys change together or not at all. The same
 * holds for the keep period and its audit record.
 */
#include "control/store/roles.hpp"

#include <fmt/format.h>

#include "control/store/audit.hpp"
#include "control/store/detail.hpp"
#include "control/store/join_keys.hpp"
#include "control/store/people.hpp"

namespace quorvel::store {

StoreResult<RoleChange> store_set_user_role(LockedStore& store, std::string_view network, std::string_view email,
                                            proto::Role role, std::uint64_t now_ms) {
  auto& db = store.db();
  auto tx = QV_DB_TRY(sql::Transaction::begin(db));
  QV_STORE_TRY(detail::refuse_while_signed(db, network));
  // The queries below compare this normalized address with the stored text, so the raw `email`
  // must not be bound in its place.
  const std::string address = normal_email(email);
  std::int64_t user_id = 0;
  {
    auto stmt = QV_DB_TRY(db.prepare("SELECT id FROM users WHERE network = ?1 AND email = ?2"));
    stmt.bind(1, network).bind(2, address);
    if (!QV_DB_TRY(stmt.step())) return refuse(StoreError::not_found(fmt::format("person {}", address)));
    user_id = stmt.int64(0);
  }
  const auto column = detail::role_column(role);
  QV_DB_TRY(db.execute("UPDATE users SET role = ?2 WHERE id = ?1", user_id, column));
  // Devices carry a copy of the role in their own column, so it has to follow the person's here.
  QV_DB_TRY(db.execute("UPDATE devices SET role = ?2 WHERE user_id = ?1", user_id, column));
  RoleChange change;
  if (role == proto::Role::Admin) {
    change.deleted_keys += static_cast<std::uint64_t>(QV_DB_TRY(db.execute(
        "DELETE FROM join_keys WHERE network = ?1 AND reusable = 1 AND (user_email = ?2 OR created_by = ?2 OR "
        "maker_device IN (SELECT id FROM devices WHERE user_id = ?3))",
        network, address, user_id)));
    const auto latest = static_cast<std::int64_t>(now_ms + max_admin_key_secs * 1000);
    // A key without an expiry has NULL, for which `>` is never true in SQL, hence the separate
    // test. With the limit of 7 days, a key with 30 days left is cut to 7 and one with 2 days left
    // keeps them.
    QV_DB_TRY(db.execute(
        "UPDATE join_keys SET expires_ms = ?4 WHERE network = ?1 AND (user_email = ?2 OR created_by = ?2 OR "
        "maker_device IN (SELECT id FROM devices WHERE user_id = ?3)) AND (expires_ms IS NULL OR expires_ms > ?4)",
        network, address, user_id, latest));
  } else {
    // `user_email` is not tested in this branch: a key that someone else made for this person
    // stays.
    change.deleted_keys += static_cast<std::uint64_t>(QV_DB_TRY(db.execute(
        "DELETE FROM join_keys WHERE network = ?1 AND (created_by = ?2 OR maker_device IN (SELECT id FROM devices "
        "WHERE user_id = ?3))",
        network, address, user_id)));
  }
  // Read back after the updates, so the returned person already shows the new role.
  auto user = QV_STORE_TRY(store_users_with_device_counts(store, network, address));
  if (!user) return refuse(StoreError::not_found(fmt::format("person {}", address)));
  change.user = std::move(*user);
  QV_DB_TRY(tx.commit());
  return change;
}

StoreResult<bool> store_set_keep_days(LockedStore& store, std::string_view network, std::uint32_t days,
                                      std::uint64_t now_ms, const crypto::SecretKey* key) {
  auto& db = store.db();
  auto tx = QV_DB_TRY(sql::Transaction::begin(db));
  auto stmt = QV_DB_TRY(db.prepare("SELECT keep_activity_days FROM networks WHERE id = ?1"));
  stmt.bind(1, network);
  if (!QV_DB_TRY(stmt.step())) return refuse(StoreError::not_found(fmt::format("network {}", network)));
  const auto before = stmt.uint64(0);
  if (before == days) return false;
  QV_DB_TRY(db.execute("UPDATE networks SET keep_activity_days = ?2 WHERE id = ?1", network, days));
  const std::string text =
      days == 0 ? std::string("changed settings: activity is kept forever")
                : fmt::format("changed settings: activity is kept for {} days, older records are removed", days);
  QV_STORE_TRY(store_record_control_audit(store, network, std::nullopt, text, now_ms, key));
  QV_DB_TRY(tx.commit());
  return true;
}

}  // namespace quorvel::store
