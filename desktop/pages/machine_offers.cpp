// What machines offer the network, for its admins: on the Machines page a
// card for each network behind a machine and each exit that waits for an
// answer, and in a machine's details its networks and its exit with the
// decisions that their state allows, and the dialog that adds a network
// behind it. The networks are the page's data, the exits the app's view
// shared with the Access page: each loaded when a page that shows it is
// drawn again, when the link connects or its network data moves, and at
// least every 20 seconds.

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <functional>

#include "base/text.hpp"
#include "crypto/endpoint_id.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/machines/addresses.hpp"
#include "desktop/machines/network_offer.hpp"
#include "desktop/privnet/names_jobs.hpp"
#include "desktop/pages/machines_parts.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/pages/remote_access.hpp"
#include "desktop/people/access_jobs.hpp"
#include "desktop/state/page_client.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/copyable_text.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/guide.hpp"
#include "mesh/names/exits.hpp"
#include "mesh/names/subnets.hpp"
#include "mesh/rules/selectors.hpp"
#include "proto/offer_checks.hpp"

namespace quorvel::desktop {

// A card as tall as what `body` draws in it: fill and border go under the
// content once its size is known.
void list_card(float width, const std::function<void()>& body) {
  constexpr float margin = 16;
  auto* draw = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  draw->ChannelsSplit(2);
  draw->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos({start.x + margin, start.y + margin});
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 2 * margin);
  body();
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + margin;
  draw->ChannelsSetCurrent(0);
  draw->AddRectFilled(start, {start.x + width, bottom}, u32(colour::card), 10);
  draw->AddRect(start, {start.x + width, bottom}, u32(colour::border), 10);
  draw->ChannelsMerge();
  ImGui::SetCursorScreenPos({start.x, bottom});
  ImGui::Dummy({width, 0});
}

std::vector<OfferEntry> merge_offers(const std::vector<mesh::rules::Approval>& approved,
                                     const std::vector<proto::Offer>& offers) {
  std::vector<OfferEntry> out;
  for (std::size_t i = 0; i < approved.size(); ++i) {
    const auto& a = approved[i];
    OfferEntry e{OfferState::approved, false, a.id, a.machine, 0, a.subnet};
    e.still_offered = std::any_of(offers.begin(), offers.end(), [&](const proto::Offer& o) {
      return o.machine == a.machine && o.subnet == a.subnet;
    });
    e.position =
        static_cast<std::size_t>(std::count_if(approved.begin(), approved.begin() + static_cast<std::ptrdiff_t>(i),
                                               [&](const mesh::rules::Approval& b) { return b.subnet == a.subnet; }));
    out.push_back(e);
  }
  // IPv4 before IPv6, then by address, then by length.
  std::stable_sort(out.begin(), out.end(), [](const OfferEntry& a, const OfferEntry& b) {
    if (a.network.address != b.network.address) return a.network.address < b.network.address;
    return a.network.length < b.network.length;
  });
  for (const auto& o : offers) {
    const bool matched = std::any_of(approved.begin(), approved.end(), [&](const mesh::rules::Approval& a) {
      return a.machine == o.machine && a.subnet == o.subnet;
    });
    if (!matched)
      out.push_back({o.refused ? OfferState::refused : OfferState::offered, false, o.since_ms, o.machine, 0, o.subnet});
  }
  return out;
}

std::vector<ExitEntry> merge_exits(const std::vector<mesh::rules::ExitApproval>& approved,
                                   const std::vector<proto::ExitOffer>& offers) {
  std::vector<ExitEntry> out;
  for (std::size_t i = 0; i < approved.size(); ++i) {
    const bool offered = std::any_of(offers.begin(), offers.end(),
                                     [&](const proto::ExitOffer& o) { return o.machine == approved[i].machine; });
    out.push_back({OfferState::approved, offered, approved[i].id, i, approved[i].machine});
  }
  for (const auto& o : offers) {
    const bool is_exit = std::any_of(approved.begin(), approved.end(),
                                     [&](const mesh::rules::ExitApproval& a) { return a.machine == o.machine; });
    if (!is_exit)
      out.push_back({o.refused ? OfferState::refused : OfferState::offered, false, o.since_ms, 0, o.machine});
  }
  return out;
}

