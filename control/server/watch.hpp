#pragma once
// The watch stream of quorvel/control/4: the device's view of its network,
// sent again on every change, and the reports the device sends back.

#include "control/server/control_server.hpp"
#include "proto/member.hpp"

namespace quorvel::server {

Task<Result<void>> serve_watch(ControlServer server, EndpointId peer, proto::DeviceInfo info, SendStream& send,
                               RecvStream& recv);

}  // namespace quorvel::server
