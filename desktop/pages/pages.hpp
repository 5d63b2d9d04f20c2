#pragma once
// The pages of the window's central panel that this version draws.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "proto/member.hpp"

namespace quorvel::desktop {

class DesktopApp;
class UiContext;
struct PortsState;
struct TerminalsPage;

// Opens the "Open a port" dialog for that machine, its other fields empty.
void start_port_entry(PortsState& ports, const proto::EndpointId& machine);

// Before this computer belongs to a network: the product, and the pane that
// signs in or joins.
void welcome_page(DesktopApp& app, UiContext& ui);
// The network's machines, the machines saved by their ID, and adding one.
void machines_page(DesktopApp& app, UiContext& ui);
// The remote shells, in tabs, and the machine picker that opens one.
void terminals_page(DesktopApp& app, UiContext& ui);
// Before a frame is drawn: sends what was typed to the focused pane's shell
// when the last frame left the keyboard with it and the frame's input is
// plain typing (no shortcut, no pointer), so that a key's echo does not
// wait for the frame. The frame then leaves those keys alone.
void type_ahead(DesktopApp& app, UiContext& ui);
// Before a frame: the output since into the pictures of the active tab's
// panes (WindowApp::paint_ahead).
bool paint_terminals_ahead(DesktopApp& app, UiContext& ui);
// The text size from terminals.toml (13.5 when missing, unreadable or out of range).
void load_terminals_page(TerminalsPage& page, const std::filesystem::path& state_dir);
// How many shells are still alive (starting, running or reconnecting), and
// on which machines (into `machines`, each once, sorted).
std::size_t open_shells_summary(const TerminalsPage& page, std::vector<std::string>& machines);
// The port forwards of this computer and the dialog that opens one.
void ports_page(DesktopApp& app, UiContext& ui);
// The machines whose screen can be shown, or the one shown.
void screens_page(DesktopApp& app, UiContext& ui);
// A machine's folders: browsing, transfers both ways, changes.
void files_page(DesktopApp& app, UiContext& ui);
// A machine's serial devices attached to this computer, and attaching one.
void devices_page(DesktopApp& app, UiContext& ui);
// Every machine's and app's version, the update channel, and "update now".
void updates_page(DesktopApp& app, UiContext& ui);
// Who may use the network, on which computers, and in which role.
void people_page(DesktopApp& app, UiContext& ui);
// The access rules, adding and removing them, and who reaches what.
void access_page(DesktopApp& app, UiContext& ui);
// How this computer takes part in the network, and for admins the
// network's own settings, one tab each.
void network_page(DesktopApp& app, UiContext& ui);
// The Network page's tab of this computer's private network and exit.
void this_computer_tab(DesktopApp& app, UiContext& ui);
// The Network page's tab of the network's DNS settings, for admins.
void names_tab(DesktopApp& app, UiContext& ui);
// The Network page's tabs of the network's settings, for its admins.
void joining_tab(DesktopApp& app, UiContext& ui);
void relays_tab(DesktopApp& app, UiContext& ui);
void who_decides_tab(DesktopApp& app, UiContext& ui);
// The tab's content, also the This computer tab's card for members (whose
// own title stands above it: `titled` false).
void who_decides_body(DesktopApp& app, bool titled);
// For admins: the network's website and the console open there.
void console_page(DesktopApp& app, UiContext& ui);
// This device and how the app behaves on this computer.
void settings_page(DesktopApp& app, UiContext& ui);
// For admins: the network's audit records, who did what, where and when.
void activity_page(DesktopApp& app, UiContext& ui);
// The Network page's Map tab: who is connected to whom, directly or through a relay.
void map_tab(DesktopApp& app, UiContext& ui);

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
