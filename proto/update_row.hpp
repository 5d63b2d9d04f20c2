#pragma once
// What the update pages make of the devices of a network.

#include <span>

#include "proto/member.hpp"

namespace quorvel::proto {

// The desktop application that runs on the same Windows computer as the
// machine's daemon `machine`: an online Client device of that host name,
// unless two Windows daemons share the host name. Nothing for other machines.
const Device* same_computer_app(const Device& machine, std::span<const Device> devices);

}  // namespace quorvel::proto
