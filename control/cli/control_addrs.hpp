#pragma once
// The keeper of the control plane's own addresses: a task of `run` that
// saves the endpoint's address under the settings key control_addrs
// whenever it changes (looking every 30 s), so that the one-shot commands,
// which bind no endpoint, print tickets that say where the server is.

#include <chrono>

#include "base/clock.hpp"
#include "base/stream.hpp"
#include "control/cli/control_endpoint.hpp"
#include "control/server/control_server.hpp"

namespace quorvel::control {

inline constexpr std::chrono::seconds control_addrs_period{30};

// Never ends by itself. A failed save is logged at WARN ("saving control
// plane addresses: {}") and tried again only when the address changes.
Task<void> keep_control_addrs(BoundEndpoint endpoint, server::ControlServer server, Clock& clock);

}  // namespace quorvel::control