bool rule_reaches_network(const std::vector<mesh::rules::SubnetRule>& rules, const proto::Subnet& network) {
  return std::any_of(rules.begin(), rules.end(), [&](const mesh::rules::SubnetRule& r) {
    const proto::Subnet& target = r.spec.to;
    if (target.address.is_v4() != network.address.is_v4()) return false;
    return target.length <= network.length ? target.contains(network.address) : network.contains(target.address);
  });
}

StateLine offer_state_line(const OfferEntry& e, bool reached, bool signed_rules) {
  switch (e.state) {
    case OfferState::refused:
      return {"Refused by an admin.", colour::muted};
    case OfferState::approved:
      if (!e.still_offered) return {"Approved, but the machine does not offer it any more.", colour::warning};
      if (!reached) return {"Approved. Nobody can use it until a rule allows something there.", colour::warning};
      if (e.position == 0) return {"Approved.", colour::success};
      return {"Approved, for when other machines with this network are away.", colour::success};
    case OfferState::offered:
      if (signed_rules) return {"Offered, and waits for an admin.", colour::warning};
      return {"Offered. Approving it needs rules that admins sign.", colour::muted};
  }
  return {"", colour::muted};
}

namespace {

const proto::Device* network_machine(const AppState& state, const proto::EndpointId& id) {
  for (const auto& d : state.machines)
    if (d.id == id) return &d;
  return nullptr;
}

// The jobs own their link: the actions take it by reference.
Task<Result<std::string>> subnet_decision_job(mesh::names::Link link, SubnetAction action, std::string name,
                                              proto::Subnet subnet) {
  auto deciding = run_subnet_action(link, std::move(action), std::move(name), subnet);
  co_return co_await std::move(deciding);
}

Task<Result<std::string>> exit_decision_job(mesh::names::Link link, ExitAction action, std::string name) {
  auto deciding = run_exit_action(link, std::move(action), std::move(name));
  co_return co_await std::move(deciding);
}

// An exit's decision runs in the slot of the section that shows it: the
// offer cards' in the exits section's, the details dialog's in the page's.
template <class Slot>
void start_exit_job(Slot& slot, AppState& state, UiContext& ui, ExitAction action, std::string name) {
  if (!state.link.in_network() || !state.link.control || !state.endpoint) return;
  slot = spawn_ui_job<std::string>(
      state.executor, ui.repainter(),
      exit_decision_job(names_link(state, state.endpoint, *state.link.control), std::move(action), std::move(name)));
}

void start_exit_decision(DesktopApp& app, UiContext& ui, ExitAction action, const std::string& name) {
  start_exit_job(app.machines.offer_job, app.state, ui, std::move(action), name);
}

constexpr std::string_view needs_signed_rules = "Approving needs rules that admins sign";
constexpr std::string_view signed_rules_line =
    "This needs rules that admins sign. Turn that on under Network, Who decides.";

// The Approve and Refuse row of a card that waits for an answer.
std::optional<bool> approve_or_refuse(bool busy, bool signed_rules) {
  std::optional<bool> decided;
  ImGui::BeginDisabled(busy || !signed_rules);
  if (accent_button(std::nullopt, "Approve") && !busy && signed_rules) decided = true;
  ImGui::EndDisabled();
  if (!signed_rules && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::BeginTooltip();
    plain_label(needs_signed_rules);
    ImGui::EndTooltip();
  }
  ImGui::SameLine();
  ImGui::BeginDisabled(busy);
  if (plain_button(std::nullopt, "Refuse") && !busy) decided = false;
  ImGui::EndDisabled();
  return decided;
}

// One decision button of a machine's details: off while a decision runs
// or without the control plane's id, or for `refused` (shown on hover).
bool decision_button(DesktopApp& app, std::string_view label, bool accent,
                     std::optional<std::string_view> refused = std::nullopt) {
  const auto& state = app.state;
  std::optional<std::string_view> reason = refused;
  if (!reason && app.machines.offer_job) reason = "Another decision is being made";
  if (!reason && !state.link.control) reason = "Waiting for the control plane";
  return guarded(reason,
                 [&] { return accent ? accent_button(std::nullopt, label) : plain_button(std::nullopt, label); });
}

void help_link(std::string_view label, std::string_view topic) {
  if (const auto found = guide_topic_from_name(topic); found && text_button(label)) open_guide(*found);
}

}  // namespace

