#pragma once
// The machines of a device list that can be reached, in the list's order:
// agents only, none still waiting for approval (nothing answers for it
// yet), and none whose id is no valid ed25519 key (it names no endpoint),
// each left out without a word.

#include <span>
#include <vector>

#include "proto/member.hpp"

namespace quorvel::mesh::rules {

// One device of them: what every view that names the network's machines
// asks, so that a machine the signed rules removed (the control plane still
// lists it, as waiting) leaves all of them at once.
bool is_machine_endpoint(const proto::Device& device);
std::vector<proto::Device> machine_endpoints(std::span<const proto::Device> devices);

}  // namespace quorvel::mesh::rules
