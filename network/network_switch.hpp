#pragma once
// Turning the private network on and off, the user's switch, and
// withdrawing the exit. Each takes the state with the service lock held.

#include "base/error.hpp"
#include "base/stream.hpp"
#include "network/service_state.hpp"

namespace quorvel::network {

// Brings the running network in line with the state: on with a membership
// while enabled, off otherwise. A failure is logged and kept in last_error.
Task<void> turn_network_on(ServiceState& state);
// Stops the running network, if any.
Task<void> turn_network_off(ServiceState& state);
// Records the user's choice in the `off` marker and applies it; only the
// marker's write can fail.
Task<Result<void>> set_network_on(ServiceState& state, bool on);
// Leaves the network: the kill switch off, a waiting task stopped, the
// network off, the last error cleared, then the membership forgotten;
// only forgetting it can fail.
Task<Result<void>> leave_and_forget(ServiceState& state);
// Makes the exit choice off and sees that quorvel-net drops the exit routes
// and the kill switch; logs its own failures.
Task<void> turn_kill_switch_off(ServiceState& state);

}  // namespace quorvel::network
