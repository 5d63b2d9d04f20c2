// The Network page's This computer tab: whether the person's other devices
// can reach this computer (the Remote access card), the private network of
// this computer (the switch, its state, the names and addresses it has there,
// the network's DNS settings, the networks behind machines), the exit that
// carries its internet traffic, SSH programs' way to the machines, the
// membership and, for members, who decides the rules.

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "base/version.hpp"
#include "crypto/encoding.hpp"
#include "desktop/agent/agent.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/files/local_places.hpp"
#include "desktop/machines/addresses.hpp"
#include "desktop/pages/https_section.hpp"
#include "desktop/pages/leave_cost.hpp"
#include "desktop/pages/network_cards.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/pages/remote_access.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/tray/tray_menu.hpp"
#include "desktop/ui/copyable_text.hpp"
#include "desktop/ui/draw.hpp"

namespace quorvel::desktop {

namespace {

// The lambda holds title and body by reference, so they have to outlive the framed_card call.
// Callers can pass a temporary lambda as body because it lives until the whole call to card ends.
void card(const char* id, std::string_view title, const std::function<void()>& body) {
  framed_card(id, 0, [&] {
    heading_with_help(title, title);
    vspace(6);
    body();
  });
}

void dot_line(Rgba colour, std::string_view text) {
  status_dot(colour);
  ImGui::SameLine();
  muted_label(text);
}

// The value in a copyable box beside its muted label; a copy is a toast.
void name_row(AppState& state, const char* id, std::string_view label, const std::string& value,
              std::string_view what) {
  // The fixed offset of 90 lines the boxes up under each other, so a label has to stay narrower
  // than that. The pushed id keeps rows apart for ImGui even when two of them hold the same text.
  muted_label(label);
  ImGui::SameLine(90);
  ImGui::PushID(id);
  if (code_box(value, what)) success_toast(state, value + " is copied");
  ImGui::PopID();
}

// What brings internet traffic back while quorvel-net does not run and
// keeps its kill switch: quorvel-net running again, or its restore.
std::string kill_switch_way_back(const PrivateNetworkState& net, const std::optional<std::filesystem::path>& helper) {
  // Without a known path the bare program name stands in, so the sentence is complete either way.
  // With a helper at /opt/q/quorvel-net it ends in "sudo /opt/q/quorvel-net restore."
  const std::string program = helper ? helper->string() : "quorvel-net";
  std::error_code ignored;
  // The overload with an error code does not throw while the page is drawn. A marker that cannot
  // be looked up counts as absent, which gives the wording without systemctl.
  const std::string start = std::filesystem::exists(net.places.systemd_marker, ignored)
                                ? "Start it again with sudo systemctl start quorvel-net"
                                : "Start it again as the administrator";
  return start + ", or take the kill switch away with sudo " + program + " restore.";
}

// The order of the tests decides the sentence. A chosen exit with a name in fourth wins, whatever
// the kill switch says, and only that branch dereferences fourth. A chosen exit without one is a
// warning, worded by whether the kill switch holds. With "off", the kill switch alone decides
// between stopped and direct traffic.
void exit_state_line(const ip::service_answer::ExitState& exit) {
  const bool kill_switch = exit.sixth;
  if (exit.exit != "off" && exit.fourth)
    dot_line(colour::success, "Internet traffic leaves through " + *exit.fourth + ".");
  else if (exit.exit != "off" && kill_switch)
    dot_line(colour::warning,
             "No exit can be used now, so the kill switch stops internet traffic until one is back or you choose "
             "Directly.");
  else if (exit.exit != "off")
    dot_line(colour::warning, "No exit can be used now.");
  else if (kill_switch)
    dot_line(colour::warning, "The kill switch is still on: internet traffic stops.");
  else
    dot_line(colour::muted, "Internet traffic leaves this computer directly.");
}

// Draws from net.exit and status and keeps no state of its own: a click only starts a change, and
// the controls go on showing net.exit until that holds something new.
void exit_section(PrivateNetworkState& net, AppState& state, UiContext& ui, const mesh::ServiceStatus& status,
                  const std::optional<std::filesystem::path>& helper) {
  if (!net.exit) return;
  const auto& exit = *net.exit;
  const bool kill_switch = exit.sixth;
  // The section is left out only when there is nothing to choose, nothing chosen and no kill
  // switch. A kill switch that is still on with "off" has to keep it visible, or nothing here
  // would say why internet traffic stops.
  if (exit.texts.empty() && exit.exit == "off" && !kill_switch) return;
  vspace(4);
  heading_label("Internet through");
  muted_label(
      "Send all internet traffic of this computer through one of your machines. Your machines and, if you like, your "
      "local network are still reached directly.");
  const auto choices = exit_choices(exit.exit, exit.texts);
  std::vector<std::string> labels;
  // One past the end stands for "no choice matches". With three choices, current stays 3 unless
  // one has the key in use. The labels are filled in the same loop, so an index into them is also
  // an index into choices.
  std::size_t current = choices.size();
  for (std::size_t i = 0; i < choices.size(); ++i) {
    labels.push_back(choices[i].label);
    if (choices[i].key == exit.exit) current = i;
  }
  // One running job greys out both the combo and the local network switch, so a second change
  // cannot be started from here before the first ends. Nothing may return between BeginDisabled
  // and EndDisabled, which ImGui needs in pairs.
  const bool busy = net.exits_job.has_value();
  ImGui::BeginDisabled(busy);
  // The exit in use already is no change to ask the service for.
  if (choice_combo("##exit", "Choose", labels, current, {260}) && choices[current].key != exit.exit)
    start_exit_choice(net, state, ui, choices[current].key);
  // The test for "off" comes first, so the switch is not drawn without an exit. A click asks for
  // the opposite of the value shown.
  if (exit.exit != "off" &&
      switch_row("Reach my local network directly",
                     "Printers and other devices next to this computer. Turn it off on networks that you do not trust.",
                     exit.lan))
    start_local_network_choice(net, state, ui, !exit.lan);
  ImGui::EndDisabled();
  // The service is on but cannot reach quorvel-net, whose kill switch it
  // says holds: neither an exit nor Directly brings the traffic back now.
  // A service that predates the word has only its readiness to go by.
  const bool net_unreached = status.net_unreached.value_or(!status.ready);
  // All three have to hold. For a service without the word, ready = false gives net_unreached =
  // true and this branch; ready = true gives the ordinary state line below, even with the kill
  // switch on.
  if (status.on && net_unreached && kill_switch) {
    dot_line(colour::warning,
             "quorvel-net does not run, and its kill switch stops internet traffic until it runs again.");
    muted_label(kill_switch_way_back(net, helper));
  } else {
    exit_state_line(exit);
    // The extra notice belongs to the ordinary state line, and is not shown while the kill switch
    // text above takes its place.
    if (exit.seventh) notice_box(colour::warning, *exit.seventh);
  }
  // Turning the private network off turns the kill switch off, and with it
  // the exit: the choice is not kept for the next time it is on.
  if (exit.exit != "off")
    muted_label(
        "Turning off \u201cLet all programs on this computer use my network\u201d sets this back to Directly (no "
        "exit).");
}

// Draws nothing until net.names is filled. The switch shows names.names and asks for its opposite,
// and is disabled while an earlier change is still running.
void dns_part(PrivateNetworkState& net, AppState& state, UiContext& ui) {
  if (!net.names) return;
  const auto& names = *net.names;
  vspace(4);
  ImGui::BeginDisabled(net.names_job.has_value());
  if (switch_row("Use the DNS settings of my network",
                     "Names, servers and block lists that admins set for everybody. Names of your machines work "
                     "either way.",
                     names.names))
    start_names_choice(net, state, ui, !names.names);
  ImGui::EndDisabled();
  if (names.names) {
    // Whether the network has settings is tested first, so names.third matters only when
    // names.second holds. Settings that leave other names to this computer, with a number of 1200,
    // read "In use. Names that they are not about are asked of this computer’s own servers. 1200
    // names are blocked."
    std::string line = !names.second ? "Your network has none right now."
                       : names.third ? "In use. Your network\u2019s servers answer all names."
                                     : "In use. Names that they are not about are asked of this computer\u2019s own "
                                       "servers.";
    if (names.number != 0) line += fmt::format(" {} names are blocked.", names.number);
    muted_label(line);
  }
  // Outside the test above, so warnings are shown with the switch off too.
  for (const auto& warning : names.texts) notice_box(colour::warning, warning);
}

void subnets_part(PrivateNetworkState& net, AppState& state, UiContext& ui) {
  if (!net.subnets) return;
  const auto& subnets = *net.subnets;
  vspace(4);
  ImGui::BeginDisabled(net.subnets_job.has_value());
  if (switch_row("Use networks behind my machines",
                     "Printers, cameras and servers without Quorvel, which a machine makes reachable. Only what a "
                     "rule allows you goes there.",
                     subnets.subnets))
    start_subnets_choice(net, state, ui, !subnets.subnets);
  ImGui::EndDisabled();
  // Returns only after EndDisabled, which keeps the pair whole. With the switch off, the list and
  // the "none" sentence are both left out.
  if (!subnets.subnets) return;
  for (const auto& entry : subnets.entries) {
    // entry.first holds the reason why a network is not in use; its presence alone turns the dot
    // to a warning. It also takes precedence below: the exception in entry.second is told only for
    // a network that is in use.
    status_dot(entry.first ? colour::warning : colour::success);
    ImGui::SameLine();
    const std::string network = entry.subnet.to_string();
    copyable_text(network, network, "the network");
    ImGui::SameLine();
    muted_label("through " + entry.text);
    if (entry.first)
      coloured_label("Not in use: " + *entry.first, colour::warning);
    else if (entry.second)
      muted_label("Except " + *entry.second + ", which this computer reaches in another way");
  }
  // The total is number, and entries may hold fewer. A total of 12 with 10 entries ends in "And 2
  // more." The subtraction is unsigned, so the greater-than test has to come before it.
  if (subnets.number == 0)
    muted_label("There are none that you may use right now.");
  else if (subnets.number > subnets.entries.size())
    muted_label(fmt::format("And {} more.", subnets.number - subnets.entries.size()));
}

// The early returns run from the most passing state to the most lasting one, and each stands in
// for the rest of the card. What comes after them relies on net.service holding a value and on
// either a status or a helper being there.
void private_network_section(DesktopApp& app, UiContext& ui) {
  auto& net = app.private_network;
  auto& state = app.state;
  // While a change is under way the switch is not drawn at all, so it cannot be clicked a second
  // time.
  if (net.switching != Switching::idle) {
    spinner();
    ImGui::SameLine();
    muted_label("One moment. Your system may ask for an administrator.");
    return;
  }
  if (!net.service) {
    spinner();
    return;
  }
  if (!state.link.in_network()) {
    muted_label("This needs a network. Join one first.");
    return;
  }
  const auto helper = find_sibling_program("quorvel-net");
  const mesh::ServiceStatus* status = net.status();
  // Either one is enough to go on: a service that gives its status can be used without the helper,
  // and a helper can be used where no service answers.
  if (!status && !helper) {
    muted_label("The network service (quorvel-net) is missing. Install Quorvel with its setup to get it.");
    return;
  }
  const std::optional<std::string> network =
      state.link.network_id ? std::optional(crypto::to_hex(*state.link.network_id)) : std::nullopt;
  // True only when the service is on in this very network; on in another one shows as off here.
  // The status is read without a test of its own, so service_in_network may say yes only while
  // net.status() is not null.
  const bool ours = service_in_network(net, network);
  const bool on = ours && status->on;
  // Turning on hands the service this device's record, which the link
  // learns a moment after it connects; a click before that says so.
  if (switch_row("Let all programs on this computer use my network",
                     "Browsers, databases and other programs reach your machines by name or address, on the ports "
                     "that a rule allows.",
                     on)) {
    // The hint tells the change how to reach the service. Without a status the check further up
    // has made sure of a helper, so the hint is then its path; with a status it stays ServiceRuns.
    SetUpHint hint = set_up_hint::ServiceRuns{};
    if (!status && helper) hint = set_up_hint::Program{*helper};
    start_private_network_change(net, state, ui, !on, std::move(hint));
  }
  // Both this and the next test look into the same variant, so at most one of the two texts
  // appears.
  if (std::holds_alternative<service_seen::NotSetUp>(*net.service))
    muted_label(
        "The network service is not set up. Turning this on sets it up. Your system may ask for an "
        "administrator once.");
  if (auto* cannot = std::get_if<service_seen::CannotAsk>(&*net.service))
    notice_box(colour::warning, "Turning this on sets it up for you: " + cannot->error + ".");
  // Told only when the other network's service is on and its name is known, because the switch
  // above shows off in that case and turning it on has a cost elsewhere.
  if (status && !ours && status->on && status->network_name)
    notice_box(colour::warning,
               "It is connected to " + *status->network_name + " now. Turning it on here moves it to this network.");
  if (ours) {
    // Starts with a space because it is put straight after a full sentence: "On. This computer is
    // laptop in Home." If the member or the network name is missing it is empty, and the sentence
    // stands alone.
    const std::string suffix = status->member && status->network_name
                                   ? " This computer is " + status->member->name + " in " + *status->network_name + "."
                                   : std::string();
    // A service that predates the watch's own word has only its problem
    // text to go by.
    const bool server_answers = status->server_answers.value_or(!status->problem.has_value());
    // Tested from off to working to half working. A ready service without its own word about the
    // server, but with a problem text, has server_answers = false and gets the sentence about the
    // server not answering.
    if (!status->on)
      dot_line(colour::muted, "Off.");
    else if (status->ready && server_answers)
      dot_line(colour::success, "On." + suffix);
    else if (status->ready)
      dot_line(colour::warning, "On, but Quorvel\u2019s server does not answer right now." + suffix);
    else
      dot_line(colour::warning, "On, but not working yet.");
    if (status->problem) notice_box(colour::warning, *status->problem);
    for (const auto& problem : status->problems) notice_box(colour::warning, problem);
    // Asks for "on" although it is on already. A service that says itself that the server answers
    // gets no button, even with a problem text.
    if (status->on && status->problem && !server_answers && text_button("Connect again"))
      start_private_network_change(net, state, ui, true, set_up_hint::ServiceRuns{});
    // Names, addresses, DNS and networks behind machines are shown only while the service is on
    // and ready.
    if (status->on && status->ready) {
      if (status->dns_name) name_row(state, "name", "Name", *status->dns_name, "the name");
      if (status->addresses) {
        // The row shows the address that ipv4_of_service gives back, not the one in the status,
        // because the two can differ on this computer. The translated flag brings the explanation
        // below the rows.
        const MachineIpv4 v4 = ipv4_of_service(*status, status->addresses->v4);
        name_row(state, "v4", "IPv4", v4.address.to_string(), "the address");
        name_row(state, "v6", "IPv6", status->addresses->v6.to_string(), "the address");
        if (v4.translated)
          coloured_label(
              "Another program uses your network\u2019s IPv4 range on this computer, so the IPv4 addresses that "
              "Quorvel shows here are only valid here. Names and IPv6 addresses are the same everywhere.",
              colour::warning);
      }
      dns_part(net, state, ui);
      subnets_part(net, state, ui);
    }
    // Stands outside the test for on and ready, because the kill switch can stop traffic when the
    // service is neither, and the person then needs this text most.
    exit_section(net, state, ui, *status, helper);
  }
  // Any difference counts, not just an older service. The helper has to be there because the
  // update hands over its path.
  if (status && helper && status->version != version_text) {
    coloured_label(fmt::format("The service is still version {}, and this is {}.", status->version, version_text),
                   colour::warning);
    // Passes the position that the switch shows, not its opposite as a click on the switch does.
    if (text_button("Update it")) start_private_network_change(net, state, ui, on, set_up_hint::Program{*helper});
  }
  if (net.error) notice_box(colour::error, *net.error);
}

// Needs ssh.tool to hold a value, which both callers check first. The answer is not waited for:
// ssh_section collects it from status_job in a later frame.
void start_ssh_status(SshState& ssh, AppState& state, UiContext& ui) {
  ssh.status_job = spawn_ui_job(state.executor, ui.repainter(), ssh_command_job(*ssh.tool, "status"));
}

void refresh_ssh_state(SshState& ssh, AppState& state, UiContext& ui) {
  ssh.tool = ssh.find_tool();
  ssh.on = ssh_access_is_on(files::home_folder());
  ssh.show_all = false;
  // A change that is still running keeps its job; ssh_section asks for the status itself once that
  // ends. Otherwise the old error and question are dropped, but ssh.status stays, so the known
  // machines remain on screen until the new answer comes.
  if (ssh.switch_job) return;
  ssh.error.reset();
  ssh.status_job.reset();
  if (ssh.tool && ssh.on) start_ssh_status(ssh, state, ui);
}

void set_ssh_access(SshState& ssh, AppState& state, UiContext& ui, bool on) {
  if (!ssh.tool) return;
  ssh.error.reset();
  // An answer to a question asked before the change would describe the old state, so its job is
  // dropped before the new command starts.
  ssh.status_job.reset();
  // Remembers the direction, since ssh_section needs it to choose the toast when the job ends.
  ssh.switching = on ? SshSwitching::on : SshSwitching::off;
  ssh.switch_job = spawn_ui_job(state.executor, ui.repainter(), ssh_command_job(*ssh.tool, on ? "on" : "off"));
}

// Keeps the order of the lines and gives an empty list when none is of this kind, which callers
// use to leave out that part.
std::vector<std::string> ssh_names(const std::vector<SshStatusLine>& lines, SshKind kind) {
  std::vector<std::string> out;
  for (const auto& line : lines)
    if (line.kind == kind) out.push_back(line.name);
  return out;
}

constexpr std::size_t ssh_rows_shown = 5;

void ssh_section(SshState& ssh, AppState& state, UiContext& ui) {
  if (!ssh.tool) {
    muted_label("SSH access goes through Quorvel's command line (qv), which this installation does not have.");
    return;
  }
  // Finished jobs are taken before anything is drawn, so this frame shows the new state. The
  // switch job comes first because its end throws away the old status and may start a new
  // question.
  if (auto outcome = take_job_result(ssh.switch_job)) {
    if (auto* failed = std::get_if<Failed>(&*outcome))
      ssh.error = as_sentence(failed->text);
    else
      success_toast(state, ssh.switching == SshSwitching::on ? "SSH programs on this computer can reach your machines"
                                                             : "SSH programs on this computer no longer use Quorvel");
    ssh.switching = SshSwitching::none;
    // Read again from the home folder instead of taken from the wish, so the switch shows what is
    // there after a failed command too.
    ssh.on = ssh_access_is_on(files::home_folder());
    // Without this the old machine list would pass for the new one, and the spinner below would
    // not show.
    ssh.status.reset();
    if (ssh.on) start_ssh_status(ssh, state, ui);
  }
  // A failed question sets the error and leaves an earlier list in place.
  if (auto outcome = take_job_result(ssh.status_job)) {
    if (auto* done = std::get_if<Done<std::string>>(&*outcome))
      ssh.status = parse_ssh_status(done->value);
    else
      ssh.error = as_sentence(std::get<Failed>(*outcome).text);
  }
  const bool switching = ssh.switch_job.has_value();
  if (switch_row("Let SSH programs reach my machines",
                     "For ssh, scp, git, Ansible and editors that know nothing else. You do not need it for the "
                     "terminals and files here.",
                     ssh.on, switching))
    set_ssh_access(ssh, state, ui, !ssh.on);
  // A question asked while a list is already known runs without a spinner; only a change or the
  // first list shows one.
  if (switching || (ssh.status_job && !ssh.status)) {
    spinner();
    ImGui::SameLine();
    muted_label(switching ? "One moment\u2026" : "Looking at your machines\u2026");
  }
  if (ssh.error) notice_box(colour::error, *ssh.error);
  if (switching || !ssh.on || !ssh.status) return;
  const auto& lines = *ssh.status;
  // An empty list means that the question was answered and found no machines, unlike a missing
  // status, which has returned just above.
  if (lines.empty()) {
    muted_label("There are no machines in your network yet.");
    return;
  }
  const auto allowed = ssh_names(lines, SshKind::allowed);
  if (!allowed.empty()) {
    muted_label(
        "Use these names in any SSH program. Write the user you have on that machine before the @. The machine "
        "needs an SSH server, which asks for your key or password as always.");
    // With 8 names, 5 rows and "Show all 8" appear; with 5 or fewer, all rows and no button.
    // Entering the tab folds the list again through refresh_ssh_state.
    const std::size_t shown = ssh.show_all ? allowed.size() : std::min(allowed.size(), ssh_rows_shown);
    for (std::size_t i = 0; i < shown; ++i) {
      ImGui::PushID(static_cast<int>(i));
      if (code_box("ssh user@" + allowed[i])) success_toast(state, "Command copied");
      ImGui::PopID();
    }
    if (!ssh.show_all && allowed.size() > ssh_rows_shown && text_button(fmt::format("Show all {}", allowed.size())))
      ssh.show_all = true;
  }
  const auto added = ssh_names(lines, SshKind::added_since);
  if (!added.empty()) {
    coloured_label("New since you turned it on: " + join_names(added) + ".", colour::warning);
    ImGui::SameLine();
    // Runs the same "on" command again although access is on already, and asks for a new status
    // when it ends.
    if (text_button("Add")) set_ssh_access(ssh, state, ui, true);
  }
  const auto no_rule = ssh_names(lines, SshKind::no_rule);
  if (!no_rule.empty()) {
    muted_label("No rule lets you use port 22 of " + join_names(no_rule) + ".");
    // Only an admin gets the way to the rules; a member reads just the sentence. The page is
    // changed through an event, not from inside the drawing code.
    if (state.is_admin()) {
      ImGui::SameLine();
      if (text_button("Add a rule")) state.events.push_back(app_event::OpenPage{Page::access});
    }
  }
}

// Leaving takes two clicks: the first only sets page.leaving, and later frames then show what it
// costs, with Leave and Stay. Joining from here pushes the same LeftNetwork event as leaving does.
void membership_card(ThisComputerPage& page, AppState& state) {
  if (!state.link.network_id) {
    muted_label("This device is not in a network.");
    if (accent_button(std::nullopt, "Join a network")) state.events.push_back(app_event::LeftNetwork{});
    return;
  }
  // A removed device still knows its network until it joins another: it is
  // in none of them.
  if (state.link.state.status == LinkStatus::removed) {
    coloured_label("This device was removed from its network.", colour::warning);
    if (accent_button(std::nullopt, "Join a network")) state.events.push_back(app_event::LeftNetwork{});
    return;
  }
  plain_label("This device is in " + state.link.network_name.value_or("its network") + ".");
  if (!page.leaving) {
    if (plain_button(std::nullopt, "Leave network")) page.leaving = true;
    return;
  }
  // Shown only when leave_cost_text has something to say; the two sentences about the device and
  // the invite appear in every case.
  if (auto cost = leave_cost_text(state)) notice_box(colour::warning, *cost);
  muted_label(left_device_stays_text);
  if (icon_button(std::nullopt, "Leave", danger_colours)) {
    // Cleared before the event goes out, so the card does not open on the question again once the
    // device is in a network.
    page.leaving = false;
    state.events.push_back(app_event::LeftNetwork{});
  }
  ImGui::SameLine();
  if (plain_button(std::nullopt, "Stay")) page.leaving = false;
  ImGui::SameLine();
  muted_label("You need a new invite to come back.");
}

}  // namespace

void this_computer_tab(DesktopApp& app, UiContext& ui) {
  auto& page = app.this_computer;
  // State is brought up to date before the cards read it: the SSH state only when the tab is
  // entered, the agent's state in every frame.
  if (enter_this_computer(page, ui)) refresh_ssh_state(page.ssh, app.state, ui);
  poll_agent_state(page, app, ui);
  // ImGui needs EndChild for each BeginChild whatever it returned, so nothing in between may
  // return early. The cards scroll together in this child.
  ImGui::BeginChild("##this-computer", {0, 0}, false);
  card("##remote-access", "Remote access", [&] { remote_access_section(page, app, ui); });
  card("##private-network", "Private network", [&] { private_network_section(app, ui); });
  card("##ssh", "SSH", [&] { ssh_section(page.ssh, app.state, ui); });
  card("##membership", "Membership", [&] { membership_card(page, app.state); });
  // Admins have the card on the Names tab, with its switch; a member sees
  // it here once the network's signed rules say what HTTPS is.
  if (!app.state.is_admin() && app.state.link.network_id) {
    // Called before the data is looked at, and in every frame for a member in a network; the card
    // itself appears only once there is a value.
    keep_https_card(app, ui);
    if (app.names.https.data.value) framed_card("##https", 0, [&] { https_section(app, ui, std::nullopt); });
  }
  if (!app.state.is_admin()) card("##who-decides", "Who decides", [&] { who_decides_body(app, false); });
  ImGui::EndChild();
  // Drawn after EndChild, so the dialogs belong to the window around the cards and not to the
  // scrolling child.
  this_computer_dialogs(page, app, ui);
}

}  // namespace quorvel::desktop
