// The This computer tab's Remote access card: whether the person's other
// devices can reach this computer through its own agent, the switch that
// turns the agent on and off, and what the agent offers the network (the
// networks behind this computer and its internet connection). The agent is
// changed only through quorveld's command line, as a job.

#include "desktop/pages/remote_access.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

#include "base/text.hpp"
#include "crypto/encoding.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/state/jobs.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/guide.hpp"
#include "desktop/ui/kit.hpp"
#include "proto/offer_checks.hpp"

namespace quorvel::desktop {

AgentStatus agent_status_of(const LocalAgentState& local) {
  AgentStatus out;
  if (local.membership) out.membership.emplace(local.membership->network, local.membership->name);
  out.offered = local.offered_subnets;
  out.exit_status = local.exit_status;
  out.system_wide = local.machine_wide;
  out.has_place = local.membership.has_value();
  out.state = local.service == ServiceState::running   ? AgentState::running
              : local.service == ServiceState::stopped ? AgentState::installed
                                                       : AgentState::off;
  return out;
}

namespace {

std::optional<std::string> app_network(const AppState& state) {
  if (!state.link.network_id) return std::nullopt;
  return crypto::to_hex(*state.link.network_id);
}

bool can_make_tickets(const AppState& state) {
  return state.link.in_network() && state.is_admin() && state.link.control && state.link.network_id && state.endpoint;
}

Task<Result<AgentStatus>> agent_status_job(std::filesystem::path program) {
  auto local = co_await read_local_agent(std::move(program));
  if (!local) co_return fail(std::move(local).error());
  co_return agent_status_of(*local);
}

Task<Result<NoValue>> change_job(std::filesystem::path program, AgentChange change) {
  auto applied = co_await apply_agent_change(std::move(program), std::move(change));
  if (!applied) co_return fail(std::move(applied).error());
  co_return NoValue{};
}

// Joining the app's own network takes a machine ticket that this admin's
// app makes first.
Task<Result<NoValue>> join_mine_job(std::filesystem::path program, std::shared_ptr<p2p::Endpoint> endpoint,
                                    proto::EndpointId control, std::array<std::uint8_t, 32> network) {
  auto ticket = co_await machine_ticket(std::move(endpoint), control, network, false);
  if (!ticket) co_return fail(std::move(ticket).error());
  // Named, not a temporary in the awaited call: the compiler frees those twice.
  AgentChange change = agent_change::TurnOn{std::move(*ticket)};
  auto applied = co_await apply_agent_change(std::move(program), std::move(change));
  if (!applied) co_return fail(std::move(applied).error());
  co_return NoValue{};
}

// The network as the agent offers it: the address alone for a host.
std::string offered_text(const proto::Subnet& subnet) { return subnet.to_string(); }

std::string state_suffix(const AgentStatus& status, const AppState& state) {
  if (!status.membership) return {};
  const auto& [network, name] = *status.membership;
  const bool mine = app_network(state) == network && state.link.network_name;
  return " It is " + name + " in " + (mine ? *state.link.network_name : network) + ".";
}

void state_line(const AgentStatus& status, const AppState& state, bool muted_text) {
  const std::string suffix = state_suffix(status, state);
  Rgba dot = colour::muted;
  std::string text;
  switch (status.state) {
    case AgentState::off:
      text = "Off. The Quorvel service is not installed.";
      break;
    case AgentState::installed:
      dot = colour::warning;
      text = "The agent is installed, but not running." + suffix;
      break;
    case AgentState::running:
      dot = colour::success;
      text = "On. The agent is running." + suffix;
      break;
  }
  status_dot(dot);
  ImGui::SameLine();
  if (muted_text)
    muted_label(text);
  else
    plain_label(text);
}

// This computer's agent as the network sees it, when it is online there.
const proto::Device* agent_running_here(AppState& state) {
  for (const auto& m : state.machines)
    if (m.online && state.local_agent.is_local_agent(m.id, &m.info)) return &m;
  return nullptr;
}

void open_turn_on(ThisComputerPage& page, const AgentStatus& status, const AppState& state, JoinChoice wanted) {
  confirm::TurnOn dialog;
  dialog.choices = join_choices(status, state);
  dialog.chosen = std::find(dialog.choices.begin(), dialog.choices.end(), wanted) != dialog.choices.end()
                      ? wanted
                      : dialog.choices.front();
  page.confirmation = std::move(dialog);
}

void start_change(ThisComputerPage& page, DesktopApp& app, UiContext& ui, const AgentChange& change,
                  std::optional<JoinChoice> way) {
  auto& state = app.state;
  page.change_turns_on = !std::holds_alternative<agent_change::TurnOff>(change);
  if (way == JoinChoice::join_mine) {
    if (!can_make_tickets(state)) {
      page.error = std::string(not_connected_text);
      return;
    }
    page.change = spawn_ui_job(state.executor, ui.repainter(),
                               join_mine_job(*page.agent, state.endpoint, *state.link.control, *state.link.network_id));
    return;
  }
  page.change = spawn_ui_job(state.executor, ui.repainter(), change_job(*page.agent, change));
}

void start_section_change(ThisComputerPage& page, AppState& state, UiContext& ui, AgentChange change) {
  page.section_job = spawn_ui_job(state.executor, ui.repainter(), change_job(*page.agent, std::move(change)));
}

void offered_networks(ThisComputerPage& page, DesktopApp& app, UiContext& ui, const AgentStatus& status) {
  auto& state = app.state;
  if (auto outcome = take_job_result(page.section_job)) {
    if (auto* failed = std::get_if<Failed>(&*outcome))
      error_toast(state, as_sentence(failed->text));
    else
      success_toast(state, "Saved");
    page.last_poll.reset();
  }
  const bool busy = page.section_job.has_value();
  vspace(6);
  networks_behind_heading(NetworksBehind::this_computer);
  muted_label(
      "Offer the network that this computer is in, or a part of it, to reach its printers, cameras and servers "
      "from your other devices. An admin has to approve it, and rules say who may use what.");
  if (status.offered) {
    for (const auto& offered : *status.offered) {
      ImGui::PushID(offered.subnet.to_string().c_str());
      status_dot(offered.state == "approved" ? colour::success : colour::warning);
      ImGui::SameLine();
      plain_label(offered_text(offered.subnet));
      ImGui::SameLine();
      muted_label(offered.state);
      ImGui::SameLine();
      ImGui::BeginDisabled(busy);
      if (text_button("Stop offering it"))
        start_section_change(page, state, ui, agent_change::WithdrawSubnet{offered.subnet});
      ImGui::EndDisabled();
      ImGui::PopID();
    }
  }
  if (plain_button(Icon::add, "Offer a network")) {
    page.offer = std::string();
    page.offer_error.reset();
  }
  if (!status.offered)
    muted_label("Windows keeps the list from this app. Admins see it under Machines, on the page of this computer.");
}

void exit_offer(ThisComputerPage& page, AppState& state, UiContext& ui, const AgentStatus& status) {
  const bool busy = page.section_job.has_value();
  constexpr std::string_view title = "Let my devices use this computer\u2019s internet";
  constexpr std::string_view hint =
      "Devices that choose it send all their internet traffic through this computer, as if they were here. An "
      "admin has to approve it, and rules say who may.";
  vspace(6);
  if (!status.exit_status) {
    heading_label(title);
    muted_label(hint);
    ImGui::BeginDisabled(busy);
    if (plain_button(std::nullopt, "Offer it")) start_section_change(page, state, ui, agent_change::SetExit{true});
    ImGui::SameLine();
    if (plain_button(std::nullopt, "Stop offering it"))
      start_section_change(page, state, ui, agent_change::SetExit{false});
    ImGui::EndDisabled();
    return;
  }
  const std::string& exit = *status.exit_status;
  const bool on = exit.starts_with("offered");
  if (switch_row(title, hint, on, busy)) start_section_change(page, state, ui, agent_change::SetExit{!on});
  if (on) {
    status_dot(exit.starts_with("offered and approved") ? colour::success : colour::warning);
    ImGui::SameLine();
    muted_label(as_sentence(exit));
  }
}

void turn_off_dialog(ThisComputerPage& page, DesktopApp& app, UiContext& ui) {
  bool confirmed = false;
  const bool open = modal_dialog("agent-off", "Stop letting your network in?", 440, [&](bool& close) {
    muted_label(
        "Open connections to this computer end, and everything that runs in its shells stops. This computer keeps "
        "its place in the network, so you can turn it on again without a ticket.");
    vspace(6);
    if (accent_button(std::nullopt, "Turn it off")) {
      confirmed = true;
      close = true;
    }
    ImGui::SameLine();
    if (plain_button(std::nullopt, "Cancel")) close = true;
  });
  if (!open || confirmed) page.confirmation = std::monostate{};
  if (confirmed) start_change(page, app, ui, agent_change::TurnOff{}, std::nullopt);
}

void turn_on_dialog(ThisComputerPage& page, DesktopApp& app, UiContext& ui, const AgentStatus& status) {
  auto& dialog = std::get<confirm::TurnOn>(page.confirmation);
  auto& state = app.state;
  std::optional<AgentChange> confirmed;
  const bool open = modal_dialog("agent-on", "Let your network reach this computer?", 480, [&](bool& close) {
    notice_box(colour::warning,
               "Everyone whom the access rules allow gets full control of this computer in your name: its shells, "
               "its files and its screen.");
    vspace(6);
    for (const JoinChoice choice : dialog.choices) {
      std::string label;
      switch (choice) {
        case JoinChoice::stay:
          label = "Stay in the network it joined";
          if (status.membership && app_network(state) == status.membership->first && state.link.network_name)
            label = "Stay in " + *state.link.network_name + ", the network it joined";
          break;
        case JoinChoice::join_mine:
          label = "Join " + state.link.network_name.value_or("your network");
          break;
        case JoinChoice::ticket:
          label = "Use a machine ticket";
          break;
      }
      if (choice_chip(label, dialog.chosen == choice)) dialog.chosen = choice;
    }
    std::optional<std::string> ticket;
    if (dialog.chosen == JoinChoice::ticket) {
      vspace(4);
      text_field("##agent-ticket", dialog.ticket, "The ticket (qvj\u2026) or the whole command");
      ticket = find_machine_ticket(dialog.ticket);
    }
    vspace(6);
    std::optional<std::string_view> refused;
    if (dialog.chosen == JoinChoice::ticket && !ticket) refused = "Paste a machine ticket first.";
    // The ticket for the app's own network is made when the person confirms;
    // while the app cannot make one, turning on would join nothing.
    if (dialog.chosen == JoinChoice::join_mine && !can_make_tickets(state)) refused = not_connected_text;
    if (guarded(refused, [] { return accent_button(std::nullopt, "Turn it on"); })) {
      confirmed = agent_change::TurnOn{ticket};
      close = true;
    }
    ImGui::SameLine();
    if (plain_button(std::nullopt, "Cancel")) close = true;
  });
  const JoinChoice way = dialog.chosen;
  if (!open || confirmed) page.confirmation = std::monostate{};
  if (confirmed) start_change(page, app, ui, *confirmed, way);
}

// A network as the offer dialog takes it: an address, or an address, "/"
// and a length of an optional "+" and one or two digits.
Result<proto::Subnet> parse_offer_network(std::string_view typed) {
  const std::string_view t = trim(typed);
  if (const auto slash = t.find('/'); slash != std::string_view::npos) {
    std::string_view length = t.substr(slash + 1);
    if (length.starts_with('+')) length.remove_prefix(1);
    const bool digits = !length.empty() && length.size() <= 2 &&
                        std::ranges::all_of(length, [](char c) { return c >= '0' && c <= '9'; });
    if (!digits)
      return fail(fmt::format("{} is not a network; its length is a number, as in 192.168.1.0/24", t),
                  ErrorKind::invalid_input);
  }
  return proto::Subnet::parse(t);
}

void offer_dialog(ThisComputerPage& page, AppState& state, UiContext& ui, const AgentStatus& status) {
  if (auto outcome = take_job_result(page.offer_job)) {
    if (auto* failed = std::get_if<Failed>(&*outcome)) {
      page.offer_error = as_sentence(failed->text);
    } else {
      page.offer.reset();
      page.offer_error.reset();
      page.last_poll.reset();
      success_toast(state, "Saved. Admins see new offers under Machines");
      return;
    }
  }
  std::optional<proto::Subnet> offered, withdrawn;
  const bool open = modal_dialog("offer-network", "Offer a network", 460, [&](bool& close) {
    muted_label(
        "Others then reach addresses in it through this computer, which must be on for that. Your router or your "
        "system\u2019s network settings say what it is. Often it is 192.168.1.0/24.");
    labelled_text_field("Network or address", "##offer-network", *page.offer, "192.168.1.0/24",
                        ImGui::IsWindowAppearing());
    // Checked as it is typed: the button waits for a network that can be offered.
    const std::string_view typed = trim(*page.offer);
    std::optional<proto::Subnet> checked;
    if (!typed.empty()) {
      auto subnet = parse_offer_network(typed);
      if (subnet) subnet = proto::subnet_offer_problem(*subnet);
      if (subnet)
        checked = *subnet;
      else
        coloured_label(as_sentence(subnet.error().text()), colour::warning);
    }
    if (page.offer_error) notice_box(colour::error, *page.offer_error);
    vspace(6);
    const bool busy = page.offer_job.has_value();
    ImGui::BeginDisabled(busy || !checked);
    if (accent_button(std::nullopt, "Offer")) offered = checked;
    // Without a list from the agent, no row of the page can take an offer
    // back: the dialog does it for the network typed.
    if (!status.offered) {
      ImGui::SameLine();
      if (plain_button(std::nullopt, "Stop offering it")) withdrawn = checked;
    }
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (plain_button(std::nullopt, "Cancel")) close = true;
    if (busy) {
      ImGui::SameLine();
      spinner();
    }
  });
  if (!open) {
    page.offer.reset();
    page.offer_error.reset();
    page.offer_job.reset();
    return;
  }
  if (offered || withdrawn) {
    page.offer_error.reset();
    const AgentChange change = offered ? AgentChange(agent_change::OfferSubnet{*offered})
                                       : AgentChange(agent_change::WithdrawSubnet{*withdrawn});
    page.offer_job = spawn_ui_job(state.executor, ui.repainter(), change_job(*page.agent, change));
  }
}

}  // namespace

std::optional<std::string> private_address_text(const PrivateNetworkState& net) {
  if (!net.service) return std::nullopt;
  const auto* service = net.status();
  if (!service || !service->addresses)
    return "Its private address does not answer yet. Turning on the private network once sets up what it needs.";
  return "Programs on your other devices reach it at " + service->addresses->v4.to_string() +
         ", on the ports that a rule allows.";
}

std::vector<JoinChoice> join_choices(const AgentStatus& status, const AppState& state) {
  std::vector<JoinChoice> out;
  if (status.has_place) out.push_back(JoinChoice::stay);
  const bool in_mine = status.membership && app_network(state) == status.membership->first;
  if (!in_mine && can_make_tickets(state)) out.push_back(JoinChoice::join_mine);
  out.push_back(JoinChoice::ticket);
  return out;
}

void poll_agent_state(ThisComputerPage& page, DesktopApp& app, UiContext& ui) {
  auto& state = app.state;
  if (auto outcome = take_job_result(page.change)) {
    if (auto* failed = std::get_if<Failed>(&*outcome))
      page.error = failed->text;
    else
      success_toast(state, page.change_turns_on ? "Your network can reach this computer"
                                                : "Your network can no longer reach this computer");
    page.status_job.reset();
    page.last_poll.reset();
  }
  if (auto outcome = take_job_result(page.status_job)) {
    if (auto* failed = std::get_if<Failed>(&*outcome))
      page.status = failed->text;
    else
      page.status = std::move(std::get<Done<AgentStatus>>(*outcome).value);
  }
  const auto now = std::chrono::steady_clock::now();
  if (page.agent && !page.change && !page.status_job &&
      (!page.last_poll || now - *page.last_poll >= agent_poll_interval)) {
    page.last_poll = now;
    page.status_job = spawn_ui_job(state.executor, ui.repainter(), agent_status_job(*page.agent));
  }
  repaint_after(std::chrono::duration_cast<std::chrono::milliseconds>(agent_poll_interval));
}

void heading_with_help(std::string_view title, std::string_view topic) {
  heading_label(title);
  if (!guide_topic_from_name(topic)) return;
  // The button is taller than the title: both are centred on one line.
  const float title_height = ImGui::GetItemRectSize().y;
  const float button_height = points(28);
  ImGui::SameLine(0, 6);
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - std::max(0.f, button_height - title_height) / 2);
  guide_help_button(topic);
}

