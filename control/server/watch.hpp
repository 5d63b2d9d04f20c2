#pragma once
// The watch stream of quorvel/control/4: the device's view of its network,
// sent again on every change, and the reports the device sends back.

#include <chrono>
#include <memory>
#include <string>

#include "control/server/control_server.hpp"
#include "proto/member.hpp"

namespace quorvel::server {

// The watch of `peer` on `conn` (twin_keys.hpp: none when another computer
// runs the same key).
Task<Result<void>> serve_watch(ControlServer server, EndpointId peer, std::weak_ptr<p2p::Connection> conn,
                               proto::DeviceInfo info, SendStream& send, RecvStream& recv);

// How long the watches may take to send their last state before a
// stopping server's endpoint closes.
inline constexpr auto watch_farewell = std::chrono::seconds(2);

// As the server stops: the relays that a command set beside it since its
// door last looked are announced, the change broadcast closes (watches wait
// on it, not on their connections, and end at once), and this waits until
// every watch ended, at most `limit`. A watch told of a change as the
// broadcast closed sends the new state first: the relays where the devices
// find the server after its restart.
Task<void> end_watches(ControlServer server, Duration limit = watch_farewell);

class ReportQueue;
struct WatchInterest;
// The cycles of one watch after its start: build, send when changed, wait.
Task<Result<void>> run_watch_cycles(ControlServer server, EndpointId peer, std::string network, SendStream& send,
                                    Stream& registration, Broadcast<NetworkChange>::Receiver& changes,
                                    WatchInterest& interest, ReportQueue& queue,
                                    const std::shared_ptr<Notifier>& wake);

}  // namespace quorvel::server
