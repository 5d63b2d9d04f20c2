// What the Machines page says above its list: trouble with the network's
// signed rules, and the offer to add this computer. Both read this device's
// keeper and the app's state only; neither asks the control plane.

#include <imgui.h>

#include <algorithm>

#include "base/clock.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/netset/settings_pages.hpp"
#include "desktop/pages/machines_parts.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "mesh/rules/keeper.hpp"

namespace quorvel::desktop {

namespace {

// In milliseconds, the unit of the clock's now_ms: 14 × 86'400'000. The comparison below is
// strict, so a recovery code used exactly this long ago no longer warns.
constexpr std::uint64_t recovery_warning_ms = 1'209'600'000;  // 14 days

// Every device that signs is this app or this computer's own agent, and no
// recovery code can stand in for them.
bool depends_on_this_computer(DesktopApp& app, const proto::Header& header, const proto::Bytes32& self) {
  // std::all_of is true for an empty range, so without the second test a header that lists no
  // signers would count as depending on this computer.
  if (header.recovery || header.signers.empty()) return false;
  return std::all_of(header.signers.begin(), header.signers.end(), [&](const proto::Bytes32& key) {
    // Only the key is known here, so no device info goes along; the check in
    // add_this_computer_card has a whole device and passes its info too.
    return key == self || app.state.local_agent.is_local_agent(key, nullptr);
  });
}

}  // namespace

void rules_trouble_notice(DesktopApp& app) {
  const auto& link = app.state.link;
  // The keeper is looked up by this device's key and the network's ID, so without either one there
  // is nothing to report.
  if (!link.network_id || !app.state.endpoint) return;
  const proto::Bytes32 self = app.state.endpoint->id();
  auto keeper = mesh::rules::shared_keeper(self, *link.network_id, std::nullopt);
  std::optional<std::string> note;
  {
    // The lock covers only the copy of the error text; the notice is drawn from that copy after
    // the lock is released. A sync error hides a load error when both are set.
    std::lock_guard lock(keeper->state_mutex);
    note = keeper->state.sync_error ? keeper->state.sync_error : keeper->state.load_error;
  }
  if (note) {
    notice_box(colour::error, "The network\u2019s rules cannot be checked. " + as_sentence(*note));
    vspace(8);
  }
  // An error above does not end the function: rules that the keeper still holds are examined too,
  // so an error and a warning can stand together. The test for empty headers also makes the back()
  // further down valid.
  const auto rules = mesh::rules::keeper_rules(*keeper);
  if (!rules || rules->headers.empty()) return;
  if (const auto& used = rules->document.recovered) {
    const std::uint64_t now = real_clock().now_ms();
    // The times are unsigned. If the recorded time lies ahead of this clock, the plain difference
    // would wrap to a huge age and hide the warning; age 0 shows it.
    const std::uint64_t age = now > used->time_ms ? now - used->time_ms : 0;
    // The device that the recovery names gets no warning about itself. While this device's own
    // name is unknown, the warning shows.
    if (age < recovery_warning_ms && (!link.my_name || *link.my_name != used->device)) {
      notice_box(colour::warning, "The recovery code of this network was used " + time_ago(used->time_ms, now) +
                                      ", and " + used->device +
                                      " is its first admin\u2019s device since then. If nobody you know did that, "
                                      "somebody else controls the network.");
      vspace(8);
    }
  }
  const auto& header = rules->headers.back().header;
  const bool signs = std::find(header.signers.begin(), header.signers.end(), self) != header.signers.end();
  // Both tests must hold. Signers {this app, local agent} show the card; {this app, a second
  // computer} do not, and neither does {local agent} alone, since this app does not sign then.
  if (!signs || !depends_on_this_computer(app, header, self)) return;
  list_card(ImGui::GetContentRegionAvail().x, [&] {
    heading_label("Your network depends on this computer");
    muted_label(
        "Only admins\u2019 devices can change it, and they are all on this computer. If you lose it, nobody can "
        "change the network any more, and we cannot help. Make a recovery code, or make a second computer an "
        "admin\u2019s device.");
    vspace(4);
    if (accent_button(std::nullopt, "Make a recovery code")) {
      if (auto started = start_recovery_code(app.settings_pages.trust, code_purpose::First{}); !started)
        error_toast(app.state, as_sentence(started.error().text()));
    }
  });
  vspace(14);
}

void add_this_computer_card(DesktopApp& app) {
  auto& state = app.state;
  if (app.machines.this_computer_dismissed || !state.is_admin() || !state.link.in_network()) return;
  // One machine that is this computer's agent is enough to hide the card, whatever its position in
  // the list.
  const bool listed = std::any_of(state.machines.begin(), state.machines.end(), [&](const proto::Device& d) {
    return state.local_agent.is_local_agent(d.id, &d.info);
  });
  if (listed) return;
  list_card(ImGui::GetContentRegionAvail().x, [&] {
    heading_label("This computer is not in the list yet");
    muted_label("Add it to open its shells, files and screen from your other devices.");
    vspace(4);
    // The click only queues an event. The card is decided anew in each frame and goes away once
    // the list holds this computer or "Not now" was clicked.
    if (accent_button(Icon::add, "Add this computer")) state.events.push_back(app_event::AddThisComputer{});
    ImGui::SameLine();
    if (plain_button(std::nullopt, "Not now")) app.machines.this_computer_dismissed = true;
  });
  vspace(14);
}

}  // namespace quorvel::desktop
