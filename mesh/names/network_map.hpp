#pragma once
// The network map a device derives from its newest verified rules: on a
// network with signed rules the control plane's map is not taken on its
// word. Only the `service` marks of its peers and this device's own entry
// (until the rules admit the device) come from the control plane.
//
// A peer enters the map when this device may do something with it: an
// admin's client sees every admitted device; a member's active client the
// machines an access rule lets it use; either side of a rule for ports; and
// the machines and clients that exchange routed traffic with it (subnets,
// exits).

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "mesh/rules/checked_rules.hpp"
#include "proto/address.hpp"
#include "proto/member.hpp"

namespace quorvel::mesh::names {

proto::Map port_rules_from_rules(const rules::CheckedRules& rules, const proto::Map& given,
                                 const proto::EndpointId& own, std::uint64_t now_ms);

// What a device may route through the network's machines.
struct SubnetRoute {
  proto::Subnet subnet;
  // The machines that offer it, the one tried first first.
  std::vector<proto::EndpointId> machines;
  bool operator==(const SubnetRoute&) const = default;
};
struct DeviceRoutes {
  std::vector<SubnetRoute> subnets;
  // The exits it may leave through, in the rules' order.
  std::vector<proto::EndpointId> exits;
  // Whether it uses subnets while its person has not chosen.
  bool subnets_by_default = false;
  bool operator==(const DeviceRoutes&) const = default;
};

// A client's routes from its newest verified rules: each approved subnet
// (narrowed to the rule's network where that is smaller) that a subnet rule
// lets it reach, and each approved exit an exit rule links it to; nothing
// when the rules do not list it as an active client. A listed client uses
// subnets by default: an admin's rule already chose them for it.
DeviceRoutes routes_for_device(const rules::CheckedRules& rules, const proto::EndpointId& own, std::uint64_t now_ms);

// What the rules route for one client through one machine: the networks
// behind it that a subnet rule lets the client reach (each narrowed to the
// rule's network where that is smaller, with the ports of the rules for
// it), and whether an exit rule lets the client's internet traffic leave
// through it. Nothing unless the client is an active person's device and
// the machine a machine; networks that meet `own` (the network's own
// ranges, when known) are never routed.
struct RoutesThrough {
  std::vector<std::pair<proto::Subnet, proto::Ports>> behind;
  bool exit = false;
  bool empty() const { return behind.empty() && !exit; }
};
RoutesThrough routes_through(const rules::Subnets& subnets, const rules::Exits& exits,
                             const std::optional<proto::Ranges>& own, const proto::Device& client,
                             const proto::Device& machine);

// The network's IPv4 /20 with the 12-bit host number in its low bits.
proto::Ipv4Addr private_ipv4(const proto::Ranges& ranges, std::uint16_t host);

// Two networks of one family, the one with the shorter prefix containing the other's address.
bool subnets_overlap(const proto::Subnet& a, const proto::Subnet& b);

}  // namespace quorvel::mesh::names
