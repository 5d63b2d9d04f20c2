#pragma once
// Devices as the signed rules show them. On a network with signed rules the
// control plane reports who is online and where, but the rules say who a
// device is and what it may do; every device list is laid over the newest
// verified version before it is shown or acted upon.

#include <cstdint>
#include <span>
#include <vector>

#include "mesh/rules/checked_rules.hpp"
#include "proto/member.hpp"

namespace quorvel::mesh {

// Every device the version describes at that time: the document's members,
// then the devices its claims admit (a later record of an id counts). People
// are named "#n" as the document stores them.
std::vector<proto::Device> devices_from_rules(const rules::CheckedRules& rules, std::uint64_t now_ms);

// The control plane's list laid over the rules: the live fields (online,
// last seen, info, addresses) from the control plane, who the device is from
// the rules; a device the rules do not know is a pending member without tags
// or access. When this device is active in the rules, the devices only the
// rules know are added. Sorted machines first, then by name.
std::vector<proto::Device> devices_through_rules(std::span<const proto::Device> listed,
                                                 const rules::CheckedRules& rules, const proto::EndpointId& self,
                                                 std::uint64_t now_ms);

}  // namespace quorvel::mesh
