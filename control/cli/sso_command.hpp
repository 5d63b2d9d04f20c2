#pragma once
// `sso set`, `show`, `clear` and `ticket`: a network's sign-in through an
// OpenID Connect provider. The client secret is stored for the server's use
// and never printed.

#include "base/error.hpp"
#include "control/cli/command.hpp"
#include "control/cli/command_context.hpp"

namespace quorvel::control {

Result<void> run_sso_set(const CommandContext& ctx, const cmd::SsoSet& c);
Result<void> run_sso_show(const CommandContext& ctx, const cmd::SsoShow& c);
Result<void> run_sso_clear(const CommandContext& ctx, const cmd::SsoClear& c);
Result<void> run_sso_ticket(const CommandContext& ctx, const cmd::SsoTicket& c);

}  // namespace quorvel::control
