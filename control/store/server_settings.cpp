/*
 * Keeps server-wide settings and each network's relay list as plain text in SQLite and turns them
 * back into values. The server-wide ones all pass through store_setting and store_set_setting,
 * which treat empty text as unset; the functions for a network's relays query the networks table
 * directly. Lists are written by joined and read by lines_of, one entry a line, while the e-mail
 * and website settings go through the JSON functions. An e-mail, website or port value that is
 * present but does not read is returned as an error, so it is not mistaken for one that was not
 * set.
 */
#include "control/store/server_settings.hpp"

#include <charconv>

#include "base/text.hpp"
#include "control/store/detail.hpp"
#include "proto/ip_addr.hpp"

namespace quorvel::store {

namespace {

// Cuts one line off the front of the view per pass. When no newline is left, nl is npos, so substr
// takes the whole rest and the loop must break: npos + 1 would wrap to 0 and remove nothing. The
// text "a\n\nb" gives "a" and "b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = trim(text.substr(0, nl));
    if (!line.empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The inverse of lines_of for trimmed, non-empty entries. An entry must not contain a newline,
// since it would be read back as two. An empty list gives empty text, which store_setting reports
// as none.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out.push_back('\n');
    out += l;
  }
  return out;
}

}  // namespace

StoreResult<std::optional<std::string>> store_setting(LockedStore& store, std::string_view key) {
  auto stmt = QV_DB_TRY(store.db().prepare("SELECT value FROM settings WHERE key = ?1"));
  stmt.bind(1, key);
  auto value = QV_STORE_TRY(detail::read_one(stmt, [](sql::Statement& s) { return s.text(0); }));
  // Lets the setters unset a value by writing empty text instead of deleting the row; callers then
  // have one absent case to handle.
  if (value && value->empty()) value.reset();
  return value;
}

StoreResult<void> store_set_setting(LockedStore& store, std::string_view key, std::string_view value) {
  QV_DB_TRY(store.db().execute(
      "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value", key,
      value));
  return {};
}

StoreResult<std::optional<EmailConfig>> store_email_config(LockedStore& store) {
  const auto text = QV_STORE_TRY(store_setting(store, "email"));
  if (!text) return std::optional<EmailConfig>();
  auto config = email_config_from_json(*text);
  if (!config) return refuse(StoreError::invalid("the email settings: " + config.error().text()));
  return std::optional<EmailConfig>(std::move(*config));
}

StoreResult<void> store_set_email_config(LockedStore& store, const std::optional<EmailConfig>& config) {
  return store_set_setting(store, "email", config ? email_config_to_json(*config) : std::string());
}

StoreResult<std::optional<Website>> store_website(LockedStore& store) {
  const auto text = QV_STORE_TRY(store_setting(store, "console"));
  if (!text) return std::optional<Website>();
  auto website = website_from_json(*text);
  if (!website) return refuse(StoreError::invalid("the website: " + website.error().text()));
  return std::optional<Website>(std::move(*website));
}

StoreResult<void> store_set_website(LockedStore& store, const std::optional<Website>& website) {
  return store_set_setting(store, "console", website ? website_to_json(*website) : std::string());
}

StoreResult<std::vector<std::string>> store_relays(LockedStore& store) {
  const auto text = QV_STORE_TRY(store_setting(store, "relays"));
  return text ? lines_of(*text) : std::vector<std::string>();
}

StoreResult<void> store_set_relays(LockedStore& store, const std::vector<std::string>& relays) {
  return store_set_setting(store, "relays", joined(relays));
}

// Each call replaces the whole saved list. No mark of the kind is stored with an entry, so
// store_control_addrs has to tell the two apart by parsing.
StoreResult<void> store_save_control_addrs(LockedStore& store, const std::vector<std::string>& relays,
                                           const std::vector<std::string>& direct) {
  std::vector<std::string> all = relays;
  all.insert(all.end(), direct.begin(), direct.end());
  return store_set_setting(store, "control_addrs", joined(all));
}

