#pragma once
// The accounts for commands on the network's Windows machines, for admins,
// below the Machines list: the accounts with their state, the uses, the
// forms that add them, and the password form that an account's row and a
// machine's details open.

#include <string_view>

#include "desktop/machines/run_as_state.hpp"

namespace quorvel::desktop {

class DesktopApp;
class UiContext;

// Nothing for a person who is no admin, or before the data is loaded.
void run_as_accounts_section(RunAsPageState& page, DesktopApp& app, UiContext& ui);
void run_as_accounts_editor(RunAsPageState& page, DesktopApp& app, UiContext& ui, const RunAsData& data);
// The password field with "Give" or "Change" and "Cancel", for `account`.
void run_as_password_form(RunAsPageState& page, DesktopApp& app, UiContext& ui, std::string_view account);

}  // namespace quorvel::desktop
