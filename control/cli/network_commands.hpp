#pragma once
// The one-shot commands about one network: `network create`, `network
// domain`, `key create` and `approve`. Each opens the store, makes its change
// together with the control plane's note of it in the network's audit trail,
// and prints the result.

#include "base/error.hpp"
#include "control/cli/command.hpp"
#include "control/cli/command_context.hpp"

namespace quorvel::control {

// The private network's top-level name.
inline constexpr std::string_view private_tld = "quorvel";

Result<void> run_network_create(const CommandContext& ctx, const cmd::NetworkCreate& c);
Result<void> run_network_domain(const CommandContext& ctx, const cmd::NetworkDomain& c);
Result<void> run_key_create(const CommandContext& ctx, const cmd::KeyCreate& c);
Result<void> run_approve(const CommandContext& ctx, const cmd::Approve& c);

}  // namespace quorvel::control
