// A machine's details dialog: its names and addresses with commands to
// paste, whether it stays awake, how this computer reaches it, its logs,
// and for admins the networks behind it, its exit, its tags and its removal.

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

#include "base/clock.hpp"
#include "crypto/encoding.hpp"
#include "crypto/endpoint_id.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/machines/addresses.hpp"
#include "desktop/machines/connection_report.hpp"
#include "desktop/machines/machine_actions.hpp"
#include "desktop/machines/machine_jobs.hpp"
#include "desktop/machines/machine_texts.hpp"
#include "desktop/machines/network_map.hpp"
#include "desktop/pages/machines_parts.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "mesh/control/signed_edit.hpp"
#include "proto/address.hpp"

namespace quorvel::desktop {

namespace {

constexpr std::string_view awake_title = "Keep this machine awake";
constexpr std::string_view awake_text =
    "It stays reachable instead of going to sleep when nobody uses it. The screen may still turn off. A laptop also "
    "stays awake with its lid closed, on battery too, so do not put it in a bag like that.";

// True when any of the given bits is set, so ask for one permission at a time.
bool has(const proto::Device& d, std::uint8_t bit) { return (d.access.bits & bit) != 0; }

void detail_row(AppState& state, std::string_view label, const std::string& value, bool mono) {
  // Every row's copy button has the same ID, so the label is pushed to tell the rows apart.
  ImGui::PushID(label.data(), label.data() + label.size());
  const float width = ImGui::GetContentRegionAvail().x;
  const float x = ImGui::GetCursorPosX(), y = ImGui::GetCursorPosY();
  const float copy_x = x + width - points(28);
  muted_label(label);
  // The value starts 150 points in, or at 35% of the width if that is less. At a scale of 1, a
  // width of 300 gives 105 and a width of 600 gives 150.
  ImGui::SameLine(x + std::min(points(150), 0.35f * width));
  // A long value wraps before the copy button, never under it.
  if (mono) ImGui::PushFont(ui_fonts().mono);
  plain_label(value, copy_x - points(6));
  if (mono) ImGui::PopFont();
  const float bottom = ImGui::GetCursorPosY();
  ImGui::SameLine(copy_x);
  ImGui::SetCursorPosY(y - points(5));
  if (copy_button("##copy", value, label)) success_toast(state, fmt::format("{} copied", label));
  // The copy button was placed by moving the cursor back up to the row's first line. The next row
  // has to start below the lower of the two, or it would overlap a value that wrapped.
  ImGui::SetCursorPosY(std::max(bottom, ImGui::GetCursorPosY()));
  ImGui::PopID();
}

// Holds views, not copies: the texts must outlive the line, as the literals in reach_line do.
struct ReachLine {
  std::string_view text;
  Rgba colour;
  std::optional<std::string_view> note;
};

ReachLine reach_line(PrivateReach reach) {
  switch (reach) {
    case PrivateReach::reachable:
      return {"Programs can reach it", colour::success, std::nullopt};
    case PrivateReach::no_connections:
      return {"Takes no connections", colour::muted, std::nullopt};
    case PrivateReach::offline:
      return {"Offline", colour::muted, std::nullopt};
    case PrivateReach::not_set_up:
      return {"Not set up on that machine yet", colour::muted,
              "Install the newest Quorvel on that machine and open it there once. It sets up the rest by itself."};
    case PrivateReach::no_rule:
      return {"No rule lets you use its ports", colour::muted, "An admin can allow it under Access."};
  }
  // Reached only for a value that no case names; it gives an empty, muted line.
  return {"", colour::muted, std::nullopt};
}

void machine_addresses_table(DesktopApp& app, const proto::Device& d) {
  auto& state = app.state;
  // Null until the link has a map. entry is then null as well, which leaves out the DNS name, the
  // private IPv6 and the SSH command, while the rows from the device's own record still appear.
  const proto::Map* map = state.link.map ? &*state.link.map : nullptr;
  machine_status_row(d);
  vspace(4);
  detail_row(state, "Name", d.name, false);
  const proto::Peer* entry = map ? map_entry(*map, d.id) : nullptr;
  std::optional<std::string> dns_name, ipv4;
  if (entry) {
    dns_name = proto::private_dns_name(*map, *entry);
    detail_row(state, "DNS name", *dns_name, true);
  }
  if (const auto address = shown_ipv4(app, d.id)) {
    ipv4 = address->address.to_string();
    // A translated address holds on this computer only, so its label says so before somebody
    // copies it elsewhere.
    detail_row(state, address->translated ? "Private IPv4 (only here)" : "Private IPv4", *ipv4, true);
  }
  if (entry) detail_row(state, "Private IPv6", proto::private_ipv6(map->ranges, entry->id).to_string(), true);
  const auto public_ones = public_addresses(d.addrs.direct);
  // Shows two public addresses at most, in the order in which public_addresses returns them.
  for (std::size_t i = 0; i < public_ones.size() && i < 2; ++i)
    detail_row(state, public_ones[i].is_v6() ? "Public IPv6" : "Public address", public_ones[i].to_string(), true);
  detail_row(state, "Machine ID", crypto::format_endpoint_id(d.id), true);
  if (!d.info.hostname.empty() && d.info.hostname != d.name) detail_row(state, "Host name", d.info.hostname, false);
  if (!d.info.os.empty()) detail_row(state, "System", fmt::format("{} {}", os_label(d.info.os), d.info.arch), false);
  if (!d.info.version.empty()) detail_row(state, "Quorvel build", d.info.version, true);
  if (d.user) detail_row(state, "Belongs to", *d.user, false);
  if (!d.tags.empty()) {
    std::string tags;
    for (const auto& t : d.tags) tags += (tags.empty() ? "" : ", ") + t;
    detail_row(state, "Tags", tags, false);
  }
  // Without a map nothing is said about reach. With a map that lacks this machine, the text says
  // that its addresses are still to come.
  if (map) {
    vspace(6);
    if (entry) {
      const auto line = reach_line(private_reach(d, *entry));
      status_dot(line.colour);
      ImGui::SameLine();
      plain_label(line.text);
      if (line.note) muted_label(*line.note);
    } else {
      muted_label("Addresses for other programs appear once your network's control plane gives them out.");
    }
  }
  // Each command needs a name or address found above, so a machine may get both, one or neither;
  // the heading is left out with none.
  std::vector<std::pair<std::string_view, std::string>> commands;
  if (dns_name)
    commands.emplace_back("SSH, for a machine with an SSH server (write your user there before the @)",
                          "ssh user@" + *dns_name);
  if (ipv4) commands.emplace_back("Whether the private network reaches it", "ping " + *ipv4);
  if (!commands.empty()) {
    vspace(8);
    heading_label("Commands to paste");
    for (const auto& [what, command] : commands) {
      muted_label(what);
      if (code_box(command)) success_toast(state, "Command copied");
    }
  }
  vspace(6);
}

// With no answer and no job, draws nothing: the question was not asked. A first question under way
// shows a disabled switch, a failure shows its text, and only an answer gives a switch to use.
void machine_awake_text(DesktopApp& app, UiContext& ui, MachinesPage::Details& details) {
  auto& state = app.state;
  if (!details.awake) {
    if (!details.awake_job) return;
    ImGui::BeginDisabled();
    switch_row(awake_title, "Asking the machine\u2026", false);
    ImGui::EndDisabled();
    return;
  }
  if (const auto* failed = std::get_if<Failed>(&*details.awake)) {
    muted_label("Whether it stays awake is not known. " + failed->text);
    return;
  }
  const auto& answer = std::get<Done<proto::AwakeState>>(*details.awake).value;
  // The switch shows what the machine last said until it answers the
  // change: a refused change leaves it as it was.
  ImGui::BeginDisabled(details.awake_job.has_value() || !state.endpoint);
  // A click sends the opposite of awake_wanted but does not change it here; machine_details_dialog
  // does that when a good answer arrives. The endpoint and the running job are tested again,
  // because the new job needs the one and would replace the other.
  if (switch_row(awake_title, awake_text, details.awake_wanted) && state.endpoint && !details.awake_job) {
    details.awake_job = spawn_ui_job<proto::AwakeState>(
        state.executor, ui.repainter(), keep_awake_job(state.endpoint, details.id, !details.awake_wanted));
  }
  ImGui::EndDisabled();
  if (answer.problem) notice_box(colour::warning, "It may still go to sleep: " + *answer.problem);
}

void connection_check_notes(const mesh::trust::ConnectionCheck& check, const std::string& machine) {
  const auto notes = describe_connection_path(check);
  status_dot(connection_is_clear(check) ? colour::success : colour::warning);
  ImGui::SameLine();
  plain_label(connection_summary(check, machine));
  ImGui::PushFont(ui_fonts().mono);
  for (const auto& line : path_lines(check)) muted_label(line);
  for (const auto& line : internet_lines(check, machine)) muted_label(line);
  ImGui::PopFont();
  for (const auto& note : notes) notice_box(colour::warning, note);
}

// How this computer reaches the machine, checked when asked.
void machine_reach_status(DesktopApp& app, UiContext& ui, MachinesPage::Details& details, const std::string& machine) {
  vspace(6);
  // One check at a time: the button stays disabled until machine_details_dialog has taken the
  // result out of details.check.
  ImGui::BeginDisabled(details.check.has_value() || !app.state.endpoint);
  const bool check = plain_button(std::nullopt, details.check ? "Checking\u2026" : "Check the connection");
  ImGui::EndDisabled();
  ImGui::SameLine();
  muted_label("Directly or through a relay, and whether another VPN slows it down.");
  if (check && !details.check && app.state.endpoint)
    details.check = spawn_ui_job<mesh::trust::ConnectionCheck>(
        app.state.executor, ui.repainter(), mesh::trust::check_connection_ways(app.state.endpoint, details.id));
  // An earlier outcome stays in sight while a new check runs, as it is replaced only when the next
  // one arrives.
  if (details.checked) {
    vspace(6);
    if (const auto* done = std::get_if<Done<mesh::trust::ConnectionCheck>>(&*details.checked))
      connection_check_notes(done->value, machine);
    else
      muted_label("Not reached: " + std::get<Failed>(*details.checked).text);
  }
}

}  // namespace

// Takes the snapshot and the service's status separately, so it works without a DesktopApp; the
// overload below fills them in from one. A missing map is passed as null and a missing network as
// an empty optional.
std::optional<MachineIpv4> shown_ipv4(const LinkSnapshot& link, const mesh::ServiceStatus* service,
                                      const proto::EndpointId& machine) {
  // machine_ipv4 gets the network's ID as hex text, not as bytes.
  const std::optional<std::string> network =
      link.network_id ? std::optional(crypto::to_hex(*link.network_id)) : std::nullopt;
  return machine_ipv4(link.map ? &*link.map : nullptr, network, service, machine);
}

std::optional<MachineIpv4> shown_ipv4(const DesktopApp& app, const proto::EndpointId& machine) {
  return shown_ipv4(app.state.link, app.private_network.status(), machine);
}

void machine_status_row(const proto::Device& machine) {
  status_dot(machine.online ? colour::success : colour::muted);
  ImGui::SameLine();
  plain_label(online_or_last_seen(machine, real_clock().now_ms()));
  if (const auto date = last_seen_date(machine)) {
    ImGui::SameLine();
    muted_label("(" + *date + ")");
  }
}

// Builds the details aside and moves them in whole, so that nothing remains of a dialog that was
// open before: its tag text, its check or its armed removal. The awake job gets no wanted value
// here and so only asks; the switch later passes true or false.
void open_machine_details(DesktopApp& app, UiContext& ui, const proto::Device& d) {
  auto& state = app.state;
  MachinesPage::Details details{d.id};
  // Joins the tags in the form in which the field expects them, such as "prod, eu". Saving
  // compares the edited text with the machine's tags.
  for (const auto& t : d.tags) details.tags += (details.tags.empty() ? "" : ", ") + t;
  // Asking needs no permission, but only a person who may run commands
  // there can change it, so nobody else is shown the switch.
  if (d.online && has(d, proto::Permissions::exec) && state.endpoint)
    details.awake_job = spawn_ui_job<proto::AwakeState>(state.executor, ui.repainter(),
                                                        keep_awake_job(state.endpoint, d.id, std::nullopt));
  app.machines.details = std::move(details);
}

// Runs in three steps each frame: take finished results, draw the dialog, then act on what was
// clicked. Without details there is no dialog, and the function returns at once.
void machine_details_dialog(DesktopApp& app, UiContext& ui) {
  auto& state = app.state;
  auto& page = app.machines;
  if (!page.details) return;
  auto& details = *page.details;
  const auto& all = state.machines;
  const auto it = std::find_if(all.begin(), all.end(), [&](const proto::Device& d) { return d.id == details.id; });
  // A machine that left the network takes its dialog with it.
  if (it == all.end()) {
    page.details.reset();
    return;
  }
  // A copy, so that the rest of the frame does not depend on an iterator into state.machines,
  // which the calls below could invalidate.
  const proto::Device machine = *it;
  if (auto outcome = take_job_result(details.check)) details.checked = std::move(*outcome);
  if (auto outcome = take_job_result(details.awake_job)) {
    // Read before the outcome is moved away on the next line. Only a good answer sets the switch's
    // value; a failure leaves it and shows its text instead.
    if (const auto* done = std::get_if<Done<proto::AwakeState>>(&*outcome)) details.awake_wanted = done->value.on;
    details.awake = std::move(*outcome);
  }
  // Clicks only set these flags. Resetting the details inside the callback would destroy the
  // object that the callback is still using, so that waits until the dialog has been drawn.
  bool close = false, show_logs = false, save_tags = false, remove = false;
  std::optional<std::string> terminal_as;
  const bool open = modal_dialog("edit-machine", machine.name, 520, [&](bool&) {
    // The content scrolls within the window's work height less 230 points, but gets at least 120.
    // At a scale of 1, a height of 900 leaves 670, and a height of 300 gives 120.
    const float most = std::max(points(120), ImGui::GetMainViewport()->WorkSize.y - points(110) - points(120));
    ImGui::BeginChild("##details", {0, most}, false);
    machine_addresses_table(app, machine);
    machine_awake_text(app, ui, details);
    // A check made stays in sight when the machine goes away meanwhile.
    if (machine.online || details.check || details.checked) machine_reach_status(app, ui, details, machine.name);
    if (machine.online) {
      if (has(machine, proto::Permissions::read)) {
        vspace(6);
        if (plain_button(Icon::page, "Show logs")) show_logs = true;
        ImGui::SameLine();
        muted_label("What Quorvel's programs wrote there, to find out what went wrong.");
      }
    }
    terminal_as = run_as_choice_form(app.run_as, app, ui, machine);
    // Only a member device of the network has tags and can be removed;
    // a machine saved by its ID is not one.
    if (state.is_admin() && machine.status == proto::DeviceStatus::Active) {
      if (machine_offer_sections(app, ui, machine)) close = true;
      vspace(8);
      // A refusal speaks of the text as it was saved, so any edit clears it.
      if (labelled_text_field("Tags, separated by commas", "##tags", details.tags, "prod, eu").changed)
        details.tags_refused.reset();
      if (details.tags_refused) coloured_label(*details.tags_refused, colour::error);
      muted_label("Access rules can allow things on every machine with a tag.");
      vspace(6);
      // Saving tags and removing the machine share one job slot, so both are disabled while either
      // runs.
      ImGui::BeginDisabled(page.action_job.has_value());
      if (accent_button(std::nullopt, "Save tags")) save_tags = true;
      ImGui::SameLine();
      // Removal takes two clicks: the first arms it, and a later frame draws the button that
      // confirms. The flag lives in the details, so closing the dialog disarms it.
      if (!details.remove_armed) {
        if (plain_button(Icon::trash, "Remove machine")) details.remove_armed = true;
      } else if (icon_button(Icon::trash, "Yes, remove it", danger_colours)) {
        remove = true;
      }
      ImGui::EndDisabled();
      if (details.remove_armed) {
        coloured_label("Nobody in the network can reach it afterwards.", colour::warning);
        if (auto copies = files::copies_stopped_by_removal(app.files, machine.id)) coloured_label(*copies, colour::warning);
      }
    } else {
      vspace(8);
      if (plain_button(std::nullopt, "Close")) close = true;
    }
    ImGui::EndChild();
  });
  // May hold no client. The two jobs below test for it and for the network before they dereference
  // either.
  const auto client = rules_client_of(state);
  if (save_tags) {
    const auto changes = tag_changes(machine.tags, details.tags);
    // A refusal keeps the dialog open, with its reason under the field. Without one the dialog
    // closes, and a job starts only if some tag changed.
    details.tags_refused = tag_refusal(changes);
    if (!details.tags_refused) {
      close = true;
      if (!changes.empty() && client && state.link.network_id)
        page.action_job = spawn_ui_job<std::string>(
            state.executor, ui.repainter(),
            tags_job(*client, *state.link.network_id, machine.name, changes.add, changes.remove));
    }
  }
  // Passes both name and ID to the job. If the client or the network is missing, nothing starts
  // and the dialog stays open.
  if (remove && client && state.link.network_id) {
    close = true;
    page.action_job = spawn_ui_job<std::string>(
        state.executor, ui.repainter(), remove_machine_job(*client, *state.link.network_id, machine.name, machine.id));
  }
  if (show_logs) {
    open_machine_logs(app, ui, machine);
    close = true;
  }
  if (terminal_as) {
    // Leaves the opening to whoever handles the queued event, so the terminal does not depend on
    // this dialog, which closes now.
    state.events.push_back(app_event::OpenTerminal{machine.name, machine.id, std::move(terminal_as)});
    close = true;
  }
  // Has to come last: details is a reference into page.details, and the steps above still use it.
  // Any job in page.action_job is kept outside it and carries on.
  if (!open || close) page.details.reset();
}

}  // namespace quorvel::desktop
