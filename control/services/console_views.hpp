#pragma once
// The website console's questions about its network, answered for the
// admin device the console was opened for: the network overview, a page of
// the activity, the newest releases of the network's update channel, the
// connection map and "report now". They are what the console service
// (signin::ConsoleServer) answers the website with.

#include "control/server/caller.hpp"
#include "control/server/control_server.hpp"
#include "control/signin/console_server.hpp"
#include "control/updates/update_server.hpp"
#include "proto/console.hpp"

namespace quorvel::services {

// The overview the admin device may see: its own view of the devices and of
// the network map, with everything the store holds about the network.
server::Refusable<proto::Overview> network_overview_for(const server::ControlServer& server,
                                                        const server::Caller& admin);

Task<server::Refusable<proto::ConsoleAnswer>> console_view(const server::ControlServer& server,
                                                           const updates::UpdateServer& updates,
                                                           const server::Caller& admin, const proto::ConsoleView& view);

// The views of the console service, the releases taken from `updates`.
signin::ConsoleViews console_views(updates::UpdateServer updates);

}  // namespace quorvel::services
