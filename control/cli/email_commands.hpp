#pragma once
// `email set`, `show`, `test`, `ticket` and `clear`: the control plane's one
// record of e-mail sign-in (settings key "email"). These settings belong to
// the whole control plane, so no network's audit trail notes them. The mail
// server's password is stored for the server's use and never printed.

#include <string>

#include "base/error.hpp"
#include "control/cli/command.hpp"
#include "control/cli/command_context.hpp"
#include "control/store/settings_json.hpp"

namespace quorvel::control {

// Only in test messages; never valid for signing in.
inline constexpr std::string_view example_sign_in_code = "3128 7312";

// The record `email set` stores, checked and normalised: the sender a
// mailbox, each allowed entry an address (as the address check returns it)
// or a domain in lower case, and someone allowed to sign up.
Result<store::EmailConfig> check_email_settings(store::EmailConfig config);

// The record the options describe: a mail server only when host, user,
// password and sender are all given.
store::EmailConfig email_config_from(const cmd::EmailSet& c);

Result<void> run_email_set(const CommandContext& ctx, const cmd::EmailSet& c);
Result<void> run_email_show(const CommandContext& ctx);
Result<void> run_email_test(const CommandContext& ctx, const cmd::EmailTest& c);
Result<void> run_email_ticket(const CommandContext& ctx);
Result<void> run_email_clear(const CommandContext& ctx);

}  // namespace quorvel::control
