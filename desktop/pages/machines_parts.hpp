#pragma once
// The parts of the Machines page that live in files of their own: the
// cards of the devices that wait for a yes and of what machines offer, a
// machine's details dialog and the dialog for a network behind it, its logs
// viewer, the pieces of the list's cards and rows, and who can do what.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/machines/addresses.hpp"
#include "desktop/machines/exit_offers.hpp"
#include "desktop/machines/machines_state.hpp"
#include "desktop/machines/run_as_badge.hpp"
#include "desktop/ui/palette.hpp"
#include "proto/member.hpp"

struct ImFont;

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

// The machine's private IPv4 address as programs of this computer reach it;
// `service` the network service's status here, when it answered.
std::optional<MachineIpv4> shown_ipv4(const LinkSnapshot& link, const mesh::ServiceStatus* service,
                                      const proto::EndpointId& machine);
std::optional<MachineIpv4> shown_ipv4(const DesktopApp& app, const proto::EndpointId& machine);
// The status dot, "Online", "Last seen {}" or "Never connected", and for an
// offline machine the date it was last seen.
void machine_status_row(const proto::Device& machine);

// Writes the machines saved by ID to the state folder; a red toast when
// that fails.
void save_hosts(const MachinesPage& page, AppState& state);

// Opens (or replaces) the details of that machine; asks it whether it stays
// awake when that may be asked.
void open_machine_details(DesktopApp& app, UiContext& ui, const proto::Device& machine);
void machine_details_dialog(DesktopApp& app, UiContext& ui);
// ---- what machines offer -------------------------------------------------------------

enum class OfferState : std::uint8_t { offered = 0, refused = 1, approved = 2 };
enum class OfferDecision : std::uint8_t { approve = 0, refuse = 1, take_back = 2, try_first = 3 };

// One line of the networks behind machines: an approved route, or an offer
// that no approved route matches.
struct OfferEntry {
  OfferState state = OfferState::offered;
  // An approved route whose machine still offers its network.
  bool still_offered = false;
  // An approved route's number in the rules; an offer's since_ms.
  std::uint64_t number = 0;
  proto::EndpointId machine{};
  // Approved routes for the same network before this one; 0: tried first.
  std::size_t position = 0;
  proto::Subnet network;
};
// Approved routes in the rules' order, sorted by network (IPv4 first, then
// address, then length; stable), then the offers that none of them matches.
std::vector<OfferEntry> merge_offers(const std::vector<mesh::rules::Approval>& approved,
                                     const std::vector<proto::Offer>& offers);

// The same for exits: the approved ones in list order (still offered or
// not, their place in the list), then the offers of machines that are none.
struct ExitEntry {
  OfferState state = OfferState::offered;
  bool still_offered = false;
  std::uint64_t number = 0;
  std::size_t position = 0;
  proto::EndpointId machine{};
};
std::vector<ExitEntry> merge_exits(const std::vector<mesh::rules::ExitApproval>& approved,
                                   const std::vector<proto::ExitOffer>& offers);

// Whether a subnet rule's target and the network overlap.
bool rule_reaches_network(const std::vector<mesh::rules::SubnetRule>& rules, const proto::Subnet& network);

struct StateLine {
  std::string_view text;
  Rgba colour;
};
// An entry's state in words, with its dot's colour.
StateLine offer_state_line(const OfferEntry& entry, bool reached, bool signed_rules);

// Takes the outcome of the view's change (a toast, or the form's error
// while the form is open) and keeps the view fresh while this device is an
// admin of its network; clears it otherwise. Called in every frame in which
// a page that shows the exits is drawn.
void refresh_exit_offers(ExitOffersView& exits, AppState& state, UiContext& ui);
// Takes the decision job's outcome as a toast and keeps the offers of
// networks and exits fresh for an admin in a network; drops them otherwise.
void refresh_offers(DesktopApp& app, UiContext& ui);
// Approves, refuses, takes back or prefers an entry; the outcome is a toast.
void start_offer_decision(DesktopApp& app, UiContext& ui, const OfferEntry& entry, const std::string& name,
                          OfferDecision decision);
// One card per network behind a machine, and per exit, that waits for an
// answer; an offer of a machine that the network does not list has none.
void pending_offer_cards(DesktopApp& app, UiContext& ui);
void show_exit_offer_cards(ExitOffersView& exits, AppState& state, UiContext& ui);
// In a machine's details, for admins: the networks behind it and its exit,
// each with the decisions that its state allows. True when the details
// should close: the Access page was asked for, with a new rule for one of
// the networks, or the dialog for another network behind it was opened.
bool machine_offer_sections(DesktopApp& app, UiContext& ui, const proto::Device& machine);
// One network behind the machine: its dot, the network to copy, and the
// decisions its state allows (Approve and Refuse only when `may_decide`);
// a click starts the decision.
void offered_network_row(Rgba colour, const OfferEntry& entry, bool may_decide, DesktopApp& app, UiContext& ui,
                         const proto::Device& machine);
// Opens the dialog for a network behind the machine, with the /24 of its
// local network filled in when its addresses tell one.
void open_add_network(DesktopApp& app, const proto::Device& machine);
// Without signed rules the dialog offers only "Go to Who decides" (which
// opens that tab) and "Cancel"; false once either was clicked.
bool signed_rules_needed_actions(AppState& state);
// "Add this network", on only for a `network` that may be offered and while
// no offer runs, which it starts; "Cancel", or the spinner while the offer
// runs. False once the dialog should close.
bool add_network_actions(MachinesPage::AddNetwork& form, DesktopApp& app, UiContext& ui, const proto::Device& machine,
                         const std::optional<proto::Subnet>& network);
// The dialog's body; false once it should close.
bool add_network_form(MachinesPage::AddNetwork& form, DesktopApp& app, UiContext& ui, const proto::Device& machine,
                      bool signed_rules);
// "A network behind {}", while its machine is in the network and the
// offers are known.
void add_network_dialog(DesktopApp& app, UiContext& ui);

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

// ---- pieces of the lists -------------------------------------------------------------

// The machine's name; a click opens its details, its hover says so.
void machine_name_link(DesktopApp& app, UiContext& ui, const proto::Device& machine);
// The same in a row of the list, in semibold; true when it was clicked.
bool machine_row_name(const proto::Device& machine);
// A value shown as muted text that copies itself when clicked (and from its
// context menu); true in the frame it copied.
bool copyable_text(const char* id, std::string_view shown, const std::string& value, std::string_view what,
                   ImFont* font);
struct ShownAddress {
  std::string address;
  bool is_public = false;
};
// Up to two addresses in one row: a private one in monospace, a public one
// as "public {}".
void machine_address_list(std::span<const ShownAddress> addresses);
// The machine's private IPv4 address and its first public one in one row;
// false, drawing nothing, when it has neither.
bool machine_addresses_line(const DesktopApp& app, const proto::Device& machine);
// A line 1 point high across `width`, in the border colour, at the cursor.
void row_separator(float width);
// Remove (a trash button, "Remove {}"), copy the name, and the badge;
// true when remove was pressed.
bool entry_actions(std::string_view name, std::optional<std::string_view> badge_text);
// The title and, when there is one, a muted note under it.
void entry_title(std::string_view title, std::string_view note);

// Under the list: what the network's rules add up to, by person or by machine.
void who_can_do_what(DesktopApp& app, UiContext& ui);

// The action buttons of a machine; `compact`: icons only. True when "Logs"
// was clicked.
bool machine_action_buttons(DesktopApp& app, const proto::Device& machine, bool compact);

}  // namespace quorvel::desktop
