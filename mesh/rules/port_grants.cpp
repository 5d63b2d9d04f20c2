/*
 * Gathers the port ranges of the matching port rules for a pair of devices, and builds one
 * device's list of peers from such pairs. Rules always run from a person's device to a machine, so
 * the list puts the caller on one side or the other according to its kind. Direct and pointer
 * lists of rules share one template.
 */
#include "mesh/rules/port_grants.hpp"

#include "mesh/rules/selectors.hpp"
#include "proto/address.hpp"

namespace quorvel::mesh::rules {

bool device_is_active(const proto::Device& device, std::uint64_t now_ms) {
  // The expiry moment itself is already too late: expires_ms 1000 is inactive at now_ms 1000,
  // active at 999.
  if (device.status != proto::DeviceStatus::Active) return false;
  return !device.expires_ms || *device.expires_ms > now_ms;
}

namespace {

const proto::PortRule& rule_of(const proto::PortRule& rule) { return rule; }
// Pointers are followed unchecked, so a picked list must not hold null.
const proto::PortRule& rule_of(const proto::PortRule* rule) { return *rule; }

template <class Rules>
proto::Ports ports_of(const Rules& rules, const proto::Device& person, const proto::Device& machine) {
  std::vector<proto::PortRange> ranges;
  for (const auto& item : rules) {
    const proto::PortRule& rule = rule_of(item);
    if (!selector_matches(rule.spec.from, person) || !selector_matches(rule.spec.to, machine)) continue;
    // Ranges are collected raw and may overlap or repeat across rules; the one normalising at the
    // end settles that.
    ranges.insert(ranges.end(), rule.spec.ports.ranges.begin(), rule.spec.ports.ranges.end());
  }
  return proto::Ports{proto::normalize_port_ranges(std::move(ranges))};
}

}  // namespace

proto::Ports rule_ports(std::span<const proto::PortRule> rules, const proto::Device& person,
                        const proto::Device& machine) {
  return ports_of(rules, person, machine);
}

proto::Ports rule_ports(std::span<const proto::PortRule* const> rules, const proto::Device& person,
                        const proto::Device& machine) {
  return ports_of(rules, person, machine);
}

std::vector<proto::PeerPorts> port_grants_for(const proto::Device& caller, std::span<const proto::PortRule> rules,
                                              std::span<const proto::Device> devices, std::uint64_t now_ms) {
  std::vector<proto::PeerPorts> out;
  const bool caller_is_person = caller.kind == proto::DeviceKind::Client;
  for (const auto& other : devices) {
    if (other.id == caller.id) continue;
    proto::Ports ports;
    // A person's device is matched as `from` against machines; any other caller is matched as `to`
    // against people's devices. Swapping the two arguments would read the rules backwards.
    if (caller_is_person) {
      if (other.kind != proto::DeviceKind::Agent) continue;
      ports = rule_ports(rules, caller, other);
    } else {
      // An inactive person's device is dropped before its rules are looked at, so a machine stops
      // listing it once it expires, with no change to the rules.
      if (other.kind != proto::DeviceKind::Client || !device_is_active(other, now_ms)) continue;
      ports = rule_ports(rules, other, caller);
    }
    if (ports.ranges.empty()) continue;
    out.push_back(proto::PeerPorts{other.id, std::move(ports)});
  }
  return out;
}

}  // namespace quorvel::mesh::rules