void refresh_exit_offers(ExitOffersView& exits, AppState& state, UiContext& ui) {
  if (auto outcome = take_job_result(exits.change)) {
    exits.view.wanted = true;
    if (auto* done = std::get_if<Done<std::string>>(&*outcome)) {
      exits.form.reset();
      success_toast(state, done->value);
    } else if (exits.form) {
      exits.form->error = as_sentence(std::get<Failed>(*outcome).text);
    } else {
      error_toast(state, as_sentence(std::get<Failed>(*outcome).text));
    }
  }
  // Only an admin's device reads the offers; nothing of another network's
  // or of an earlier role's is kept, and a load under way is dropped.
  if (!state.link.in_network() || !state.is_admin()) {
    exits.view = {};
    return;
  }
  refresh_page_data(exits.view, state, ui,
                    [&state](std::shared_ptr<p2p::Endpoint> endpoint, proto::EndpointId control) {
                      return load_exits_job(names_link(state, std::move(endpoint), control));
                    });
}

void refresh_offers(DesktopApp& app, UiContext& ui) {
  auto& state = app.state;
  auto& page = app.machines;
  if (auto outcome = take_job_result(page.offer_job)) {
    if (auto* done = std::get_if<Done<std::string>>(&*outcome))
      success_toast(state, done->value);
    else
      error_toast(state, as_sentence(std::get<Failed>(*outcome).text));
    // The decision was about a network or an exit.
    page.offers.wanted = true;
    app.exit_offers.view.wanted = true;
  }
  refresh_exit_offers(app.exit_offers, state, ui);
  // Outside a network, and for members, whose pages show no offers, nothing
  // of an earlier network's offers is kept.
  if (!state.link.in_network() || !state.is_admin() || !state.link.network_id) {
    page.offers = {};
    return;
  }
  const proto::Bytes32 network = *state.link.network_id;
  refresh_page_data(page.offers, state, ui,
                    [&state, network](std::shared_ptr<p2p::Endpoint> endpoint, proto::EndpointId control) {
                      return load_network_offers(page_rules_client(state, std::move(endpoint), control), network);
                    });
}

void start_offer_decision(DesktopApp& app, UiContext& ui, const OfferEntry& entry, const std::string& name,
                          OfferDecision decision) {
  auto& state = app.state;
  if (!state.link.in_network() || !state.link.control || !state.endpoint) return;
  SubnetAction action;
  switch (decision) {
    case OfferDecision::approve:
      action = subnet_action::Approve{entry.machine};
      break;
    case OfferDecision::refuse:
      action = subnet_action::Refuse{entry.machine};
      break;
    case OfferDecision::take_back:
      action = subnet_action::Unapprove{entry.number};
      break;
    case OfferDecision::try_first:
      action = subnet_action::Prefer{entry.number};
      break;
  }
  app.machines.offer_job =
      spawn_ui_job<std::string>(state.executor, ui.repainter(),
                                subnet_decision_job(names_link(state, state.endpoint, *state.link.control),
                                                    std::move(action), name, entry.network));
}

namespace {

// A card of an offer that waits for an answer; Approve (true) or Refuse
// (false) when one was clicked.
std::optional<bool> waiting_offer_card(bool busy, const std::string& id, const std::string& heading,
                                       std::string_view explanation, bool signed_rules) {
  ImGui::PushID(id.c_str());
  std::optional<bool> decided;
  list_card(ImGui::GetContentRegionAvail().x, [&] {
    heading_label(heading);
    muted_label(explanation);
    if (!signed_rules) coloured_label(signed_rules_line, colour::warning);
    vspace(4);
    decided = approve_or_refuse(busy, signed_rules);
  });
  ImGui::PopID();
  vspace(14);
  return decided;
}

}  // namespace

void pending_offer_cards(DesktopApp& app, UiContext& ui) {
  auto& page = app.machines;
  if (!app.state.is_admin() || !page.offers.value) return;
  const mesh::names::SubnetView& data = *page.offers.value;
  for (const auto& entry : merge_offers(data.approved, data.offers)) {
    if (entry.state != OfferState::offered) continue;
    const proto::Device* machine = network_machine(app.state, entry.machine);
    if (!machine) continue;
    const std::string network = entry.network.to_string();
    const auto decided = waiting_offer_card(
        page.offer_job.has_value(), fmt::format("offer-{}-{}", crypto::format_endpoint_id(entry.machine), network),
        fmt::format("{} offers {}", machine->name, network),
        "People can then reach computers in that network through this machine, as far as a rule under Access "
        "allows it. Approve it if you know this network.",
        data.signed_rules);
    if (decided)
      start_offer_decision(app, ui, entry, machine->name, *decided ? OfferDecision::approve : OfferDecision::refuse);
  }
}

