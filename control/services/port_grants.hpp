#pragma once
// Port grants: which people's devices may reach which ports of which
// machines, worked out from a network's port rules for one watching device.
// A person's device learns the machines it may reach; a machine learns the
// active people's devices that may reach it. A grant's ports are the union of
// the ports of every rule whose `from` selects the person's device and whose
// `to` selects the machine, normalised; a pair without ports is left out.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "proto/access.hpp"
#include "proto/member.hpp"
#include "proto/network_msg.hpp"

namespace quorvel::services {

// Active: approved and, for a device with an age limit, not past it.
bool device_is_active(const proto::Device& device, std::uint64_t now_ms);

// In the order of `devices`; the caller itself is never among them.
std::vector<proto::PeerPorts> port_grants_for(const proto::Device& caller, std::span<const proto::PortRule> rules,
                                              std::span<const proto::Device> devices, std::uint64_t now_ms);

// "tag:web -> *: ports 443,8000-8100", the form of audit sentences.
std::string port_rule_text(const proto::PortRuleSpec& spec);
// "PortRule { id: 4, spec: PortRuleSpec { from: Tag(\"web\"), ... } }", the
// form of the `rule` field of log lines.
std::string port_rule_debug(const proto::PortRule& rule);

}  // namespace quorvel::services
