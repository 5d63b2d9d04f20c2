/*
 * Reads and changes the networks table and the rules a new network starts with, through statements
 * on the LockedStore's database. A network is created in one transaction: its name is checked, a
 * random id and address ranges are drawn, the row is inserted, and then its rules and DNS settings
 * are written against that id. Later calls find the row by id; store_network_id turns a name into
 * one. DNS changes and store_update_settings first pass a check that refuses them while the
 * network is signed, whereas the map size and update channel are written without it. The
 * single-setting readers build on store_settings_row.
 */
#include "control/store/networks.hpp"

#include <fmt/format.h>

#include "base/clean_text.hpp"
#include "control/store/detail.hpp"
#include "control/store/dns_json.hpp"
#include "control/store/update_channel.hpp"
#include "crypto/encoding.hpp"
#include "crypto/random.hpp"
#include "proto/address.hpp"

namespace quorvel::store {

namespace {

constexpr std::size_t max_network_name_chars = 64;
constexpr std::size_t max_label_bytes = 63;
constexpr std::size_t id_start_chars = 4;
constexpr std::uint8_t all_permissions = 0x7F;

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "é" is 0xC3 0xA9, of which
// only 0xC3 counts, giving 1. The encoding is not validated, and a combining mark counts as a
// character of its own.
std::size_t utf8_chars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Block i of 198.18.0.0/15 for i in 1..30 (its first and last /20 are kept
// free), and a unique-local /48 with five random bytes.
Result<NetworkRanges> pick_ranges() {
  const auto r = QV_TRY(crypto::random_array<6>());
  // A byte of 0 gives block 1, 29 gives block 30 and 255 gives 16. The block is not compared with
  // those of stored networks, so two networks may share an IPv4 range and a range does not
  // identify a network.
  const unsigned block = 1 + r[0] % 30;
  const std::uint32_t base = (198u << 24) | (18u << 16) | (block << 12);
  NetworkRanges ranges;
  ranges.v4 = {static_cast<std::uint8_t>(base >> 24), static_cast<std::uint8_t>(base >> 16),
               static_cast<std::uint8_t>(base >> 8), static_cast<std::uint8_t>(base)};
  ranges.v6[0] = 0xFD;
  // r[0] is already spent on the IPv4 block, so r[1] to r[5] fill the five bytes after 0xFD. The
  // other ten bytes stay zero from the member's initializer.
  for (int i = 1; i < 6; ++i) ranges.v6[i] = r[i];
  return ranges;
}

StoreResult<void> insert_rule(sql::Database& db, std::string_view network, std::string_view from,
                              std::string_view to) {
  QV_DB_TRY(db.execute("INSERT INTO rules (network, from_sel, to_sel, allow, ports) VALUES (?1, ?2, ?3, ?4, '')",
                       network, from, to, static_cast<std::int64_t>(all_permissions)));
  return {};
}

// The settings and the revision change in one statement, so neither is stored without the other.
// There is no check for signed rules here; a caller changing an existing network has to make it
// first.
StoreResult<void> write_dns(sql::Database& db, std::string_view network, const proto::dns::DnsSettings& settings) {
  const auto changed = QV_DB_TRY(
      db.execute("UPDATE networks SET dns = ?2, dns_revision = dns_revision + 1 WHERE id = ?1", network,
                 dns_settings_to_json(settings)));
  // An UPDATE that matches no row is not an SQL error, so the row count is what reveals an unknown
  // id.
  if (changed == 0) return refuse(StoreError::not_found(fmt::format("network {}", network)));
  return {};
}

}  // namespace

StoreResult<std::string> store_network_id(LockedStore& store, std::string_view name) {
  auto stmt = QV_DB_TRY(store.db().prepare("SELECT id FROM networks WHERE name = ?1"));
  stmt.bind(1, name);
  if (!QV_DB_TRY(stmt.step())) return refuse(StoreError::not_found(fmt::format("network {}", name)));
  return stmt.text(0);
}

// An unknown id gives an empty optional here, while the lookup by name above treats an unknown
// name as an error.
StoreResult<std::optional<std::string>> store_network_name(LockedStore& store, std::string_view network) {
  auto stmt = QV_DB_TRY(store.db().prepare("SELECT name FROM networks WHERE id = ?1"));
  stmt.bind(1, network);
  return detail::read_one(stmt, [](sql::Statement& s) { return s.text(0); });
}

StoreResult<std::string> store_create_network(LockedStore& store, std::string_view name, InitialPolicy policy,
                                              const std::optional<std::string>& domain, std::uint64_t now_ms) {
  // The limit is on characters, not bytes: 64 times "é" is 128 bytes and passes. An empty name
  // counts 0 and is refused.
  const std::size_t chars = utf8_chars(name);
  if (chars < 1 || chars > max_network_name_chars)
    return refuse(StoreError::invalid("network name must be 1-64 characters"));
  // Names are shown on terminals and pages of every member.
  if (has_controls(name))
    return refuse(StoreError::invalid("a network name cannot hold control characters or text direction marks"));
  sql::Database& db = store.db();
  // The name lookup and the inserts share this transaction, so the name cannot be taken between
  // them. A return before the commit below leaves nothing committed.
  auto tx = QV_DB_TRY(sql::Transaction::begin(db));
  {
    auto stmt = QV_DB_TRY(db.prepare("SELECT 1 FROM networks WHERE name = ?1"));
    stmt.bind(1, name);
    if (QV_DB_TRY(stmt.step()))
      return refuse(StoreError::invalid(fmt::format("a network named {} already exists", name)));
  }
  const auto id_bytes = crypto::random_array<32>();
  // A failed random draw carries another error type than this function returns, so it is wrapped
  // by hand as a database error; the same goes for pick_ranges below.
  if (!id_bytes) return refuse(StoreError::db(id_bytes.error()));
  const std::string id = crypto::to_hex(*id_bytes);
  const auto picked = pick_ranges();
  if (!picked) return refuse(StoreError::db(picked.error()));
  const NetworkRanges& ranges = *picked;
  QV_DB_TRY(db.execute(
      "INSERT INTO networks (id, name, policy, created_ms, update_channel, range_v4, range_v6, map_size) "
      "VALUES (?1, ?2, ?3, ?4, 'stable', ?5, ?6, ?7)",
      id, name, static_cast<std::int64_t>(policy), now_ms, ranges.v4, ranges.v6,
      static_cast<std::int64_t>(default_map_size)));
  // The rules carry the new id, so they follow the network's row. DenyAll is stored as no rule at
  // all.
  switch (policy) {
    case InitialPolicy::AdminOnly: QV_STORE_TRY(insert_rule(db, id, "role:admin", "*")); break;
    case InitialPolicy::AllowAll: QV_STORE_TRY(insert_rule(db, id, "*", "*")); break;
    case InitialPolicy::DenyAll: break;
  }
  // write_dns only updates, so the row has to exist by now. It also raises the revision, which
  // puts a network created with a domain one revision ahead of one created without.
  if (domain) {
    proto::dns::DnsSettings settings;
    settings.domain = *domain;
    QV_STORE_TRY(write_dns(db, id, settings));
  }
  QV_DB_TRY(tx.commit());
  return id;
}

// Joins a label made from the name with the lower-cased first four characters of the id,
// shortening the name part and never the id part, so that long names with the same beginning still
// differ by their ids.
std::string store_unique_label(std::string_view name, std::string_view network) {
  std::string start;
  for (char c : network.substr(0, std::min(network.size(), id_start_chars)))
    start.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (start.empty()) start = "0000";
  std::string label = proto::label_from_name(name);
  // One byte is for the joining hyphen. With a four-character start the room is 63 - 1 - 4 = 58,
  // and 58 + 1 + 4 comes back to exactly 63.
  const std::size_t room = max_label_bytes - 1 - start.size();
  // A cut can end right after a hyphen, so trailing ones are dropped after it: "team-" becomes
  // "team", and the result does not hold a double hyphen at the join.
  if (label.size() > room) label.resize(room);
  while (!label.empty() && label.back() == '-') label.pop_back();
  // Reached when the name yields nothing usable; seven characters fit the room even with the
  // longest start.
  if (label.empty()) label = "network";
  return label + "-" + start;
}

StoreResult<bool> store_has_signed_rules(LockedStore& store, std::string_view network) {
  auto stmt = QV_DB_TRY(store.db().prepare("SELECT 1 FROM trust WHERE network = ?1"));
  stmt.bind(1, network);
  return QV_DB_TRY(stmt.step());
}

// The refusal is recognised by equality with an error rebuilt from the shared text, so code that
// raises it must use that same constant and add no words of its own.
bool refused_for_signed_rules(const StoreError& error) {
  return error == StoreError::invalid(std::string(detail::signed_rules_refusal));
}

StoreResult<proto::dns::DnsState> store_dns(LockedStore& store, std::string_view network) {
  auto stmt = QV_DB_TRY(store.db().prepare("SELECT dns, dns_revision FROM networks WHERE id = ?1"));
  stmt.bind(1, network);
  if (!QV_DB_TRY(stmt.step())) return refuse(StoreError::db(fmt::format("no network {}", network)));
  proto::dns::DnsState state;
  state.revision = stmt.uint64(1);
  // A null column means no settings are stored: the state keeps its defaults but still carries the
  // revision. Text that is present but unreadable is an error, so damage is not mistaken for a
  // network without DNS settings.
  if (!stmt.is_null(0)) {
    auto settings = dns_settings_from_json(stmt.text(0));
    if (!settings)
      return refuse(StoreError::invalid("the stored DNS settings are damaged: " + settings.error().text()));
    state.settings = std::move(*settings);
  }
  return state;
}

StoreResult<void> store_set_dns(LockedStore& store, std::string_view network,
                                const proto::dns::DnsSettings& settings) {
  QV_STORE_TRY(detail::refuse_while_signed(store.db(), network));
  return write_dns(store.db(), network, settings);
}

StoreResult<NetworkRanges> store_network_ranges(LockedStore& store, std::string_view network) {
  auto stmt = QV_DB_TRY(store.db().prepare("SELECT range_v4, range_v6 FROM networks WHERE id = ?1"));
  stmt.bind(1, network);
  if (!QV_DB_TRY(stmt.step())) return refuse(StoreError::db(fmt::format("no network {}", network)));
  const auto v4 = stmt.blob(0);
  const auto v6 = stmt.blob(1);
  // The sizes must be checked before the copies, which write into fixed arrays of 4 and 16 bytes
  // and would run past them with a longer blob.
  if (v4.size() != 4 || v6.size() != 16) return refuse(StoreError::db("the network's address ranges are damaged"));
  NetworkRanges ranges;
  std::copy(v4.begin(), v4.end(), ranges.v4.begin());
  std::copy(v6.begin(), v6.end(), ranges.v6.begin());
  return ranges;
}

StoreResult<proto::NetworkSettings> store_settings_row(LockedStore& store, std::string_view network) {
  auto stmt = QV_DB_TRY(store.db().prepare(
      "SELECT approve_devices, max_device_age_secs, keep_activity_days, reports, reports_log, map_size, "
      "update_channel FROM networks WHERE id = ?1"));
  stmt.bind(1, network);
  if (!QV_DB_TRY(stmt.step())) return refuse(StoreError::not_found(fmt::format("network {}", network)));
  // The column numbers below follow the order of the SELECT list, so a column added in the middle
  // shifts the ones after it.
  proto::NetworkSettings s;
  s.approve_devices = stmt.boolean(0);
  s.max_device_age_secs = stmt.uint64(1);
  s.keep_activity_days = static_cast<std::uint32_t>(stmt.uint64(2));
  s.reports.on = stmt.boolean(3);
  s.reports.log = stmt.boolean(4);
  s.map_size = static_cast<std::uint32_t>(stmt.uint64(5));
  s.update_channel = parse_update_channel(stmt.text(6)).value_or(proto::UpdateChannel::Dev);
  return s;
}

// An absent field reaches COALESCE as null and keeps the column. A given zero is a value, not an
// absence: max_device_age_secs = 0 is stored, and store_next_expiry then finds no limit.
StoreResult<proto::NetworkSettings> store_update_settings(LockedStore& store, std::string_view network,
                                                          const SettingsChange& change) {
  QV_STORE_TRY(detail::refuse_while_signed(store.db(), network));
  // COALESCE keeps the stored value where nothing is given.
  QV_DB_TRY(store.db().execute(
      "UPDATE networks SET approve_devices = COALESCE(?2, approve_devices), "
      "max_device_age_secs = COALESCE(?3, max_device_age_secs), reports = COALESCE(?4, reports), "
      "reports_log = COALESCE(?5, reports_log) WHERE id = ?1",
      network, change.approve_devices, change.max_device_age_secs, change.reports, change.reports_log));
  // Reading the row back gives the caller the merged settings, and it is also what refuses an
  // unknown network, for which the UPDATE simply changes nothing.
  return store_settings_row(store, network);
}

StoreResult<std::uint32_t> store_set_map_size(LockedStore& store, std::string_view network, std::uint32_t size) {
  auto tx = QV_DB_TRY(sql::Transaction::begin(store.db()));
  // Read inside the transaction, so the size given back is the one this call replaces. An unknown
  // network is refused here, before the write. The new size is stored as given; its limits are the
  // caller's to keep.
  const auto before = QV_STORE_TRY(store_settings_row(store, network)).map_size;
  QV_DB_TRY(store.db().execute("UPDATE networks SET map_size = ?2 WHERE id = ?1", network, size));
  QV_DB_TRY(tx.commit());
  return before;
}

StoreResult<proto::UpdateChannel> store_update_channel(LockedStore& store, std::string_view network) {
  return QV_STORE_TRY(store_settings_row(store, network)).update_channel;
}

StoreResult<void> store_set_update_channel(LockedStore& store, std::string_view network,
                                           proto::UpdateChannel channel) {
  QV_DB_TRY(store.db().execute("UPDATE networks SET update_channel = ?2 WHERE id = ?1", network,
                               channel == proto::UpdateChannel::Stable ? "stable" : "dev"));
  return {};
}

// A renewal replaces the creation time as the start of a device's age. Renewed at 1,000,000 ms
// with a limit of 60 s, a device expires at 1,060,000; asked at exactly that moment, it no longer
// counts, since only later moments do. Seconds are multiplied by 1000 to match the millisecond
// columns.
StoreResult<std::optional<std::uint64_t>> store_next_expiry(LockedStore& store, std::string_view network,
                                                            std::uint64_t now_ms) {
  auto stmt = QV_DB_TRY(store.db().prepare(
      "SELECT MIN(COALESCE(d.renewed_ms, d.created_ms) + n.max_device_age_secs * 1000) FROM devices d "
      "JOIN networks n ON n.id = d.network WHERE n.id = ?1 AND n.max_device_age_secs > 0 AND d.kind = 'client' "
      "AND COALESCE(d.renewed_ms, d.created_ms) + n.max_device_age_secs * 1000 > ?2"));
  stmt.bind(1, network).bind(2, now_ms);
  // MIN without GROUP BY gives one row even when no device matches, so the step's answer needs no
  // check; the value is then null and becomes an empty optional.
  QV_DB_TRY(stmt.step());
  return stmt.opt_uint64(0);
}

StoreResult<std::vector<std::string>> store_network_ids(LockedStore& store) {
  auto stmt = QV_DB_TRY(store.db().prepare("SELECT id FROM networks ORDER BY id"));
  std::vector<std::string> out;
  while (QV_DB_TRY(stmt.step())) out.push_back(stmt.text(0));
  return out;
}

StoreResult<std::vector<std::string>> store_networks_keeping_activity(LockedStore& store) {
  auto stmt = QV_DB_TRY(store.db().prepare("SELECT id FROM networks WHERE keep_activity_days > 0 ORDER BY id"));
  std::vector<std::string> out;
  while (QV_DB_TRY(stmt.step())) out.push_back(stmt.text(0));
  return out;
}

StoreResult<Holdings> store_holdings(LockedStore& store) {
  // Both counts come from one statement, so they describe the same state of the database.
  auto stmt = QV_DB_TRY(store.db().prepare("SELECT (SELECT COUNT(*) FROM networks), (SELECT COUNT(*) FROM devices)"));
  if (!QV_DB_TRY(stmt.step())) return Holdings{};
  return Holdings{stmt.uint64(0), stmt.uint64(1)};
}

}  // namespace quorvel::store