namespace {

// The content of the card of a machine that offers to be an exit, with the
// answers to it; they run as the view's one change.
void exit_offer_card(ExitOffersView& exits, AppState& state, UiContext& ui, const proto::Device& machine,
                     bool signed_rules) {
  const auto decided = waiting_offer_card(
      exits.change.has_value(), fmt::format("exit-offer-{}", crypto::format_endpoint_id(machine.id)),
      fmt::format("{} offers to be an exit", machine.name),
      "Devices that a rule under Access names could then send their internet traffic through this machine, as "
      "if they were where it is. Approve it if that is what you want.",
      signed_rules);
  if (!decided) return;
  ExitAction action =
      *decided ? ExitAction(exit_action::Approve{machine.id}) : ExitAction(exit_action::Refuse{machine.id});
  start_exit_job(exits.change, state, ui, std::move(action), machine.name);
}

}  // namespace

void show_exit_offer_cards(ExitOffersView& exits, AppState& state, UiContext& ui) {
  if (!exits.view.value) return;
  const mesh::names::ExitView& data = *exits.view.value;
  for (const auto& entry : merge_exits(data.approved, data.offers)) {
    if (entry.state != OfferState::offered) continue;
    // An offer of a machine that the network's list does not hold (yet)
    // has nobody to name.
    const proto::Device* machine = network_machine(state, entry.machine);
    if (!machine) continue;
    exit_offer_card(exits, state, ui, *machine, data.signed_rules);
  }
}

namespace {

// A dialog that goes while its job runs leaves the job to run on.
void close_add_network(MachinesPage& page) {
  if (page.add_network && page.add_network->job) page.add_network_jobs.push_back(std::move(*page.add_network->job));
  page.add_network.reset();
}

}  // namespace

void open_add_network(DesktopApp& app, const proto::Device& machine) {
  close_add_network(app.machines);
  MachinesPage::AddNetwork form;
  form.machine = machine.id;
  if (auto suggested = suggested_network_behind(machine.addrs.direct)) form.address = suggested->to_string();
  app.machines.add_network = std::move(form);
}

void offered_network_row(Rgba colour, const OfferEntry& entry, bool may_decide, DesktopApp& app, UiContext& ui,
                         const proto::Device& machine) {
  const std::string network = entry.network.to_string();
  std::optional<OfferDecision> decision;
  status_dot(colour);
  ImGui::SameLine();
  ImGui::PushFont(ui_fonts().mono);
  copyable_text(network, network, "the network");
  ImGui::PopFont();
  switch (entry.state) {
    case OfferState::offered:
    case OfferState::refused:
      if (!may_decide) break;
      ImGui::SameLine();
      if (decision_button(app, "Approve", true)) decision = OfferDecision::approve;
      if (entry.state == OfferState::offered) {
        ImGui::SameLine();
        if (decision_button(app, "Refuse", false)) decision = OfferDecision::refuse;
      }
      break;
    case OfferState::approved:
      // The first choice has nothing to be tried before.
      if (entry.position > 0) {
        ImGui::SameLine();
        if (decision_button(app, "Try it first", false)) decision = OfferDecision::try_first;
      }
      ImGui::SameLine();
      if (decision_button(app, "Take back", false)) decision = OfferDecision::take_back;
      break;
  }
  if (decision) start_offer_decision(app, ui, entry, machine.name, *decision);
}

