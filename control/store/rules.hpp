#pragma once
// Access rules and port rules of a network that has no signed rules. Both
// live in the `rules` table: a port rule has `allow` 0 and its ports in
// `ports`, an access rule an empty `ports`.
//
// Selectors are kept in their written form: "*", a device name, "tag:x",
// "role:admin" or "role:member", "user:email".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/store/store.hpp"
#include "proto/access.hpp"
#include "proto/network_msg.hpp"

namespace quorvel::store {

std::string selector_column(const proto::Selector& selector);
proto::Selector selector_from_column(std::string_view text);

StoreResult<std::vector<proto::Rule>> store_rules(LockedStore& store, std::string_view network);
// Refused while signed; "a rule must allow something", "roles apply to
// client devices; select machines by name, tag or *", the machine refusal,
// NotFound "device {}" for a selector that names a device the network lacks.
StoreResult<proto::Rule> store_add_rule(LockedStore& store, std::string_view network, const proto::RuleSpec& spec);
// Refused while signed; NotFound "rule {}".
StoreResult<proto::Rule> store_remove_rule(LockedStore& store, std::string_view network, std::uint64_t id);

StoreResult<std::vector<proto::PortRule>> store_port_rules(LockedStore& store, std::string_view network);
// Refused while signed; the shared port-rule check's refusal; a `from`
// that names a machine.
StoreResult<proto::PortRule> store_add_port_rule(LockedStore& store, std::string_view network,
                                                 const proto::PortRuleSpec& spec);
// Refused while signed; NotFound "rule {}".
StoreResult<proto::PortRule> store_remove_port_rule(LockedStore& store, std::string_view network, std::uint64_t id);

namespace detail {
struct StoredRule {
  proto::Rule rule;
  // Set for a port rule.
  std::optional<proto::PortRule> ports;
};
// The rules of the network whose either side is the given selector column.
StoreResult<std::vector<StoredRule>> rules_naming(sql::Database& db, std::string_view network, std::string_view column);
}  // namespace detail

}  // namespace quorvel::store
