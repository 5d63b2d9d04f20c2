#pragma once
// Port grants: which people's devices may reach which ports of which
// machines, worked out from a network's port rules for one device. A
// person's device learns the machines it may reach; a machine learns the
// active people's devices that may reach it. A grant's ports are the union of
// the ports of every rule whose `from` selects the person's device and whose
// `to` selects the machine, normalised; a pair without ports is left out.
// The control server answers its port watch with them; a machine whose
// network's rules are signed works them out itself from the rules.

#include <cstdint>
#include <span>
#include <vector>

#include "proto/access.hpp"
#include "proto/member.hpp"
#include "proto/network_msg.hpp"

namespace quorvel::mesh::rules {

// Active: approved and, for a device with an age limit, not past it.
bool device_is_active(const proto::Device& device, std::uint64_t now_ms);

// The ports that `rules` open from a person's device to a machine, however
// the two stand: who may reach out at all is the caller's to ask
// (port_grants_for below, reaches_out of permissions.hpp).
proto::Ports rule_ports(std::span<const proto::PortRule> rules, const proto::Device& person,
                        const proto::Device& machine);
// The same over rules picked out of a longer list; each is still matched here.
proto::Ports rule_ports(std::span<const proto::PortRule* const> rules, const proto::Device& person,
                        const proto::Device& machine);

// In the order of `devices`; the caller itself is never among them.
std::vector<proto::PeerPorts> port_grants_for(const proto::Device& caller, std::span<const proto::PortRule> rules,
                                              std::span<const proto::Device> devices, std::uint64_t now_ms);

}  // namespace quorvel::mesh::rules
