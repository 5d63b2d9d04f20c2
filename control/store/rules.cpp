/*
 * Stores access rules and port rules as rows of one table and turns those rows back into typed
 * values. The listings, the removals and `rules_naming` share one path: a query for the same five
 * columns, then `read_rules`, then `read_rule`, which picks the kind by whether `ports` is empty.
 * The add functions go the other way through `selector_column`. The four functions that change
 * rules ask `refuse_while_signed` first, and the id in an added rule is the row id that the
 * matching remove function takes.
 */
#include "control/store/rules.hpp"

#include <fmt/format.h>

#include "control/store/detail.hpp"
#include "proto/address.hpp"

namespace quorvel::store {

namespace {

// Columns are read by position, so a query feeding this must select id, from_sel, to_sel, allow,
// ports in that order. Only one half of the result is filled: for a port rule `out.rule` stays at
// its defaults, so a caller that may get both kinds must look at `ports` first.
detail::StoredRule read_rule(const sql::Statement& s) {
  detail::StoredRule out;
  const std::uint64_t id = s.uint64(0);
  proto::Selector from = selector_from_column(s.text(1));
  proto::Selector to = selector_from_column(s.text(2));
  const std::string ports = s.text(4);
  if (!ports.empty()) {
    proto::PortRule p;
    p.id = id;
    p.spec.from = std::move(from);
    p.spec.to = std::move(to);
    if (auto parsed = proto::parse_port_ranges(ports)) p.spec.ports = std::move(*parsed);
    out.ports = std::move(p);
  } else {
    out.rule.id = id;
    out.rule.spec.from = std::move(from);
    out.rule.spec.to = std::move(to);
    out.rule.spec.allow.bits = static_cast<std::uint8_t>(s.int64(3));
  }
  return out;
}

StoreResult<std::vector<detail::StoredRule>> read_rules(sql::Statement& stmt) {
  std::vector<detail::StoredRule> out;
  while (QV_DB_TRY(stmt.step())) out.push_back(read_rule(stmt));
  return out;
}

// The kind of the device a selector names, when it names one.
StoreResult<std::optional<proto::DeviceKind>> named_device_kind(sql::Database& db, std::string_view network,
                                                                const proto::Selector& selector) {
  // Selectors other than a device name give an empty optional, which is unequal to any
  // `DeviceKind`, so callers can test `== Agent` without checking for a value. A named device that
  // the network lacks is an error, not an empty result.
  const auto* device = std::get_if<proto::selector::Device>(&selector);
  if (!device) return std::optional<proto::DeviceKind>();
  auto stmt = QV_DB_TRY(db.prepare("SELECT kind FROM devices WHERE network = ?1 AND name = ?2"));
  stmt.bind(1, network).bind(2, device->name);
  if (!QV_DB_TRY(stmt.step())) return refuse(StoreError::not_found(fmt::format("device {}", device->name)));
  return std::optional<proto::DeviceKind>(detail::kind_from_column(stmt.text(0)));
}

std::string allowed_words(proto::Permissions allow) {
  std::string out;
  for (const auto& [bit, name] : proto::permission_names) {
    if (!allow.has(bit)) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

std::string selector_column(const proto::Selector& selector) {
  // The numbers are positions in the `Selector` variant: reordering its alternatives would change
  // what is written, and one added at the end would land in `default` and fail in `std::get<4>`.
  switch (selector.index()) {
    case 0: return "*";
    case 1: return std::get<1>(selector).name;
    case 2: return "tag:" + std::get<2>(selector).tag;
    case 3: return std::get<3>(selector).role == proto::Role::Admin ? "role:admin" : "role:member";
    default: return "user:" + std::get<4>(selector).email;
  }
}

// Inverse of `selector_column`. The fixed forms and prefixes are tried first, and whatever remains
// is taken as a device name: `tag:web` gives the tag `web`, while plain `web` gives the device
// `web`.
proto::Selector selector_from_column(std::string_view text) {
  if (text == "*") return proto::selector::Any{};
  if (text.starts_with("tag:")) return proto::selector::Tag{std::string(text.substr(4))};
  if (text == "role:admin") return proto::selector::Role{proto::Role::Admin};
  if (text == "role:member") return proto::selector::Role{proto::Role::Member};
  if (text.starts_with("user:")) return proto::selector::User{std::string(text.substr(5))};
  return proto::selector::Device{std::string(text)};
}

namespace detail {

StoreResult<std::vector<StoredRule>> rules_naming(sql::Database& db, std::string_view network,
                                                  std::string_view column) {
  // Compares the written form as a whole, so a search for a device's name finds neither rules for
  // `*` nor those for a tag the device has.
  auto stmt = QV_DB_TRY(db.prepare(
      "SELECT id, from_sel, to_sel, allow, ports FROM rules WHERE network = ?1 AND (from_sel = ?2 OR to_sel = ?2) "
      "ORDER BY id"));
  stmt.bind(1, network).bind(2, column);
  return read_rules(stmt);
}

}  // namespace detail

StoreResult<std::vector<proto::Rule>> store_rules(LockedStore& store, std::string_view network) {
  auto stmt = QV_DB_TRY(store.db().prepare(
      "SELECT id, from_sel, to_sel, allow, ports FROM rules WHERE network = ?1 AND ports = '' ORDER BY id"));
  stmt.bind(1, network);
  std::vector<proto::Rule> out;
  for (auto& r : QV_STORE_TRY(read_rules(stmt))) out.push_back(std::move(r.rule));
  return out;
}

StoreResult<proto::Rule> store_add_rule(LockedStore& store, std::string_view network, const proto::RuleSpec& spec) {
  sql::Database& db = store.db();
  QV_STORE_TRY(detail::refuse_while_signed(db, network));
  // Bits outside `Permissions::all` do not count, so a value with nothing but unknown bits is
  // refused like zero.
  if ((spec.allow.bits & proto::Permissions::all) == 0)
    return refuse(StoreError::invalid("a rule must allow something"));
  if (std::holds_alternative<proto::selector::Role>(spec.to))
    return refuse(StoreError::invalid("roles apply to client devices; select machines by name, tag or *"));
  const auto from_kind = QV_STORE_TRY(named_device_kind(db, network, spec.from));
  if (from_kind == proto::DeviceKind::Agent)
    return refuse(StoreError::invalid(fmt::format(
        "machines get ports only: {} is a machine, and a rule from it cannot allow {}; to let it reach ports of "
        "another machine, add a rule between machines, which needs signed rules",
        std::get<proto::selector::Device>(spec.from).name, allowed_words(spec.allow))));
  // Called for its not-found refusal alone; the kind is dropped, since a rule may lead to a device
  // of either kind.
  QV_STORE_TRY(named_device_kind(db, network, spec.to));
  QV_DB_TRY(db.execute("INSERT INTO rules (network, from_sel, to_sel, allow, ports) VALUES (?1, ?2, ?3, ?4, '')",
                       network, selector_column(spec.from), selector_column(spec.to),
                       static_cast<std::int64_t>(spec.allow.bits)));
  // The row id belongs to the latest insert on this connection, so no other insert may come
  // between the two lines.
  return proto::Rule{static_cast<std::uint64_t>(db.last_insert_rowid()), spec};
}

StoreResult<proto::Rule> store_remove_rule(LockedStore& store, std::string_view network, std::uint64_t id) {
  sql::Database& db = store.db();
  QV_STORE_TRY(detail::refuse_while_signed(db, network));
  // The row is read before it is deleted because the caller gets the removed rule back. The `ports
  // = ''` filter makes the id of a port rule a not-found here.
  auto stmt = QV_DB_TRY(db.prepare(
      "SELECT id, from_sel, to_sel, allow, ports FROM rules WHERE network = ?1 AND id = ?2 AND ports = ''"));
  stmt.bind(1, network).bind(2, id);
  auto rules = QV_STORE_TRY(read_rules(stmt));
  if (rules.empty()) return refuse(StoreError::not_found(fmt::format("rule {}", id)));
  // The id alone is enough: the query above has tied it to this network, and ids are unique across
  // the table.
  QV_DB_TRY(db.execute("DELETE FROM rules WHERE id = ?1", id));
  return std::move(rules.front().rule);
}

StoreResult<std::vector<proto::PortRule>> store_port_rules(LockedStore& store, std::string_view network) {
  auto stmt = QV_DB_TRY(store.db().prepare(
      "SELECT id, from_sel, to_sel, allow, ports FROM rules WHERE network = ?1 AND ports != '' ORDER BY id"));
  stmt.bind(1, network);
  std::vector<proto::PortRule> out;
  // The filter `ports != ''` means that `read_rule` has set `ports`, so the dereference finds a
  // value.
  for (auto& r : QV_STORE_TRY(read_rules(stmt))) out.push_back(std::move(*r.ports));
  return out;
}

StoreResult<proto::PortRule> store_add_port_rule(LockedStore& store, std::string_view network,
                                                 const proto::PortRuleSpec& spec) {
  sql::Database& db = store.db();
  QV_STORE_TRY(detail::refuse_while_signed(db, network));
  if (auto checked = proto::check_port_rule(spec); !checked) return refuse(StoreError::invalid(checked.error().text()));
  const auto from_kind = QV_STORE_TRY(named_device_kind(db, network, spec.from));
  if (from_kind == proto::DeviceKind::Agent)
    return refuse(StoreError::invalid(fmt::format(
        "rules between machines need signed rules: {} is a machine, and rules for ports are for client devices; "
        "turn on signed rules, and then add a rule between machines",
        std::get<proto::selector::Device>(spec.from).name)));
  // What marks the row as a port rule when it is read back is the non-empty text in `ports`, not
  // the 0 in `allow`.
  QV_DB_TRY(db.execute("INSERT INTO rules (network, from_sel, to_sel, allow, ports) VALUES (?1, ?2, ?3, 0, ?4)",
                       network, selector_column(spec.from), selector_column(spec.to), proto::format_ports(spec.ports)));
  return proto::PortRule{static_cast<std::uint64_t>(db.last_insert_rowid()), spec};
}

StoreResult<proto::PortRule> store_remove_port_rule(LockedStore& store, std::string_view network, std::uint64_t id) {
  sql::Database& db = store.db();
  QV_STORE_TRY(detail::refuse_while_signed(db, network));
  auto stmt = QV_DB_TRY(db.prepare(
      "SELECT id, from_sel, to_sel, allow, ports FROM rules WHERE network = ?1 AND id = ?2 AND ports != ''"));
  stmt.bind(1, network).bind(2, id);
  auto rules = QV_STORE_TRY(read_rules(stmt));
  if (rules.empty()) return refuse(StoreError::not_found(fmt::format("rule {}", id)));
  QV_DB_TRY(db.execute("DELETE FROM rules WHERE id = ?1", id));
  return std::move(*rules.front().ports);
}

}  // namespace quorvel::store
