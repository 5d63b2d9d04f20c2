#pragma once
// The watch stream of quorvel/control/4: the device's view of its network,
// sent again on every change, and the reports the device sends back.

#include <memory>
#include <string>

#include "control/server/control_server.hpp"
#include "proto/member.hpp"

namespace quorvel::server {

// The watch of `peer` on `conn` (twin_keys.hpp: none when another computer
// runs the same key).
Task<Result<void>> serve_watch(ControlServer server, EndpointId peer, std::weak_ptr<p2p::Connection> conn,
                               proto::DeviceInfo info, SendStream& send, RecvStream& recv);

// Once the change broadcast closed (the server stops): until every watch
// ended, at most `limit`. A watch told of a change as the broadcast closed
// sends the new state first (the relays that a command changed beside the
// server, where the devices find it after its restart).
Task<void> until_watches_end(ControlServer server, Duration limit);

class ReportQueue;
struct WatchInterest;
// The cycles of one watch after its start: build, send when changed, wait.
Task<Result<void>> run_watch_cycles(ControlServer server, EndpointId peer, std::string network, SendStream& send,
                                    Stream& registration, Broadcast<NetworkChange>::Receiver& changes,
                                    WatchInterest& interest, ReportQueue& queue,
                                    const std::shared_ptr<Notifier>& wake);

}  // namespace quorvel::server
