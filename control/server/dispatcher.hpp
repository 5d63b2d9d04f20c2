#pragma once
// The answers of every request of quorvel/control/4 that needs no stream of
// its own. A plain call: it takes the store's lock for each store step and
// never waits on the network.

#include "control/server/caller.hpp"
#include "control/server/control_server.hpp"
#include "proto/control_request.hpp"

namespace quorvel::server {

Answered handle_control_request(const ControlServer& server, const EndpointId& caller,
                                proto::ControlRequestKind request);

}  // namespace quorvel::server
