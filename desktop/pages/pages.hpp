#pragma once
// The pages of the window's central panel that this version draws.

#include <cstdint>

#include "proto/member.hpp"

namespace quorvel::desktop {

class DesktopApp;
class UiContext;
struct PortsState;

// Opens the "Open a port" dialog for that machine, its other fields empty.
void start_port_entry(PortsState& ports, const proto::EndpointId& machine);

// Before this computer belongs to a network: the product, and the pane that
// signs in or joins.
void welcome_page(DesktopApp& app, UiContext& ui);
// The network's machines, the machines saved by their ID, and adding one.
void machines_page(DesktopApp& app, UiContext& ui);
// The port forwards of this computer and the dialog that opens one.
void ports_page(DesktopApp& app, UiContext& ui);
// The machines whose screen can be shown, or the one shown.
void screens_page(DesktopApp& app, UiContext& ui);
// A machine's serial devices attached to this computer, and attaching one.
void devices_page(DesktopApp& app, UiContext& ui);
// How this computer takes part in the network, and for admins the
// network's own settings, one tab each.
void network_page(DesktopApp& app, UiContext& ui);
// For admins: the network's audit records, who did what, where and when.
void activity_page(DesktopApp& app, UiContext& ui);
// The Network page's Map tab: who is connected to whom, directly or through a relay.
void map_tab(DesktopApp& app, UiContext& ui);
// For admins: the networks behind machines that wait for an approval.
void machine_offer_cards(DesktopApp& app, UiContext& ui);

// The step the sign-in pane shows, from the link's state and this device's.
enum class SignInStep : std::uint8_t {
  choose = 0,
  starting = 1,
  browser = 2,
  email_code = 3,
  joined = 4,
  reaching = 6,
  failed = 7,
  removed = 8,
};

}  // namespace quorvel::desktop