bool machine_offer_sections(DesktopApp& app, UiContext& ui, const proto::Device& machine) {
  auto& state = app.state;
  auto& page = app.machines;
  if (!state.is_admin() || !page.offers.value || !state.endpoint) return false;
  bool close = false;
  const mesh::names::SubnetView& data = *page.offers.value;
  const bool signed_rules = data.signed_rules;

  vspace(8);
  networks_behind_heading(NetworksBehind::machine);
  std::size_t shown = 0;
  for (const auto& e : merge_offers(data.approved, data.offers)) {
    if (e.machine != machine.id) continue;
    ++shown;
    const std::string network = e.network.to_string();
    const bool reached = rule_reaches_network(data.rules, e.network);
    const StateLine line = offer_state_line(e, reached, signed_rules);
    ImGui::PushID(fmt::format("network-{}-{}", network, e.number).c_str());
    offered_network_row(line.colour, e, signed_rules, app, ui, machine);
    muted_label(line.text);
    // A new rule for the network, to be finished on the Access page.
    if (e.state == OfferState::approved && !reached && text_button("Add a rule")) {
      RuleForm form;
      form.where = 3;
      form.behind = network;
      form.ports = "";
      app.access.form = std::move(form);
      state.events.push_back(app_event::OpenPage{Page::access});
      close = true;
    }
    ImGui::PopID();
    vspace(4);
  }
  if (shown == 0) muted_label("Reach printers, cameras and servers in the network of this machine through it.");
  if (text_button("Add a network")) {
    open_add_network(app, machine);
    close = true;
  }

  // The exit: its offer and its approval, merged as the networks are.
  if (!app.exit_offers.view.value) return close;
  const mesh::names::ExitView& exit_data = *app.exit_offers.view.value;
  const auto exits = merge_exits(exit_data.approved, exit_data.offers);
  const auto exit =
      std::find_if(exits.begin(), exits.end(), [&](const ExitEntry& e) { return e.machine == machine.id; });
  if (exit == exits.end()) return close;
  StateLine line;
  switch (exit->state) {
    case OfferState::approved: {
      const bool named = std::any_of(
          exit_data.rules.begin(), exit_data.rules.end(),
          [&](const mesh::rules::ExitRule& r) { return mesh::rules::selector_matches(r.spec.via, machine); });
      if (!exit->still_offered)
        line = {"Approved, but it does not offer to be an exit any more.", colour::warning};
      else if (named)
        line = {"Approved. Devices that a rule names can leave through it.", colour::success};
      else
        line = {"Approved. Nobody can use it before a rule allows it.", colour::warning};
      break;
    }
    case OfferState::refused:
      line = {"It offers to be an exit, and an admin said no.", colour::muted};
      break;
    case OfferState::offered:
      line = exit_data.signed_rules
                 ? StateLine{"It offers to be an exit, and waits for an answer.", colour::warning}
                 : StateLine{"It offers to be an exit. Approving it needs signed rules.", colour::warning};
      break;
  }
  vspace(8);
  heading_with_help("Exits", "Exits");
  ImGui::PushID("exit");
  status_dot(line.colour);
  ImGui::SameLine();
  muted_label(line.text);
  std::optional<ExitAction> action;
  if (exit->state == OfferState::approved) {
    if (exit->position > 0) {
      if (decision_button(app, "Try it first", false)) action = exit_action::Prefer{exit->number};
      ImGui::SameLine();
    }
    if (decision_button(app, "Take back", false)) action = exit_action::Unapprove{exit->number};
  } else {
    const auto no_signed = exit_data.signed_rules ? std::nullopt : std::optional<std::string_view>(needs_signed_rules);
    if (decision_button(app, "Approve", true, no_signed)) action = exit_action::Approve{machine.id};
    if (exit->state == OfferState::offered) {
      ImGui::SameLine();
      if (decision_button(app, "Refuse", false)) action = exit_action::Refuse{machine.id};
    }
  }
  ImGui::PopID();
  if (action) start_exit_decision(app, ui, std::move(*action), machine.name);
  return close;
}

namespace {

// The page shows the network as the job left it, in the frame that says
// it was added.
void network_added(PageData<mesh::names::SubnetView>& offers, NetworkAdded added) {
  if (added.offers)
    put_page_data(offers, std::move(*added.offers));
  else
    offers.wanted = true;
}

// Why the main button of the form stays off for this machine, if it does.
std::optional<std::string_view> add_network_warning(const proto::Device& machine) {
  if (!machine.online) return "This machine is offline.";
  if ((machine.access.bits & proto::Permissions::exec) == 0)
    return "No rule lets you run commands on this machine. Run \u201Cquorveld subnet offer\u201D there instead.";
  return std::nullopt;
}

}  // namespace

bool signed_rules_needed_actions(AppState& state) {
  if (accent_button(std::nullopt, "Go to Who decides")) {
    state.events.push_back(app_event::OpenNetworkTab{NetworkTab::who_decides});
    return false;
  }
  ImGui::SameLine();
  return !plain_button(std::nullopt, "Cancel");
}