void networks_behind_heading(NetworksBehind where) {
  heading_with_help(where == NetworksBehind::machine ? "Networks behind it" : "Networks behind this computer",
                    "Networks behind machines");
}

bool enter_this_computer(ThisComputerPage& page, UiContext& ui) {
  const std::uint64_t frame = ui.frame_number();
  const bool entered = !page.last_frame || *page.last_frame + 1 < frame;
  if (entered) {
    page.agent = page.find_agent();
    page.last_poll.reset();
  }
  page.last_frame = frame;
  return entered;
}

void remote_access_section(ThisComputerPage& page, DesktopApp& app, UiContext& ui) {
  auto& state = app.state;
  if (!page.agent) {
    muted_label(
        "The agent (quorveld) is missing, so this computer cannot be reached. Install Quorvel with its setup "
        "to get it.");
    return;
  }
  if (std::holds_alternative<std::monostate>(page.status)) {
    spinner();
    ImGui::SameLine();
    muted_label("Looking at the agent\u2026");
    return;
  }
  if (auto* failed = std::get_if<std::string>(&page.status)) {
    notice_box(colour::warning, "Could not ask about the agent. " + *failed);
    return;
  }
  if (page.change) {
    spinner();
    ImGui::SameLine();
    muted_label(page.change_turns_on ? "Turning it on\u2026" : "Turning it off\u2026");
    return;
  }
  const AgentStatus status = *page.known();
  if (status.system_wide) {
    state_line(status, state, false);
    plain_label("It was set up for the whole computer, so changing it takes a terminal:");
    ImGui::PushID("service");
    code_box(std::string("sudo quorveld --system service ") +
             (status.state == AgentState::running ? "uninstall" : "install"));
    ImGui::PopID();
    plain_label("To make the network it is in reachable through it:");
    ImGui::PushID("subnet");
    code_box("sudo quorveld --system subnet offer 192.168.1.0/24");
    ImGui::PopID();
    plain_label("To let your other devices reach the internet through it:");
    ImGui::PushID("exit");
    code_box("sudo quorveld --system exit offer");
    ImGui::PopID();
    return;
  }
  if (status.state == AgentState::off) {
    if (const proto::Device* here = agent_running_here(state)) {
      // quorveld runs here without the service (started by hand, or by a
      // script): the network reaches this computer through it all the same.
      status_dot(colour::success);
      ImGui::SameLine();
      plain_label("On. quorveld runs on this computer as " + here->name +
                  ", started outside the Quorvel service: it stops when whoever started it stops it.");
      if (page.error) notice_box(colour::error, *page.error);
      return;
    }
  }
  const bool on = status.state != AgentState::off;
  if (switch_row("Let my network reach this computer", "Open its shells, files and screen from your other devices.",
                     on)) {
    page.error.reset();
    if (on)
      page.confirmation = confirm::TurnOff{};
    else
      open_turn_on(page, status, state, JoinChoice::stay);
  }
  state_line(status, state, true);
  if (status.state == AgentState::installed) {
    ImGui::SameLine();
    if (text_button("Start it again")) {
      page.error.reset();
      open_turn_on(page, status, state, JoinChoice::stay);
    }
  }
  if (status.state == AgentState::running) {
    if (auto text = private_address_text(app.private_network)) muted_label(*text);
  }
  if (page.error) notice_box(colour::error, *page.error);
  if (status.state != AgentState::running) return;
  offered_networks(page, app, ui, status);
  exit_offer(page, state, ui, status);
}

void this_computer_dialogs(ThisComputerPage& page, DesktopApp& app, UiContext& ui) {
  auto& state = app.state;
  const AgentStatus* status = page.known();
  if (page.open_request && !page.change && status) {
    page.open_request = false;
    if (status->state != AgentState::running && !status->system_wide)
      open_turn_on(page, *status, state, JoinChoice::join_mine);
  }
  if (!status || !page.agent) {
    page.confirmation = std::monostate{};
  } else if (std::holds_alternative<confirm::TurnOff>(page.confirmation)) {
    turn_off_dialog(page, app, ui);
  } else if (std::holds_alternative<confirm::TurnOn>(page.confirmation)) {
    turn_on_dialog(page, app, ui, *status);
  }
  if (page.offer && page.agent && status) offer_dialog(page, state, ui, *status);
}

}  // namespace quorvel::desktop
