#include "control/store/devices.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/text.hpp"
#include "control/store/detail.hpp"
#include "control/store/report_cleaning.hpp"
#include "control/store/rules.hpp"
#include "control/store/signed_invites.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "proto/control_request.hpp"

namespace quorvel::store {

namespace {

constexpr std::uint16_t max_host_number = 4093;
constexpr std::size_t max_device_name_bytes = 63;

// The columns every device read takes, in this order (see read_device).
constexpr std::string_view device_columns =
    "d.id, d.name, d.kind, d.role, d.hostname, d.os, d.arch, d.version, d.tags, d.approved, d.created_ms, "
    "d.renewed_ms, d.last_seen_ms, d.host, u.email, n.id, n.name, n.max_device_age_secs";
constexpr std::string_view device_from =
    " FROM devices d JOIN networks n ON n.id = d.network LEFT JOIN users u ON u.id = d.user_id ";

// Split at the characters a stream read of words stops at (the C locale's
// white space); without a stream for every device row, which showed in
// reading a network's thousand devices.
std::vector<std::string> split_tags(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  std::vector<std::string> out;
  for (std::size_t at = text.find_first_not_of(space); at != std::string_view::npos;) {
    const std::size_t end = std::min(text.find_first_of(space, at), text.size());
    out.emplace_back(text.substr(at, end - at));
    at = text.find_first_not_of(space, end);
  }
  return out;
}

std::string join_tags(const std::vector<std::string>& tags) {
  std::string out;
  for (const auto& t : tags) {
    if (!out.empty()) out.push_back(' ');
    out += t;
  }
  return out;
}

StoredDevice read_device(const sql::Statement& s) {
  StoredDevice d;
  const auto id = s.blob(0);
  std::copy_n(id.begin(), std::min<std::size_t>(id.size(), 32), d.device.id.begin());
  d.device.name = s.text(1);
  d.device.kind = detail::kind_from_column(s.text(2));
  d.device.role = detail::role_from_column(s.text(3));
  d.device.info = proto::DeviceInfo{s.text(4), s.text(5), s.text(6), s.text(7)};
  d.version = s.opt_text(7);
  d.device.tags = split_tags(s.text(8));
  d.approved = s.boolean(9);
  d.created_ms = s.uint64(10);
  d.renewed_ms = s.opt_uint64(11);
  d.device.last_seen_ms = s.opt_uint64(12);
  if (!s.is_null(13)) d.host = static_cast<std::uint16_t>(s.int64(13));
  d.person = s.opt_text(14);
  d.device.user = d.person;
  d.network = s.text(15);
  d.network_name = s.text(16);
  d.max_device_age_secs = s.uint64(17);
  d.device.status = d.approved ? proto::DeviceStatus::Active : proto::DeviceStatus::Pending;
  if (d.device.kind == proto::DeviceKind::Client && d.max_device_age_secs > 0)
    d.device.expires_ms = d.renewed_ms.value_or(d.created_ms) + d.max_device_age_secs * 1000;
  return d;
}

StoreResult<std::optional<StoredDevice>> get_device(sql::Database& db, const proto::EndpointId& id) {
  auto stmt = QV_DB_TRY(db.prepare(fmt::format("SELECT {}{}WHERE d.id = ?1", device_columns, device_from)));
  stmt.bind(1, id);
  return detail::read_one(stmt, read_device);
}

StoreResult<StoredDevice> find_device(sql::Database& db, std::string_view network, std::string_view ref) {
  const std::string wanted(trim(ref));
  std::string lower = wanted;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto stmt = QV_DB_TRY(db.prepare(fmt::format(
      "SELECT {}{}WHERE d.network = ?1 ORDER BY d.kind = 'client', d.name", device_columns, device_from)));
  stmt.bind(1, network);
  while (QV_DB_TRY(stmt.step())) {
    StoredDevice d = read_device(stmt);
    if (d.device.name == wanted || crypto::to_hex(d.device.id) == lower) return d;
  }
  return refuse(StoreError::not_found(fmt::format("device {}", wanted)));
}

// Lower-case letters, digits and single dashes, from the host name.
std::string device_name_from(std::string_view hostname) {
  std::string out;
  for (char c : hostname) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
    if (alnum) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    else if (!out.empty() && out.back() != '-') out.push_back('-');
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? std::string("device") : out;
}

// `base` itself, else `base-N` with the lowest N from 2 on that no device of
// the network has, and that no removed device had while the network keeps
// its activity (the device that had it may have it back): otherwise the
// trail would read a new device's actions as the removed one's. The names
// are read in one look along the two name indexes: many machines with the
// same host name (copies of one image) would otherwise cost a query each
// for every one that joins after them.
StoreResult<std::string> unique_device_name(sql::Database& db, std::string_view network, std::string base,
                                            const proto::EndpointId& id, std::uint64_t now_ms) {
  if (base.size() > max_device_name_bytes) base.resize(max_device_name_bytes);
  // A removed device's name, as long as its records may be kept, for any
  // device but that one (?3: the device, ?4: now).
  constexpr std::string_view kept_name =
      "FROM removed_names r JOIN networks n ON n.id = r.network WHERE r.network = ?1 AND r.device != ?3 "
      "AND (n.keep_activity_days = 0 OR r.removed_ms + n.keep_activity_days * 86400000 > ?4) AND ";
  {
    auto stmt = QV_DB_TRY(db.prepare(fmt::format(
        "SELECT 1 FROM devices WHERE network = ?1 AND name = ?2 UNION ALL SELECT 1 {}r.name = ?2", kept_name)));
    stmt.bind(1, network).bind(2, base).bind(3, id).bind(4, now_ms);
    if (!QV_DB_TRY(stmt.step())) return base;
  }
  // Every name that starts with "base-": from "base-" up to "base." ('.'
  // follows '-'), in the bytes' order of the index.
  auto stmt = QV_DB_TRY(db.prepare(
      fmt::format("SELECT name FROM devices WHERE network = ?1 AND name >= ?2 AND name < ?5 "
                  "UNION SELECT r.name {}r.name >= ?2 AND r.name < ?5",
                  kept_name)));
  stmt.bind(1, network).bind(2, base + "-").bind(3, id).bind(4, now_ms).bind(5, base + ".");
  std::vector<std::uint64_t> taken;
  while (QV_DB_TRY(stmt.step())) {
    const std::string name = stmt.text(0);
    const std::string_view digits = std::string_view(name).substr(base.size() + 1);
    // Only the numbers this function writes: no sign, no leading zero.
    if (digits.empty() || digits.size() > 9 || digits[0] == '0') continue;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    taken.push_back(std::stoull(std::string(digits)));
  }
  std::sort(taken.begin(), taken.end());
  std::uint64_t n = 2;
  for (const auto t : taken) {
    if (t > n) break;
    if (t == n) ++n;
  }
  return fmt::format("{}-{}", base, n);
}

// The lowest host number the network has not given yet. The walk along the
// network's host index starts at its floor, below which every number is
// given (see keep_host_floors), so a join in a large network looks at
// a row or two instead of every device.
StoreResult<std::optional<std::uint16_t>> free_host(sql::Database& db, std::string_view network) {
  // Another connection's commit (a command run beside the server) may have
  // given numbers back unseen: a floor kept before it counts for nothing.
  auto version = QV_DB_TRY(db.prepare("PRAGMA data_version"));
  QV_DB_TRY(version.step());
  const std::int64_t seen = version.int64(0);
  std::int64_t next = 1;
  {
    auto kept = QV_DB_TRY(db.prepare("SELECT floor FROM temp.host_floors WHERE network = ?1 AND seen = ?2"));
    kept.bind(1, network).bind(2, seen);
    if (QV_DB_TRY(kept.step())) next = std::max<std::int64_t>(1, kept.int64(0));
  }
  {
    auto stmt = QV_DB_TRY(db.prepare(
        "SELECT host FROM devices WHERE network = ?1 AND host IS NOT NULL AND host >= ?2 ORDER BY host"));
    stmt.bind(1, network).bind(2, next);
    while (QV_DB_TRY(stmt.step())) {
      const auto host = stmt.int64(0);
      if (host > next) break;
      if (host == next) ++next;
    }
  }
  QV_DB_TRY(db.execute("INSERT OR REPLACE INTO temp.host_floors (network, floor, seen) VALUES (?1, ?2, ?3)", network,
                       next, seen));
  if (next > max_host_number) return std::optional<std::uint16_t>();
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(next));
}

StoreResult<std::optional<std::int64_t>> user_id(sql::Database& db, std::string_view network, std::string_view email) {
  auto stmt = QV_DB_TRY(db.prepare("SELECT id FROM users WHERE network = ?1 AND email = ?2"));
  stmt.bind(1, network).bind(2, email);
  return detail::read_one(stmt, [](sql::Statement& s) { return s.int64(0); });
}

StoreResult<StoredDevice> enrol(sql::Database& db, std::string_view network, const proto::EndpointId& id,
                                const proto::DeviceInfo& reported, proto::DeviceKind kind, proto::Role role,
                                const std::optional<std::string>& person, const EnrolOptions& options,
                                std::uint64_t now_ms) {
  // The four texts come from the device: they are stored, logged and shown
  // without its control characters and within their limits.
  const proto::DeviceInfo info = clean_device_info(reported);
  auto tx = QV_DB_TRY(sql::Transaction::begin(db));
  std::optional<std::int64_t> owner;
  if (person) {
    owner = QV_STORE_TRY(user_id(db, network, *person));
    if (!owner) return refuse(StoreError::not_found(fmt::format("person {}", *person)));
  }
  const auto existing = QV_STORE_TRY(get_device(db, id));
  if (existing) {
    if (existing->network != network) return refuse(StoreError::already_enrolled());
    if (existing->device.kind != kind)
      return refuse(StoreError::invalid(
          fmt::format("this device is already enrolled as {}; remove it first", existing->device.name)));
    if (existing->person != person)
      return refuse(
          StoreError::invalid("this device belongs to somebody else here; an admin has to remove it first"));
    // Renewal: the device comes back with a key, which restarts its age.
    QV_DB_TRY(db.execute(
        "UPDATE devices SET role = ?2, hostname = ?3, os = ?4, arch = ?5, version = ?6, renewed_ms = ?7 WHERE id = ?1",
        id, detail::role_column(role), info.hostname, info.os, info.arch, info.version, now_ms));
  } else {
    if (owner) {
      auto count = QV_DB_TRY(db.prepare("SELECT COUNT(*) FROM devices WHERE user_id = ?1"));
      count.bind(1, *owner);
      QV_DB_TRY(count.step());
      if (static_cast<std::size_t>(count.int64(0)) >= max_devices_per_person)
        return refuse(StoreError::invalid(
            fmt::format("a person can have at most {} devices; remove one first", max_devices_per_person)));
    }
    bool approved = true;
    if (options.approved_at_once) {
      approved = *options.approved_at_once;
    } else {
      auto stmt = QV_DB_TRY(db.prepare("SELECT approve_devices FROM networks WHERE id = ?1"));
      stmt.bind(1, network);
      if (!QV_DB_TRY(stmt.step())) return refuse(StoreError::not_found(fmt::format("network {}", network)));
      approved = !stmt.boolean(0);
    }
    const std::string name =
        QV_STORE_TRY(unique_device_name(db, network, device_name_from(info.hostname) + options.name_suffix, id, now_ms));
    const auto host = QV_STORE_TRY(free_host(db, network));
    QV_DB_TRY(db.execute(
        "INSERT INTO devices (id, network, name, kind, role, user_id, hostname, os, arch, version, approved, "
        "created_ms, host) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
        id, network, name, detail::kind_column(kind), detail::role_column(role), owner, info.hostname, info.os,
        info.arch, info.version, approved, now_ms, host ? std::optional<std::int64_t>(*host) : std::nullopt));
  }
  auto device = QV_STORE_TRY(get_device(db, id));
  QV_DB_TRY(tx.commit());
  return std::move(*device);
}

bool valid_tag(std::string_view tag) {
  if (tag.empty() || tag.size() > max_tag_chars) return false;
  return std::all_of(tag.begin(), tag.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace

namespace detail {

// The floors live in this connection's temporary tables, so they roll back
// with the transaction or savepoint that moved them; the triggers see every
// row this connection deletes, the cascades of a removed person or network
// among them.
StoreResult<void> keep_host_floors(sql::Database& db) {
  QV_DB_TRY(db.exec(
      "CREATE TEMP TABLE IF NOT EXISTS host_floors (network TEXT PRIMARY KEY, floor INTEGER NOT NULL, "
      "seen INTEGER NOT NULL);"
      "CREATE TEMP TRIGGER IF NOT EXISTS host_given_back AFTER DELETE ON devices WHEN OLD.host IS NOT NULL BEGIN "
      "UPDATE host_floors SET floor = OLD.host WHERE network = OLD.network AND floor > OLD.host; END;"
      "CREATE TEMP TRIGGER IF NOT EXISTS host_moved AFTER UPDATE OF host, network ON devices "
      "WHEN OLD.host IS NOT NULL BEGIN "
      "UPDATE host_floors SET floor = OLD.host WHERE network = OLD.network AND floor > OLD.host; END;"));
  return {};
}

}  // namespace detail

StoreResult<std::optional<StoredDevice>> store_get_device(LockedStore& store, const proto::EndpointId& id) {
  return get_device(store.db(), id);
}

StoreResult<StoredDevice> store_find_device(LockedStore& store, std::string_view network, std::string_view ref) {
  return find_device(store.db(), network, ref);
}

StoreResult<std::vector<StoredDevice>> store_list_stored_devices(LockedStore& store, std::string_view network) {
  auto stmt = QV_DB_TRY(store.db().prepare(fmt::format(
      "SELECT {}{}WHERE d.network = ?1 ORDER BY d.kind = 'client', d.name", device_columns, device_from)));
  stmt.bind(1, network);
  std::vector<StoredDevice> out;
  while (QV_DB_TRY(stmt.step())) out.push_back(read_device(stmt));
  return out;
}

StoreResult<std::vector<proto::Device>> store_list_devices(LockedStore& store, std::string_view network) {
  auto stored = QV_STORE_TRY(store_list_stored_devices(store, network));
  std::vector<proto::Device> out;
  out.reserve(stored.size());
  for (auto& d : stored) out.push_back(std::move(d.device));
  return out;
}

StoreResult<void> store_set_device_info(LockedStore& store, const proto::EndpointId& id,
                                        const proto::DeviceInfo& info) {
  QV_DB_TRY(store.db().execute("UPDATE devices SET hostname = ?2, os = ?3, arch = ?4, version = ?5 WHERE id = ?1", id,
                               info.hostname, info.os, info.arch, info.version));
  return {};
}

StoreResult<StoredDevice> store_enrol_device(LockedStore& store, std::string_view network,
                                             const proto::EndpointId& id, const proto::DeviceInfo& info,
                                             proto::DeviceKind kind, proto::Role role,
                                             const std::optional<std::string>& person, const EnrolOptions& options,
                                             std::uint64_t now_ms) {
  return enrol(store.db(), network, id, info, kind, role, person, options, now_ms);
}

StoreResult<StoredDevice> store_join(LockedStore& store, std::string_view key, const proto::EndpointId& id,
                                     const proto::DeviceInfo& info, std::uint64_t now_ms, bool as_machine) {
  // A machine never goes on as a person's device: it would answer to that
  // person's rules, and an admin's key would make it an admin.
  auto wrong_kind = [&](proto::DeviceKind kind) { return as_machine && kind != proto::DeviceKind::Agent; };
  sql::Database& db = store.db();
  auto tx = QV_DB_TRY(sql::Transaction::begin(db));
  const crypto::Hash hash = crypto::blake3(crypto::as_bytes(key));
  auto stmt = QV_DB_TRY(db.prepare(
      "SELECT network, kind, role, user_email, reusable, uses, expires_ms, created_ms FROM join_keys WHERE hash = ?1"));
  stmt.bind(1, hash);
  if (!QV_DB_TRY(stmt.step())) {
    auto invite = QV_STORE_TRY(find_signed_invite(store, hash, now_ms));
    if (!invite) return refuse(StoreError::invalid_key());
    // A single-use invitation enrols one device; that device may come back
    // with it (it lost the answer) and is renewed.
    if (!invite->reusable && QV_STORE_TRY(signed_invite_used_by_another(store, invite->network, hash, id)))
      return refuse(StoreError::invalid_key());
    if (wrong_kind(invite->kind)) return refuse(StoreError::invalid(std::string(proto::person_key_for_machine_text)));
    QV_STORE_TRY(keep_invited_person(store, *invite));
    const std::optional<std::string> person =
        invite->person ? std::optional<std::string>(invite->person->email) : std::nullopt;
    auto device = QV_STORE_TRY(enrol(db, invite->network, id, info, invite->kind, invite->role, person, {}, now_ms));
    QV_STORE_TRY(record_signed_invite_use(store, invite->network, hash, id, now_ms));
    QV_DB_TRY(tx.commit());
    return device;
  }
  const std::string network = stmt.text(0);
  const auto kind = detail::kind_from_column(stmt.text(1));
  const auto role = detail::role_from_column(stmt.text(2));
  const auto person = stmt.opt_text(3);
  const bool used_up = !stmt.boolean(4) && stmt.int64(5) > 0;
  const auto expires = stmt.opt_uint64(6);
  const auto key_made_ms = stmt.uint64(7);
  if (expires && *expires <= now_ms) return refuse(StoreError::invalid_key());
  if (used_up) {
    // The device that spent the key may have lost the answer (killed, or
    // its disk full before it saved its membership): the same device with
    // the same key gets its enrolment back as it is, and nothing changes.
    const auto existing = QV_STORE_TRY(get_device(db, id));
    if (existing && existing->network == network && existing->device.kind == kind && existing->person == person &&
        existing->renewed_ms.value_or(existing->created_ms) >= key_made_ms)
      return std::move(*existing);
    return refuse(StoreError::invalid_key());
  }
  if (wrong_kind(kind)) return refuse(StoreError::invalid(std::string(proto::person_key_for_machine_text)));
  auto device = QV_STORE_TRY(enrol(db, network, id, info, kind, role, person, {}, now_ms));
  QV_DB_TRY(db.execute("UPDATE join_keys SET uses = uses + 1 WHERE hash = ?1", hash));
  QV_DB_TRY(tx.commit());
  return device;
}

StoreResult<StoredDevice> store_enrol_for_person(LockedStore& store, std::string_view network, std::string_view email,
                                                 const proto::EndpointId& id, const proto::DeviceInfo& info,
                                                 const EnrolOptions& options, std::uint64_t now_ms) {
  sql::Database& db = store.db();
  auto stmt = QV_DB_TRY(db.prepare("SELECT role FROM users WHERE network = ?1 AND email = ?2"));
  stmt.bind(1, network).bind(2, email);
  if (!QV_DB_TRY(stmt.step())) return refuse(StoreError::not_found(fmt::format("person {}", email)));
  const auto role = detail::role_from_column(stmt.text(0));
  return enrol(db, network, id, info, proto::DeviceKind::Client, role, std::string(email), options, now_ms);
}

StoreResult<StoredDevice> store_approve_device(LockedStore& store, std::string_view network, std::string_view ref) {
  sql::Database& db = store.db();
  QV_STORE_TRY(detail::refuse_while_signed(db, network));
  auto device = QV_STORE_TRY(find_device(db, network, ref));
  if (device.approved)
    return refuse(StoreError::invalid(fmt::format("{} is not waiting for approval", device.device.name)));
  QV_DB_TRY(db.execute("UPDATE devices SET approved = 1, again_ms = NULL WHERE id = ?1", device.device.id));
  device.approved = true;
  device.device.status = proto::DeviceStatus::Active;
  return device;
}

StoreResult<StoredDevice> store_set_device_tag(LockedStore& store, std::string_view network, std::string_view ref,
                                               const std::vector<std::string>& add,
                                               const std::vector<std::string>& remove) {
  sql::Database& db = store.db();
  QV_STORE_TRY(detail::refuse_while_signed(db, network));
  auto device = QV_STORE_TRY(find_device(db, network, ref));
  for (const auto& tag : add)
    if (!valid_tag(tag))
      return refuse(StoreError::invalid(
          fmt::format("invalid tag {}: use 1-{} lower-case letters, digits or dashes", tag, max_tag_chars)));
  std::vector<std::string> tags = device.device.tags;
  for (const auto& tag : add)
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
  std::erase_if(tags, [&](const std::string& t) { return std::find(remove.begin(), remove.end(), t) != remove.end(); });
  if (tags.size() > max_device_tags)
    return refuse(StoreError::invalid(fmt::format("a device can have at most {} tags", max_device_tags)));
  QV_DB_TRY(db.execute("UPDATE devices SET tags = ?2 WHERE id = ?1", device.device.id, join_tags(tags)));
  device.device.tags = std::move(tags);
  return device;
}

StoreResult<RemovedDevice> store_remove_device(LockedStore& store, std::string_view network, std::string_view ref) {
  sql::Database& db = store.db();
  QV_STORE_TRY(detail::refuse_while_signed(db, network));
  auto tx = QV_DB_TRY(sql::Transaction::begin(db));
  RemovedDevice removed;
  removed.device = QV_STORE_TRY(find_device(db, network, ref));
  const std::string column = selector_column(proto::Selector{proto::selector::Device{removed.device.device.name}});
  auto rules = QV_STORE_TRY(detail::rules_naming(db, network, column));
  for (auto& r : rules) {
    if (r.ports) removed.port_rules.push_back(std::move(*r.ports));
    else removed.rules.push_back(std::move(r.rule));
  }
  QV_DB_TRY(db.execute("DELETE FROM rules WHERE network = ?1 AND (from_sel = ?2 OR to_sel = ?2)", network, column));
  removed.deleted_keys = static_cast<std::uint64_t>(QV_DB_TRY(
      db.execute("DELETE FROM join_keys WHERE network = ?1 AND maker_device = ?2", network, removed.device.device.id)));
  QV_DB_TRY(db.execute("DELETE FROM devices WHERE id = ?1", removed.device.device.id));
  QV_DB_TRY(tx.commit());
  return removed;
}

StoreResult<std::optional<std::uint64_t>> store_device_age_start(LockedStore& store, const proto::EndpointId& id) {
  auto stmt = QV_DB_TRY(store.db().prepare("SELECT COALESCE(renewed_ms, created_ms) FROM devices WHERE id = ?1"));
  stmt.bind(1, id);
  return detail::read_one(stmt, [](sql::Statement& s) { return s.uint64(0); });
}

StoreResult<void> store_refuse_device(LockedStore& store, const proto::EndpointId& id) {
  QV_DB_TRY(store.db().execute("DELETE FROM devices WHERE id = ?1 AND approved = 0", id));
  QV_DB_TRY(store.db().execute("UPDATE devices SET again_ms = NULL WHERE id = ?1", id));
  return {};
}

}  // namespace quorvel::store
