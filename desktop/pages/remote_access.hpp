#pragma once
// The Remote access card of the This computer tab and its dialogs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "proto/address.hpp"

#include "desktop/agent/this_computer_page.hpp"
#include "desktop/privnet/private_network.hpp"

namespace quorvel::desktop {

class DesktopApp;
class UiContext;

// A card's or section's title with the guide's help button for `topic`
// beside it, when the guide has that topic.
void heading_with_help(std::string_view title, std::string_view topic);
// "Networks behind it" over a machine's networks, "Networks behind this
// computer" over this computer's own, each with its help button.
enum class NetworksBehind : std::uint8_t { machine, this_computer };
void networks_behind_heading(NetworksBehind where);
// When the tab was not drawn in the frame before: looks for quorveld again
// and asks it at once; true then.
bool enter_this_computer(ThisComputerPage& page, UiContext& ui);
// Takes finished jobs and asks the agent again every ten seconds.
void poll_agent_state(ThisComputerPage& page, DesktopApp& app, UiContext& ui);
void remote_access_section(ThisComputerPage& page, DesktopApp& app, UiContext& ui);
// The sentence on this computer's private address: none before the
// network service was first asked.
std::optional<std::string> private_address_text(const PrivateNetworkState& net);
// The turn-on and turn-off confirmations and the "Offer a network" dialog.
void this_computer_dialogs(ThisComputerPage& page, DesktopApp& app, UiContext& ui);

}  // namespace quorvel::desktop
