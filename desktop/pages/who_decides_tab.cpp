// The Network page's Who decides tab: whether the network's server or the
// admins' devices decide, who signs, the fingerprint, how far post-quantum
// keys and the machines' checks have come, and the recovery code. It reads
// this device's keeper of the signed rules only.

#include <imgui.h>

#include <algorithm>

#include "desktop/app/desktop_app.hpp"
#include "desktop/netset/settings_pages.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/pages/remote_access.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/settings_cards.hpp"
#include "mesh/rules/keeper.hpp"
#include "mesh/rules/questions.hpp"

namespace quorvel::desktop {

namespace {

void status_line(Rgba dot, std::string_view text) {
  status_dot(dot);
  ImGui::SameLine();
  plain_label(text);
}

// How long after a new version of the rules a machine that has not checked it yet is described as
// catching up.
constexpr std::uint64_t machines_catch_up_ms = 60'000;

bool contains(const std::vector<proto::Bytes32>& keys, const proto::Bytes32& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The recovery code's dialog lives in the settings pages' trust prompt, which is handed over here
// to be started. If the start fails, the person gets a toast.
void open_code(DesktopApp& app, CodePurpose purpose) {
  if (auto started = start_recovery_code(app.settings_pages.trust, std::move(purpose)); !started)
    error_toast(app.state, as_sentence(started.error().text()));
}

// Draws the state of a network with signed rules. The newest header is the last one, so the list
// of headers must not be empty. Everybody sees the signers, the fingerprint and the post-quantum
// keys; what follows is for the signing devices.
void signed_rules_status(DesktopApp& app, const mesh::rules::CheckedRules& rules, const proto::Bytes32& self,
                         mesh::rules::Keeper& keeper) {
  const auto& header = rules.headers.back().header;
  const auto& devices = rules.document.devices;
  status_line(colour::success, "The admins\u2019 devices decide who may do what, and the machines check it.");
  // Signers are ids in the header, and their names come from the device list. They appear in that
  // list's order, and an id without a device adds no name.
  std::vector<std::string> signers;
  for (const auto& d : devices)
    if (contains(header.signers, d.id)) signers.push_back(d.name);
  muted_label("Signed by " + join_names(signers) + ".");
  muted_label("Fingerprint");
  if (code_box(mesh::rules::signers_fingerprint(header), "the fingerprint"))
    success_toast(app.state, "Fingerprint copied");
  muted_label(
      "It is the same on all devices of the network. On a machine, quorveld trust shows it. It only changes with the "
      "admins\u2019 devices and the recovery code.");
  vspace(4);
  const auto& pq = rules.document.pq;
  if (!pq) {
    status_line(colour::warning, "Signatures are not post-quantum yet.");
    muted_label("They become post-quantum once the network\u2019s server and an admin\u2019s device have the update.");
  } else {
    status_line(colour::success, "Signatures are post-quantum as well.");
    std::vector<std::string> lacking;
    // A device is lacking when no key is listed under its id. With 5 devices and 2 of them
    // lacking, the text says \"3 of 5 devices\".
    for (const auto& d : devices)
      if (std::none_of(pq->keys.begin(), pq->keys.end(), [&](const auto& k) { return k.first == d.id; }))
        lacking.push_back(d.name);
    std::string text = std::to_string(devices.size() - lacking.size()) + " of " + std::to_string(devices.size()) +
                       " devices prove a post-quantum key on every connection.";
    if (!lacking.empty())
      text += " Not yet " + join_names(lacking) + ": they need an update of Quorvel, or were not online since.";
    muted_label(text);
  }
  // Only a device that signs the newest version sees the machines' checks and the recovery code.
  if (!contains(header.signers, self)) return;
  std::vector<std::string> unchecked;
  std::size_t machines = 0;
  std::shared_ptr<const std::vector<std::pair<proto::Bytes32, std::uint64_t>>> checked;
  {
    // Only the pointer is copied under the lock. The list behind it is const and kept alive by
    // this copy, so it can be read below without holding up the keeper.
    std::lock_guard lock(keeper.state_mutex);
    checked = keeper.state.checked;
  }
  const std::uint64_t newest = header.number;
  for (const auto& d : devices) {
    if (d.place != proto::Place::Machine) continue;
    ++machines;
    // Each entry pairs a machine with the version it has checked. If the newest is 7, a machine at
    // 7 counts, while one at 6 or without an entry is named as unchecked.
    if (std::none_of(checked->begin(), checked->end(),
                     [&](const auto& c) { return c.first == d.id && c.second >= newest; }))
      unchecked.push_back(d.name);
  }
  // A network without machines gets no line, rather than \"0 of 0\".
  if (machines > 0) {
    vspace(4);
    status_line(unchecked.empty() ? colour::success : colour::warning, std::to_string(machines - unchecked.size()) +
                                                                           " of " + std::to_string(machines) +
                                                                           " machines check signatures.");
    // Machines check a new version within moments of hearing of it: until
    // then they are catching up, not out of date.
    const bool fresh = header.time_ms + machines_catch_up_ms > mesh::rules::unix_now_ms();
    if (!unchecked.empty())
      muted_label("Not yet " + join_names(unchecked) +
                  (fresh ? ". They are catching up with the new rules."
                         : ". They need an update of Quorvel, or were not online since."));
  }
  vspace(4);
  const bool has_code = header.recovery.has_value();
  status_dot(has_code ? colour::success : colour::warning);
  ImGui::SameLine();
  plain_label(has_code ? "There is a recovery code." : "There is no recovery code.");
  ImGui::SameLine();
  // The purpose follows from the header: Replace when a code exists, First when there is none.
  if (text_button(has_code ? "Make a new one" : "Make one"))
    open_code(app, has_code ? CodePurpose(code_purpose::Replace{}) : CodePurpose(code_purpose::First{}));
  // Asked for only once the signatures are post-quantum themselves; before that, the warning
  // further up already covers it.
  if (has_code && pq && !pq->recovery) {
    status_dot(colour::warning);
    ImGui::SameLine();
    plain_label("The recovery code is not post-quantum yet.");
    ImGui::SameLine();
    if (text_button("Type it once")) app.settings_pages.trust = trust_prompt::Upgrade{};
  }
}

}  // namespace

// Picks one of three views: the signed rules when the keeper has them, a short note when it knows
// of signed rules but has none to show, and otherwise the server's rule with the offer to change
// that. The title is optional, so that the body can be drawn where a heading already stands.
void who_decides_body(DesktopApp& app, bool titled) {
  const auto& link = app.state.link;
  if (!link.network_id || !app.state.endpoint) {
    muted_label("This device is not in a network.");
    return;
  }
  const proto::Bytes32 self = app.state.endpoint->id();
  auto keeper = mesh::rules::shared_keeper(self, *link.network_id, std::nullopt);
  std::optional<std::string> note;
  bool knows_signed = false;
  {
    // The lock covers these copies only. signed_rules_status takes the same mutex again further
    // down, and drawing under it would hold up whoever else needs the keeper's state.
    std::lock_guard lock(keeper->state_mutex);
    // One notice at most: a sync error goes before a load error.
    note = keeper->state.sync_error ? keeper->state.sync_error : keeper->state.load_error;
    knows_signed = keeper->state.asked.has_value();
  }
  auto rules = mesh::rules::keeper_rules(*keeper);
  // Lines wrap at 820 pixels on a wide window, and at the window's edge on a narrower one.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::min(ImGui::GetContentRegionAvail().x, 820.f));
  if (titled) heading_with_help("Who decides", "Who decides");
  if (note) notice_box(colour::error, as_sentence(*note));
  if (rules) {
    signed_rules_status(app, *rules, self, *keeper);
  } else if (knows_signed) {
    muted_label("The rules are signed, and this device does not have them yet.");
  } else {
    status_line(colour::warning, "The network\u2019s server decides who may do what.");
    muted_label(
        "With signed rules the admins\u2019 devices decide. They sign every change, and every machine checks the "
        "signature itself. Somebody who breaks into the server can then open nothing.");
    if (app.state.is_admin()) {
      if (accent_button(std::nullopt, "Turn on signed rules")) app.settings_pages.trust = trust_prompt::TurnOn{};
    } else {
      muted_label("An admin can turn this on.");
    }
  }
  ImGui::PopTextWrapPos();
}

void who_decides_tab(DesktopApp& app, UiContext&) {
  // A size of 0 by 0 takes all the space that is left. EndChild has to be called whatever
  // BeginChild returns.
  ImGui::BeginChild("##who-decides", {0, 0}, false);
  who_decides_body(app, true);
  ImGui::EndChild();
}

}  // namespace quorvel::desktop
