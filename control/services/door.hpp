#pragma once
// The relay door: for every relay through which devices may reach the
// control server (those the networks name for themselves, and the control
// server's own) other than the one its endpoint is in at, an extra endpoint
// with the control server's key (so the same endpoint id) homed on that
// relay, serving the same protocols, so that devices reach the control
// server by its id whichever of them they know it by. The control server's
// endpoint keeps one relay of its list, the first that let it in: a relay of
// that list that did not (it was down, or refused the key) is still a way in
// for the devices whose tickets name it.
//
// The keeper passes at start, on every change announcement (whatever the
// network), whenever the control server's endpoint moves to another relay,
// when a command beside the server changed the relays of a network (looked
// at every few seconds and announced, control/server/relay_news.hpp), and at
// least every 60 seconds: it closes the doors no network needs any
// more and the one on the relay the endpoint moved to (5 seconds after saying
// so; a closing door takes no relay connection anew meanwhile) and opens the
// missing ones, retrying a door that would not open on the next pass. Until
// the endpoint was in at a relay the first time, the server's own relays get
// no door: it is trying them. When the change broadcast closes it shuts
// every door down and ends.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/stream.hpp"
#include "control/server/control_server.hpp"
#include "base/error.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/router.hpp"

namespace quorvel::services {

inline constexpr auto door_pass_interval = std::chrono::seconds(60);
inline constexpr auto door_close_delay = std::chrono::seconds(5);

// Builds and binds a door's endpoint: the control server's endpoint
// settings (its secret key, so the same endpoint id, and its protocol names)
// with a relay list of just `relay` (relay mode "custom", the access key
// after "#" included). Its error is logged and the door tried again later.
using OpenDoor = std::function<Result<std::shared_ptr<p2p::Endpoint>>(const std::string& relay)>;

// Starts serving the control server's protocols on a door's endpoint (the
// run's router of the eight protocols, with the control and update services'
// state); the door keeps the router and shuts it down to close the door.
using ServeDoor = std::function<std::shared_ptr<p2p::Router>(std::shared_ptr<p2p::Endpoint>)>;

Task<void> run_door(OpenDoor open, server::ControlServer server, ServeDoor serve);

}  // namespace quorvel::services
