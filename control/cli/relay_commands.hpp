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

inline constexpr std::size_t max_own_relays = 4;
inline constexpr std::size_t max_relay_text_bytes = 256;

// The addresses joined by ", ", without their access keys.
std::string relay_list_text(const std::vector<std::string>& relays);

// A network's own relays: at most 4, each at most 256 bytes and a relay URL,
// none of the control plane's own, none that another network uses with a
// different access key. Gives the first violation's text.
Result<void> check_network_relays(store::LockedStore& store, const std::string& network,
                                  const std::vector<std::string>& relays);

Result<void> run_relay_set(const CommandContext& ctx, const cmd::RelaySet& c);
Result<void> run_relay_list(const CommandContext& ctx);
Result<void> run_relay_clear(const CommandContext& ctx, const cmd::RelayClear& c);

}  // namespace quorvel::control
