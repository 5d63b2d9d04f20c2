#pragma once
// The machines of a device list that can be reached: a record whose id is no
// valid ed25519 key names no endpoint, so it is left out without a word.

#include <span>
#include <vector>

#include "proto/member.hpp"

namespace quorvel::mesh::rules {

std::vector<proto::Device> machine_endpoints(std::span<const proto::Device> devices);

}  // namespace quorvel::mesh::rules
