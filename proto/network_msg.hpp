#pragma once
// The network protocol, "quorvel/network/1": port rules of a network, the
// ports each peer may reach on the watching machine, and the private
// network's map. One question a stream, or one watch request followed by a
// stream of answers:
//
//   device -> control   NetworkRequest   0 Watch | 1 ListPortRules | 2 AddPortRule(PortRuleSpec)
//                                        | 3 RemovePortRule{id} | 4 WatchMap{reachable}
//   control -> device   PortRulesAnswer  (to 1-3)   0 PortRules([PortRule]) | 1 PortRuleAdded(PortRule)
//                                                   | 2 PortRuleRemoved(PortRule) | 3 Refused(ControlError)
//                       PortsWatchAnswer (on Watch)    0 Allowed([PeerPorts]) | 1 Refused(ControlError)
//                       MapAnswer        (on WatchMap) 0 Map(Map) | 1 Refused(ControlError)
//
// Every watch answer is the whole state, not a change. Ports read from the
// wire are normalised (proto/address.hpp).

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "proto/access.hpp"
#include "proto/address.hpp"
#include "proto/body.hpp"
#include "proto/control_answer.hpp"
#include "proto/member.hpp"
#include "proto/record.hpp"

namespace quorvel::proto {

// Lets people's devices (`from`) reach ports of machines (`to`).
struct PortRuleSpec {
  Selector from;
  Selector to;
  Ports ports;
  QV_RECORD(PortRuleSpec, from, to, ports)
};

struct PortRule {
  std::uint64_t id = 0;  // given by the control server when it stored the rule
  PortRuleSpec spec;
  QV_RECORD(PortRule, id, spec)
};

inline constexpr std::size_t max_port_rule_ranges = 64;

// A rule for ports names 1 to 64 ranges and selects machines (any, by name or
// by tag); roles and people select people's devices. Errors are for people.
Result<void> check_port_rule(const PortRuleSpec& rule);

namespace network_request {
struct Watch {
  QV_RECORD(Watch)
};
struct ListPortRules {
  QV_RECORD(ListPortRules)
};
struct AddPortRule {
  PortRuleSpec spec;
  QV_TUPLE(AddPortRule, spec)
};
struct RemovePortRule {
  std::uint64_t id = 0;
  QV_RECORD(RemovePortRule, id)
};
// `reachable`: programs on other devices can reach the watching device over
// the private network.
struct WatchMap {
  bool reachable = false;
  QV_RECORD(WatchMap, reachable)
};
}  // namespace network_request

using NetworkRequest =
    std::variant<network_request::Watch, network_request::ListPortRules, network_request::AddPortRule,
                 network_request::RemovePortRule, network_request::WatchMap>;

namespace port_rules_answer {
struct PortRules {
  std::vector<PortRule> rules;
  QV_TUPLE(PortRules, rules)
};
struct PortRuleAdded {
  PortRule rule;
  QV_TUPLE(PortRuleAdded, rule)
};
struct PortRuleRemoved {
  PortRule rule;
  QV_TUPLE(PortRuleRemoved, rule)
};
struct Refused {
  ControlError error;
  QV_TUPLE(Refused, error)
};
}  // namespace port_rules_answer

using PortRulesAnswer = std::variant<port_rules_answer::PortRules, port_rules_answer::PortRuleAdded,
                                     port_rules_answer::PortRuleRemoved, port_rules_answer::Refused>;

// The ports of the watching device that `peer` may reach.
struct PeerPorts {
  EndpointId peer{};
  Ports ports;
  QV_RECORD(PeerPorts, peer, ports)
};

namespace ports_watch_answer {
struct Allowed {
  std::vector<PeerPorts> peers;
  QV_TUPLE(Allowed, peers)
};
struct Refused {
  ControlError error;
  QV_TUPLE(Refused, error)
};
}  // namespace ports_watch_answer

using PortsWatchAnswer = std::variant<ports_watch_answer::Allowed, ports_watch_answer::Refused>;

namespace map_answer {
struct Map {
  proto::Map map;
  QV_TUPLE(Map, map)
};
struct Refused {
  ControlError error;
  QV_TUPLE(Refused, error)
};
}  // namespace map_answer

using MapAnswer = std::variant<map_answer::Map, map_answer::Refused>;

std::vector<std::uint8_t> encode_network_request(const NetworkRequest& request);

Decoded<PortRulesAnswer> decode_port_rules_answer(std::span<const std::uint8_t> body);
Decoded<PortsWatchAnswer> decode_ports_watch_answer(std::span<const std::uint8_t> body);
Decoded<MapAnswer> decode_map_answer(std::span<const std::uint8_t> body);
Decoded<PortRule> decode_port_rule(std::span<const std::uint8_t> body);

}  // namespace quorvel::proto