StoreResult<proto::DeviceAddrs> store_control_addrs(LockedStore& store) {
  const auto text = QV_STORE_TRY(store_setting(store, "control_addrs"));
  proto::DeviceAddrs addrs;
  if (!text) return addrs;
  // The parse result only picks the list; the line itself is moved there as text. Order within
  // each list stays as stored.
  for (auto& line : lines_of(*text))
    (proto::SocketAddr::parse(line) ? addrs.direct : addrs.relays).push_back(std::move(line));
  return addrs;
}

StoreResult<std::optional<std::uint16_t>> store_endpoint_port(LockedStore& store) {
  const auto text = QV_STORE_TRY(store_setting(store, "endpoint_port"));
  if (!text) return std::optional<std::uint16_t>{};
  unsigned port = 0;
  const auto* end = text->data() + text->size();
  const auto [at, ec] = std::from_chars(text->data(), end, port);
  // from_chars skips no leading spaces and stops at the first character that is no digit, so
  // "443x" is caught by at != end. "70000" fits in unsigned and is caught by the range check, and
  // a number too large for unsigned sets ec. Zero is refused too, so the cast below loses nothing.
  if (ec != std::errc{} || at != end || port == 0 || port > 65535)
    return refuse(StoreError::db("the stored UDP port of the control plane does not read: " + *text));
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(port));
}

StoreResult<void> store_set_endpoint_port(LockedStore& store, std::uint16_t port) {
  return store_set_setting(store, "endpoint_port", std::to_string(port));
}

// An unknown network is an error here, which keeps it apart from a known network with an empty
// relay list.
StoreResult<OwnRelays> store_network_relays(LockedStore& store, std::string_view network) {
  auto stmt = QV_DB_TRY(store.db().prepare("SELECT relays, relay_fallback FROM networks WHERE id = ?1"));
  stmt.bind(1, network);
  if (!QV_DB_TRY(stmt.step())) return refuse(StoreError::db("no network " + std::string(network)));
  return OwnRelays{lines_of(stmt.text(0)), stmt.boolean(1)};
}

// Writes the list and the fallback flag in one statement, so they change together. It is an
// UPDATE: an unknown id gets no new row.
StoreResult<void> store_set_network_relays(LockedStore& store, std::string_view network,
                                           const std::vector<std::string>& relays, bool fallback) {
  QV_DB_TRY(store.db().execute("UPDATE networks SET relays = ?2, relay_fallback = ?3 WHERE id = ?1", network,
                               joined(relays), fallback));
  return {};
}

// DISTINCT compares the stored text, so the same relays in another order count as another list:
// "a\nb" and "b\na" are both returned.
StoreResult<std::vector<std::vector<std::string>>> network_relay_lists(LockedStore& store) {
  auto stmt = QV_DB_TRY(store.db().prepare("SELECT DISTINCT relays FROM networks WHERE relays != '' ORDER BY relays"));
  std::vector<std::vector<std::string>> out;
  while (QV_DB_TRY(stmt.step())) out.push_back(lines_of(stmt.text(0)));
  return out;
}

StoreResult<std::vector<NetworkWithRelays>> store_networks_with_relays(LockedStore& store) {
  auto stmt = QV_DB_TRY(
      store.db().prepare("SELECT name, relays, relay_fallback FROM networks WHERE relays != '' ORDER BY name"));
  std::vector<NetworkWithRelays> out;
  while (QV_DB_TRY(stmt.step())) out.push_back({stmt.text(0), lines_of(stmt.text(1)), stmt.boolean(2)});
  return out;
}

// Unlike network_relay_lists this keeps duplicates: two other networks with the same relays give
// two equal lists, in order of network name.
StoreResult<std::vector<std::vector<std::string>>> store_other_network_relays(LockedStore& store,
                                                                              std::string_view network) {
  auto stmt =
      QV_DB_TRY(store.db().prepare("SELECT relays FROM networks WHERE relays != '' AND id != ?1 ORDER BY name"));
  stmt.bind(1, network);
  std::vector<std::vector<std::string>> out;
  while (QV_DB_TRY(stmt.step())) out.push_back(lines_of(stmt.text(0)));
  return out;
}

}  // namespace quorvel::store
