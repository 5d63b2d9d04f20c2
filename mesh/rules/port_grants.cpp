#include "mesh/rules/port_grants.hpp"

#include "mesh/rules/selectors.hpp"
#include "proto/address.hpp"

namespace quorvel::mesh::rules {

bool device_is_active(const proto::Device& device, std::uint64_t now_ms) {
  if (device.status != proto::DeviceStatus::Active) return false;
  return !device.expires_ms || *device.expires_ms > now_ms;
}

namespace {

proto::Ports ports_between(std::span<const proto::PortRule> rules, const proto::Device& person,
                           const proto::Device& machine) {
  std::vector<proto::PortRange> ranges;
  for (const auto& rule : rules) {
    if (!selector_matches(rule.spec.from, person) || !selector_matches(rule.spec.to, machine)) continue;
    ranges.insert(ranges.end(), rule.spec.ports.ranges.begin(), rule.spec.ports.ranges.end());
  }
  return proto::Ports{proto::normalize_port_ranges(std::move(ranges))};
}

}  // namespace

std::vector<proto::PeerPorts> port_grants_for(const proto::Device& caller, std::span<const proto::PortRule> rules,
                                              std::span<const proto::Device> devices, std::uint64_t now_ms) {
  std::vector<proto::PeerPorts> out;
  const bool caller_is_person = caller.kind == proto::DeviceKind::Client;
  for (const auto& other : devices) {
    if (other.id == caller.id) continue;
    proto::Ports ports;
    if (caller_is_person) {
      if (other.kind != proto::DeviceKind::Agent) continue;
      ports = ports_between(rules, caller, other);
    } else {
      if (other.kind != proto::DeviceKind::Client || !device_is_active(other, now_ms)) continue;
      ports = ports_between(rules, other, caller);
    }
    if (ports.ranges.empty()) continue;
    out.push_back(proto::PeerPorts{other.id, std::move(ports)});
  }
  return out;
}

}  // namespace quorvel::mesh::rules
