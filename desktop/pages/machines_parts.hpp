#pragma once
// The parts of the Machines page that live in files of their own: the
// cards of the devices that wait for a yes, a machine's details dialog, its
// logs viewer and the machine action buttons of its rows.

#include <functional>
#include <optional>
#include <string_view>

#include "proto/member.hpp"

namespace quorvel::desktop {

class DesktopApp;
class UiContext;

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

// Opens (or replaces) the logs viewer on that machine's logs and reads them.
void open_machine_logs(DesktopApp& app, UiContext& ui, const proto::Device& machine);
// Opens (or replaces) the logs viewer on this app's own logs.
void open_app_logs(DesktopApp& app, UiContext& ui);
void machine_logs_dialog(DesktopApp& app, UiContext& ui);

// The action buttons of a machine; `compact`: icons only. True when "Logs"
// was clicked.
bool machine_action_buttons(DesktopApp& app, const proto::Device& machine, bool compact);

}  // namespace quorvel::desktop