bool add_network_actions(MachinesPage::AddNetwork& form, DesktopApp& app, UiContext& ui, const proto::Device& machine,
                         const std::optional<proto::Subnet>& network) {
  auto& state = app.state;
  auto& job = form.job;
  const bool ready = network && !job;
  ImGui::BeginDisabled(!ready);
  const bool add = accent_button(std::nullopt, "Add this network");
  ImGui::EndDisabled();
  if (add && ready && state.link.network_id && state.link.control && state.endpoint) {
    form.error.reset();
    job = spawn_ui_job<NetworkAdded>(
        state.executor, ui.repainter(),
        offer_network_on_machine(names_link(state, state.endpoint, *state.link.control), machine.id, machine.name,
                                 machine.info.os == "windows", *network, form.admins));
  }
  ImGui::SameLine();
  if (job) {
    spinner();
    return true;
  }
  return !plain_button(std::nullopt, "Cancel");
}

bool add_network_form(MachinesPage::AddNetwork& form, DesktopApp& app, UiContext& ui, const proto::Device& machine,
                      bool signed_rules) {
  auto& state = app.state;
  muted_label(
      "Your devices then reach the computers, printers and cameras in that network through this machine. "
      "They need no Quorvel.");
  help_link("How does it work?", "Networks behind machines");
  vspace(6);
  if (!signed_rules) {
    coloured_label("This needs signed rules, so that nobody but an admin can open a network.", colour::warning);
    help_link("What are signed rules?", "Who decides");
    vspace(8);
    return signed_rules_needed_actions(state);
  }
  if (auto outcome = take_job_result(form.job)) {
    if (auto* done = std::get_if<Done<NetworkAdded>>(&*outcome)) {
      success_toast(state, done->value.message);
      network_added(app.machines.offers, std::move(done->value));
      return false;
    }
    form.error = as_sentence(std::get<Failed>(*outcome).text);
  }
  labelled_text_field("Network or address", "##network", form.address, "192.168.1.0/24", ImGui::IsWindowAppearing());
  std::optional<proto::Subnet> network;
  std::optional<std::string> problem;
  if (auto parsed = proto::Subnet::parse(trim(form.address)); !parsed) {
    problem = parsed.error().text();
  } else if (auto offerable = proto::subnet_offer_problem(*parsed); !offerable) {
    problem = offerable.error().text();
  } else {
    network = *offerable;
  }
  if (problem && !trim(form.address).empty()) coloured_label(as_sentence(*problem), colour::warning);
  if (switch_row("Admins may use all of it", "More rules can be added under Access.", form.admins))
    form.admins = !form.admins;
  if (form.error) coloured_label(*form.error, colour::error);
  const auto warning = add_network_warning(machine);
  if (warning) coloured_label(*warning, colour::warning);
  vspace(8);
  return add_network_actions(form, app, ui, machine, warning ? std::nullopt : network);
}

void add_network_dialog(DesktopApp& app, UiContext& ui) {
  auto& page = app.machines;
  // The jobs that outlived their dialogs: each end is a toast, as the
  // dialog's own would have been, and brings the offers up to date.
  std::erase_if(page.add_network_jobs, [&](UiJob<NetworkAdded>& job) {
    auto outcome = job.slot().take();
    if (!outcome) return false;
    if (auto* done = std::get_if<Done<NetworkAdded>>(&*outcome)) {
      success_toast(app.state, done->value.message);
      network_added(page.offers, std::move(done->value));
    } else {
      error_toast(app.state, as_sentence(std::get<Failed>(*outcome).text));
      page.offers.wanted = true;
    }
    return true;
  });
  if (!page.add_network) return;
  const proto::Device* machine = network_machine(app.state, page.add_network->machine);
  if (!machine || !page.offers.value) {
    close_add_network(page);
    return;
  }
  const proto::Device shown = *machine;
  bool stays = true;
  const bool open = modal_dialog("add-network", fmt::format("A network behind {}", shown.name), 460, [&](bool&) {
    stays = add_network_form(*page.add_network, app, ui, shown, page.offers.value->signed_rules);
  });
  if (!open || !stays) close_add_network(page);
}

}  // namespace quorvel::desktop
