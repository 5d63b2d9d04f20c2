/*
 * Makes, lists, removes and checks the keys with which devices join a network.
 * store_create_join_key returns the key's text once and stores only its hash, so
 * store_join_key_live hashes the text it is shown and looks for that. Lists and removals name a
 * key by the start of its hash. Expired keys are filtered out by each query here, since their rows
 * are deleted only when the next key is made in the same network.
 */
#include "control/store/join_keys.hpp"

#include <fmt/format.h>

#include "control/store/detail.hpp"
#include "control/store/signed_invites.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "crypto/random.hpp"

namespace quorvel::store {

namespace {

// Two digits stand for one byte, so an id covers the first 8 bytes of the hash.
constexpr std::size_t key_id_hex_digits = 16;
constexpr std::string_view key_prefix = "qvk-";

// read_key takes these columns by position, so a change of order here must be made there as well.
constexpr std::string_view key_columns =
    "hash, kind, role, reusable, user_email, created_by, created_ms, expires_ms, uses";

proto::JoinKeyInfo read_key(const sql::Statement& s) {
  proto::JoinKeyInfo k;
  k.id = crypto::to_hex(s.blob(0)).substr(0, key_id_hex_digits);
  k.kind = detail::kind_from_column(s.text(1));
  k.role = detail::role_from_column(s.text(2));
  k.reusable = s.boolean(3);
  k.user = s.opt_text(4);
  k.created_by = s.opt_text(5);
  k.created_ms = s.uint64(6);
  k.expires_ms = s.opt_uint64(7);
  k.uses = static_cast<std::uint32_t>(s.int64(8));
  return k;
}

// A person takes precedence over a device. For a device its current name is returned, and with
// neither the result is empty.
StoreResult<std::optional<std::string>> maker_text(sql::Database& db, const KeyMaker& maker) {
  if (maker.person) return maker.person;
  if (!maker.device) return std::optional<std::string>();
  auto stmt = QV_DB_TRY(db.prepare("SELECT name FROM devices WHERE id = ?1"));
  stmt.bind(1, *maker.device);
  return detail::read_one(stmt, [](sql::Statement& s) { return s.text(0); });
}

}  // namespace

StoreResult<void> store_admin_key_limits(bool reusable, std::uint64_t lifetime_secs) {
  if (reusable) return refuse(StoreError::invalid("keys that make admins cannot be reusable"));
  // For keys 0 means no expiry, which an admin key may not have, so it is refused here. 604800
  // seconds still pass and 604801 do not.
  if (lifetime_secs < 1 || lifetime_secs > max_admin_key_secs)
    return refuse(StoreError::invalid("invites and keys that make admins last at most 7 days"));
  return {};
}

StoreResult<MadeJoinKey> store_create_join_key(LockedStore& store, std::string_view network, const JoinKeySpec& spec,
                                               const KeyMaker& maker, std::uint64_t now_ms) {
  sql::Database& db = store.db();
  QV_STORE_TRY(detail::refuse_while_signed(db, network));
  if (spec.kind == proto::DeviceKind::Agent && spec.person)
    return refuse(StoreError::invalid("machines do not belong to people; leave out the person"));
  if (spec.lifetime_secs > max_key_lifetime_secs)
    return refuse(
        StoreError::invalid(fmt::format("a key lasts at most {} days; 0 never expires", max_key_lifetime_days)));
  if (spec.role == proto::Role::Admin) QV_STORE_TRY(store_admin_key_limits(spec.reusable, spec.lifetime_secs));
  auto tx = QV_DB_TRY(sql::Transaction::begin(db));
  // The address is compared exactly as given, within this network only.
  if (spec.person) {
    auto stmt = QV_DB_TRY(db.prepare("SELECT 1 FROM users WHERE network = ?1 AND email = ?2"));
    stmt.bind(1, network).bind(2, *spec.person);
    if (!QV_DB_TRY(stmt.step()))
      return refuse(StoreError::not_found(fmt::format("person {} (add them on the People page)", *spec.person)));
  }
  // The sweep covers this network only. A key whose end is exactly now counts as expired, just as
  // in the queries below, which ask for an end later than now.
  QV_DB_TRY(db.execute(
      "DELETE FROM join_keys WHERE network = ?1 AND ((expires_ms IS NOT NULL AND expires_ms <= ?2) OR "
      "(reusable = 0 AND uses > 0))",
      network, now_ms));
  // The 24 random bytes become the 48 hex digits of the key.
  std::array<std::uint8_t, 24> secret{};
  if (auto drawn = crypto::random_bytes(secret); !drawn) return refuse(StoreError::db(drawn.error()));
  MadeJoinKey made;
  made.key = std::string(key_prefix) + crypto::to_hex(secret);
  crypto::wipe(secret);
  // The hash covers the whole text, prefix included. store_join_key_live must hash the same text,
  // so a key typed in upper case would not match.
  const crypto::Hash hash = crypto::blake3(crypto::as_bytes(made.key));
  // A lifetime of 3600 seconds adds 3600000 ms. The limit checked above keeps the product from
  // wrapping. With 0 the end stays empty and is stored as NULL, which the queries read as never.
  if (spec.lifetime_secs > 0) made.expires_ms = now_ms + spec.lifetime_secs * 1000;
  const auto created_by = QV_STORE_TRY(maker_text(db, maker));
  QV_DB_TRY(db.execute(
      "INSERT INTO join_keys (hash, network, kind, role, reusable, user_email, created_by, maker_device, created_ms, "
      "expires_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      hash, network, detail::kind_column(spec.kind), detail::role_column(spec.role), spec.reusable, spec.person,
      created_by, maker.device, now_ms, made.expires_ms));
  QV_DB_TRY(tx.commit());
  // The id must be cut from the hash just as read_key does it, or the one shown now would not be
  // found in the list later.
  made.info.id = crypto::to_hex(hash).substr(0, key_id_hex_digits);
  made.info.kind = spec.kind;
  made.info.role = spec.role;
  made.info.reusable = spec.reusable;
  made.info.user = spec.person;
  made.info.created_by = created_by;
  made.info.created_ms = now_ms;
  made.info.expires_ms = made.expires_ms;
  return made;
}

StoreResult<std::vector<proto::JoinKeyInfo>> store_list_join_keys(LockedStore& store, std::string_view network,
                                                                  std::uint64_t now_ms) {
  // Use is not looked at here, so a spent single-use key is still listed until it expires or the
  // next key made in the network sweeps it out.
  auto stmt =
      QV_DB_TRY(store.db().prepare(fmt::format("SELECT {} FROM join_keys WHERE network = ?1 AND (expires_ms IS NULL OR "
                                               "expires_ms > ?2) ORDER BY created_ms, hash",
                                               key_columns)));
  stmt.bind(1, network).bind(2, now_ms);
  std::vector<proto::JoinKeyInfo> out;
  while (QV_DB_TRY(stmt.step())) out.push_back(read_key(stmt));
  return out;
}

StoreResult<proto::JoinKeyInfo> store_remove_join_key(LockedStore& store, std::string_view network,
                                                      std::string_view id, std::uint64_t now_ms) {
  QV_STORE_TRY(detail::refuse_while_signed(store.db(), network));
  std::string wanted(id);
  // Ids are made in lower case, so one typed in capitals is found too. The cast matters because
  // tolower is undefined for negative values of char.
  for (char& c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Searching the live list means that an expired key is reported as not found even while its row
  // remains.
  for (auto& key : QV_STORE_TRY(store_list_join_keys(store, network, now_ms))) {
    if (key.id != wanted) continue;
    // The id is hex digits of our own making, compared above, so the prefix
    // match below cannot be steered by input.
    auto hash = QV_DB_TRY(crypto::from_hex(key.id));
    // substr counts bytes in a blob, so the 16 digits of the id compare as 8 bytes.
    QV_DB_TRY(store.db().execute(
        "DELETE FROM join_keys WHERE network = ?1 AND substr(hash, 1, ?3) = ?2", network, hash,
        static_cast<std::int64_t>(hash.size())));
    return key;
  }
  return refuse(StoreError::not_found(fmt::format("join key {}", id)));
}

// This only looks: it does not count a use, and it does not ask which network the key belongs to.
StoreResult<bool> store_join_key_live(LockedStore& store, std::string_view key, std::uint64_t now_ms) {
  const crypto::Hash hash = crypto::blake3(crypto::as_bytes(key));
  auto stmt =
      QV_DB_TRY(store.db().prepare("SELECT 1 FROM join_keys WHERE hash = ?1 AND (reusable = 1 OR uses = 0) AND "
                                   "(expires_ms IS NULL OR expires_ms > ?2)"));
  stmt.bind(1, hash).bind(2, now_ms);
  if (QV_DB_TRY(stmt.step())) return true;
  // A hash with no live join key may still be that of a signed invite.
  return QV_STORE_TRY(find_signed_invite(store, hash, now_ms)).has_value();
}

}  // namespace quorvel::store
