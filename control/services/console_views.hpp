#pragma once
// What the website console shows and checks that belongs to the network
// services: the connection map and "report now" views, the activity page,
// and the check that a wished access rule does not start at a machine.
// They plug into the console service as its hooks.

#include <optional>
#include <string>

#include "control/server/caller.hpp"
#include "control/server/control_server.hpp"
#include "control/signin/console_server.hpp"
#include "mesh/rules/document.hpp"
#include "proto/console.hpp"

namespace quorvel::services {

// ConnectionMap, ReportNow and Activity; the other views are answered
// Internal "this view is not available".
server::Refusable<proto::ConsoleAnswer> console_view(const server::ControlServer& server, const server::Caller& admin,
                                                     const proto::ConsoleView& view);

// Nothing, or why a wished AddRule whose `from` names a machine of the
// signed rules is refused; other changes pass.
std::optional<std::string> check_rule_from_machine(const mesh::rules::Document& rules,
                                                   const proto::WishChange& change);

// The console service's hooks for the views and checks above.
signin::ConsoleHooks console_hooks();

}  // namespace quorvel::services
