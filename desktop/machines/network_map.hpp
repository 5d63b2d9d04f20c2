#pragma once
// What the private network's map (the network link follows it) says of one
// machine: its entry, and whether this device's programs reach it.

#include <optional>
#include <string>

#include "proto/address.hpp"
#include "proto/member.hpp"

namespace quorvel::desktop {

// The map's entry of the device: this computer's own first, then the others.
const proto::Peer* map_entry(const proto::Map& map, const proto::EndpointId& device);

// How this device's programs reach a machine over the private network.
enum class PrivateReach : std::uint8_t { reachable, no_connections, offline, not_set_up, no_rule };
PrivateReach private_reach(const proto::Device& device, const proto::Peer& entry);

}  // namespace quorvel::desktop
