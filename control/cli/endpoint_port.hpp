#pragma once
// The UDP port of `run`'s endpoint. Tickets and joined devices know the
// control plane by its direct addresses, port included, and without relays
// those are all they have: so the port the endpoint first bound is kept in
// the registry (settings key endpoint_port) and bound again at every start.
// When something else holds it, the endpoint binds another port for this run
// and says so (WARN, target quorvel_control: "the control plane's UDP port
// {} is taken ..."); the kept port stays the one to try at the next start.

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "control/cli/control_endpoint.hpp"
#include "control/server/control_server.hpp"

namespace quorvel::control {

// build_endpoint (control_endpoint.hpp) on the kept port, with its errors.
Task<Result<BoundEndpoint>> bind_on_kept_port(server::ControlServer& server, boost::asio::any_io_executor executor,
                                              std::vector<std::string> protocols, std::vector<std::string> relays,
                                              crypto::SecretKey key);

}  // namespace quorvel::control
