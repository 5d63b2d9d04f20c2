#pragma once
// The UDP port of `run`'s endpoint. Tickets and joined devices know the
// control plane by its direct addresses, port included, and without relays
// those are all they have: so the port is kept in the registry (settings key
// endpoint_port) and bound again at every start. It is chosen when a command
// first opens the registry, with this computer's addresses on it saved as
// the control plane's, so that tickets printed before the first `run` name
// where `run` will serve; a registry that never had one (an older one that
// never served) keeps the port its first `run` binds.
// When something else holds it, the endpoint binds another port for this run
// and says so (WARN, target quorvel_control: "the control plane's UDP port
// {} is taken ..."); the kept port stays the one to try at the next start.

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "control/cli/control_endpoint.hpp"
#include "control/server/control_server.hpp"
#include "control/store/store.hpp"

namespace quorvel::control {

// A port for a registry that keeps none yet: one that no UDP socket holds on
// any address now, kept with this computer's direct addresses on it as the
// control plane's addresses when none are saved. Nothing changes in a
// registry that keeps a port.
Result<void> keep_first_endpoint_port(store::LockedStore& store);

// build_endpoint (control_endpoint.hpp) on the kept port, with its errors.
Task<Result<BoundEndpoint>> bind_on_kept_port(server::ControlServer& server, boost::asio::any_io_executor executor,
                                              std::vector<std::string> protocols, std::vector<std::string> relays,
                                              crypto::SecretKey key);

}  // namespace quorvel::control
