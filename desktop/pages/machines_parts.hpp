#pragma once
// The parts of the Machines page that live in files of their own: the
// cards of the devices that wait for a yes, a machine's details dialog, its
// logs viewer and the machine action buttons of its rows.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/machines/run_as_badge.hpp"
#include "proto/member.hpp"

namespace quorvel::desktop {

class DesktopApp;
class UiContext;
struct RunAsPageState;

// A card of the machine list as tall as what `body` draws in it.
void list_card(float width, const std::function<void()>& body);

// Warnings over the machine list: the network's signed rules cannot be
// checked, its recovery code was used lately, or only this computer can
// change the network.
void rules_trouble_notice(DesktopApp& app);
// For an admin whose computer is not among the machines yet.
void add_this_computer_card(DesktopApp& app);

// One card per device that waits for this person's yes.
void waiting_device_cards(DesktopApp& app, UiContext& ui);

// Opens (or replaces) the details of that machine; asks it whether it stays
// awake when that may be asked.
void open_machine_details(DesktopApp& app, UiContext& ui, const proto::Device& machine);
void machine_details_dialog(DesktopApp& app, UiContext& ui);
// In a machine's details, for admins: the networks behind it and its exit,
// each with the decisions that its state allows. True when the Access page
// was asked for, with a new rule for one of the networks.
bool machine_offer_sections(DesktopApp& app, UiContext& ui, const proto::Device& machine);

// The status rows of the accounts that commands run as on the machine; none
// before the accounts are loaded, and for a machine other than a Windows one
// whose report names no account.
std::optional<std::vector<mesh::rules::RunAsStatusRow>> machine_run_as_rows(const RunAsPageState& page,
                                                                            const DesktopApp& app,
                                                                            const proto::Device& machine);
// In a machine's details: its rows, the buttons that open a terminal as one
// of its accounts, and for admins the account of the whole machine. The
// account a terminal should be opened as when one of them was clicked.
std::optional<std::string> run_as_choice_form(RunAsPageState& page, DesktopApp& app, UiContext& ui,
                                              const proto::Device& machine);
// The badge of the machine's row that says which account runs commands
// there, with one line per status row on hover; none when nothing needs saying.
std::optional<RunAsBadge> run_as_account_status(const RunAsPageState& page, const DesktopApp& app,
                                                const proto::Device& machine);

// Opens (or replaces) the logs viewer on that machine's logs and reads them.
void open_machine_logs(DesktopApp& app, UiContext& ui, const proto::Device& machine);
// Opens (or replaces) the logs viewer on this app's own logs.
void open_app_logs(DesktopApp& app, UiContext& ui);
void machine_logs_dialog(DesktopApp& app, UiContext& ui);

// The action buttons of a machine; `compact`: icons only. True when "Logs"
// was clicked.
bool machine_action_buttons(DesktopApp& app, const proto::Device& machine, bool compact);

}  // namespace quorvel::desktop
