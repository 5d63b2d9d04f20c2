#pragma once
// The hourly upkeep of the control server: old activity of the networks that
// keep it for a limited time, and connection halves and log rows older than
// 7 days or of networks that no longer keep them. The first pass runs at
// once; each later one 3600 seconds after the one before ended.

#include <chrono>

#include "base/stream.hpp"
#include "control/server/control_server.hpp"

namespace quorvel::services {

inline constexpr auto upkeep_interval = std::chrono::seconds(3600);

// One pass; every failure is logged and the pass goes on.
void prune_pass(const server::ControlServer& server);

// Passes forever; it ends when the run drops (cancels) it.
Task<void> prune_map(server::ControlServer server);

}  // namespace quorvel::services
