#pragma once
// `quorvel-control run`: serves devices until SIGINT or SIGTERM.
//
// Start-up, in order: the server state over control.db; the server-wide
// relays; the endpoint bound with the eight protocol names; the services
// registered with the router in a fixed order and the router started; the
// relay door; at most 15 s of waiting for a relay; the banner
//   quorvel-control <version> serving as <endpoint id>
//   registry: <path of control.db>
//   relays: <urls> | none (use your own with `quorvel-control relay set`)
// then the pruning of the connection map and the keeper of the control
// plane's addresses. Stopping aborts those tasks, last started first, then
// shuts the router down, which closes the endpoint.

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "control/cli/command_context.hpp"

namespace quorvel::control {

Task<Result<void>> serve_control(Runtime& runtime, const CommandContext& ctx);

}  // namespace quorvel::control
