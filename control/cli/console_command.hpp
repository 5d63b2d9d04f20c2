#pragma once
// `console set`, `show` and `clear`: the one website on which admins may
// open a console of their network (settings key "console"), named by its
// address and the endpoint id of the program that serves it.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "control/cli/command.hpp"
#include "control/cli/command_context.hpp"
#include "control/store/settings_json.hpp"

namespace quorvel::control {

// The stored record: the checked address and the key as 64 hex digits.
Result<store::Website> website_setting(std::string_view address, const proto::EndpointId& key);

Result<void> run_console_set(const CommandContext& ctx, const cmd::ConsoleSet& c);
Result<void> run_console_show(const CommandContext& ctx);
Result<void> run_console_clear(const CommandContext& ctx);

}  // namespace quorvel::control
