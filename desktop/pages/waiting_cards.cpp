// The Machines page's cards of the devices that wait for this person's yes:
// who wants in, what a yes means, the check code that the waiting device
// shows on its own screen, and Approve and Refuse.

#include <fmt/format.h>
#include <imgui.h>

#include "desktop/app/desktop_app.hpp"
#include "desktop/machines/machine_jobs.hpp"
#include "desktop/machines/waiting_devices.hpp"
#include "desktop/pages/machines_parts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/kit.hpp"
#include "mesh/rules/questions.hpp"
#include "mesh/trust/approve_devices.hpp"

namespace quorvel::desktop {

namespace {

// Without the admin role the words speak of the viewer's own account, whatever the entry's email
// says. For an admin an entry without an email came by an invite. With one, the viewer's own
// address decides: when bob looks at a device that ann signed in on, the text names ann, and when
// ann looks at it, the text asks whether it was her. An unknown viewer counts as somebody else.
std::string explanation(const proto::Waiting& w, bool admin, const std::optional<std::string>& viewer) {
  if (!admin)
    return "Somebody signed in on it as you. It becomes a device of yours and gets your access, so approve it only "
           "if that was you.";
  if (!w.email) return "Someone used an invite on it. Approve it only if you know who that was.";
  if (!viewer || *w.email != *viewer)
    return fmt::format("{} signed in on it. Approve it only if you know that was really them.", *w.email);
  return "Somebody signed in on it as you. Approve it only if that was you.";
}

// Draws the inside of one card and turns a click into a job. The caller draws the frame and finds
// out is_signed, which settles whether the job carries the whole waiting entry or just its id.
void approval_card(DesktopApp& app, UiContext& ui, const mesh::rules::WaitingRow& row, bool is_signed) {
  auto& state = app.state;
  auto& page = app.machines;
  const auto& w = row.waiting;
  heading_label(fmt::format("{} {}", w.name, w.again ? "wants to come back" : "wants to join"));
  muted_label(explanation(w, state.is_admin(), state.link.me ? state.link.me->user : std::nullopt));
  if (row.admin) coloured_label("It becomes an admin\u2019s device, which can change the whole network.", colour::warning);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {points(6), points(6)});
  muted_label("It must show this code:");
  ImGui::SameLine();
  ImGui::PushFont(ui_fonts().mono);
  coloured_label(mesh::rules::check_code(w.id), colour::accent);
  ImGui::PopFont();
  ImGui::PopStyleVar();
  vspace(4);
  const auto client = rules_client_of(state);
  // One action_job serves all cards: once a click on one card has started a job, the buttons of
  // the others are disabled too, until the job is gone.
  ImGui::BeginDisabled(page.action_job.has_value() || !client || !state.link.network_id);
  std::optional<bool> decision;
  if (accent_button(std::nullopt, "Approve")) decision = true;
  // A device that wants to come back gets no Refuse button, so for it the decision is either yes
  // or still empty.
  if (!w.again) {
    ImGui::SameLine();
    if (plain_button(std::nullopt, "Refuse")) decision = false;
  }
  ImGui::EndDisabled();
  // An empty decision means that neither button was clicked in this frame. The client and the
  // network id are tested again because both are dereferenced below.
  if (!decision || !client || !state.link.network_id) return;
  mesh::trust::ApprovalJob job;
  job.shown_name = w.name;
  job.id = w.id;
  // With signed rules the yes is a new version that admits the entry.
  if (is_signed) job.waiting = w;
  job.approve = *decision;
  page.action_job.reset();
  page.action_job = spawn_ui_job<std::string>(
      state.executor, ui.repainter(),
      approval_job(*client, *state.link.network_id, std::move(job)));
}

}  // namespace

void waiting_device_cards(DesktopApp& app, UiContext& ui) {
  auto& state = app.state;
  if (!state.endpoint || !state.link.network_id) return;
  const auto rows = waiting_devices(state.link, state.endpoint->id());
  if (rows.empty()) return;
  // The control plane lists pending devices only for a network without
  // signed rules; a row that is not among them came from the rules.
  const auto pending = [&](const proto::EndpointId& id) {
    // An id that is not in the member list gives false, and so does a member with another status.
    // Both are then handled as entries of signed rules.
    for (const auto& d : state.link.members)
      if (d.id == id) return d.status == proto::DeviceStatus::Pending;
    return false;
  };
  const float width = ImGui::GetContentRegionAvail().x;
  for (const auto& row : rows) {
    // Every card has buttons with the same labels, so the device id keeps their ImGui ids apart.
    // It is raw bytes without a closing zero, hence the explicit end pointer.
    ImGui::PushID(reinterpret_cast<const char*>(row.waiting.id.data()),
                  reinterpret_cast<const char*>(row.waiting.id.data()) + row.waiting.id.size());
    const ImVec2 start = ImGui::GetCursorScreenPos();
    auto* draw = ImGui::GetWindowDrawList();
    // The card's height is known only after its content is laid out. The content therefore goes to
    // channel 1 and the background later to channel 0, which the merge puts underneath.
    draw->ChannelsSplit(2);
    draw->ChannelsSetCurrent(1);
    ImGui::SetCursorScreenPos({start.x + points(16), start.y + points(16)});
    ImGui::BeginGroup();
    // The 32 points are the padding of 16 on both sides: a card 400 points wide wraps its text
    // after 368.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - points(32));
    approval_card(app, ui, row, !pending(row.waiting.id));
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    const float bottom = ImGui::GetItemRectMax().y + points(16);
    draw->ChannelsSetCurrent(0);
    draw->AddRectFilled(start, {start.x + width, bottom}, u32(colour::card), points(10));
    draw->AddRect(start, {start.x + width, bottom}, u32(colour::border), points(10));
    draw->ChannelsMerge();
    // The cursor was moved by hand for the padding. It goes back to the card's left edge, and the
    // flat Dummy makes the layout count the card's full width and bottom.
    ImGui::SetCursorScreenPos({start.x, bottom});
    ImGui::Dummy({width, 0});
    ImGui::PopID();
    vspace(14);
  }
}

}  // namespace quorvel::desktop
