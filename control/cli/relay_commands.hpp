#pragma once
// `relay set`, `relay list` and `relay clear`: the server-wide relay list
// (settings key "relays"), which the running server's endpoint takes at its
// next start, and a network's own relays with their fallback flag. Access
// keys after "#" are stored but never printed.

#include <string>
#include <vector>

#include "base/error.hpp"
#include "control/cli/command.hpp"
#include "control/cli/command_context.hpp"

namespace quorvel::control {

Result<void> run_relay_set(const CommandContext& ctx, const cmd::RelaySet& c);
Result<void> run_relay_list(const CommandContext& ctx);
Result<void> run_relay_clear(const CommandContext& ctx, const cmd::RelayClear& c);

}  // namespace quorvel::control
