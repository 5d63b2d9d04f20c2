// The Updates page: which version every machine and app of the network
// runs beside the newest release of its system, the network's update
// channel, and "update now" for the devices an admin chooses, followed
// until each has the new version or says why not.

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

#include "desktop/app/desktop_app.hpp"
#include "desktop/machines/machine_texts.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/state/page_client.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "proto/release_signatures.hpp"
#include "desktop/updates/updates_state.hpp"
#include "mesh/control/settings.hpp"
#include "mesh/trust/rules_state.hpp"

namespace quorvel::desktop {

namespace {

namespace us = proto::update_state;
using Clock = std::chrono::steady_clock;

constexpr float body_width_limit = 820;
// At the full width of 820 this leaves 560 for a row's text; the badge and the button share the
// other 260.
constexpr float row_right_part = 260;

// The client that asks the devices, the control plane and its update service.
std::optional<mesh::RulesClient> fleet_client(const AppState& state) {
  // Empty when the state yields no client, so each caller tests it before starting a job.
  auto client = rules_client_of(state);
  if (client) client->limit = std::chrono::seconds(20);
  return client;
}

// The network's devices as its signed rules admit them, where it has some.
mesh::DeviceSource devices_of(const mesh::RulesClient& client, std::optional<proto::Bytes32> network) {
  // Without a network id the source itself is empty, not a source that lists no devices.
  if (!network) return {};
  // The captures live in the closure and not in the coroutine's frame, so the returned source has
  // to outlive each task it makes.
  return [client, network = *network]() -> Task<Result<std::vector<proto::Device>>> {
    co_return co_await mesh::trust::list_devices(client, network);
  };
}

// Parameters come by value because the coroutine runs on while the page keeps drawing: the frame
// owns its client and ids, and the shared pointers keep the release cache and the own status alive
// until the job ends. No ids means a survey of the whole network.
Task<Result<mesh::VersionOverview>> survey(mesh::RulesClient client, std::optional<proto::Bytes32> network,
                                           std::shared_ptr<mesh::ReleaseCache> releases, crypto::EndpointId key,
                                           std::optional<std::vector<std::string>> ids,
                                           std::shared_ptr<mesh::OwnUpdateStatus> own) {
  co_return co_await mesh::newest_releases(client, *releases, key, std::move(ids), std::move(own),
                                           devices_of(client, network));
}

Task<Result<mesh::UpdateNowReport>> update_now(mesh::RulesClient client, std::optional<proto::Bytes32> network,
                                               std::vector<std::string> ids,
                                               std::shared_ptr<mesh::OwnUpdateStatus> own) {
  co_return co_await mesh::update_devices_now(client, std::move(ids), std::move(own), devices_of(client, network));
}

// With a change it sends it and returns the channel that the call reports. Without one it submits
// an empty settings change and reads the channel from the settings that come back, so reading and
// changing share one job slot and one result type.
Task<Result<proto::UpdateChannel>> channel_of(mesh::RulesClient client, proto::Bytes32 network,
                                              std::optional<proto::UpdateChannel> change) {
  if (change) co_return co_await mesh::set_update_channel(client, *change);
  mesh::SettingsChange nothing;  // named: no temporaries in a co_await expression (g++ 12)
  auto reading = mesh::change_settings(client, network, std::move(nothing));
  auto settings = co_await std::move(reading);
  if (!settings) co_return fail(std::move(settings).error());
  co_return settings->update_channel;
}

bool under_way(const proto::UpdateState& s) {
  return std::holds_alternative<us::Looking>(s) || std::holds_alternative<us::Downloading>(s) ||
         std::holds_alternative<us::WaitingForPerson>(s) || std::holds_alternative<us::Installing>(s);
}

// CannotUpdate counts as busy here but not as under way: such a device gets no button, yet it is
// not followed either. An absent state is not busy, so callers that need a known state test for it
// themselves.
bool busy_state(const std::optional<proto::UpdateState>& s) {
  return s && (std::holds_alternative<us::CannotUpdate>(*s) || under_way(*s));
}

// Starts one of two jobs. Without ids, or with no overview to merge into, it is a survey whose
// result replaces the overview; with ids it is a refresh whose rows are merged into the overview
// by id.
void ask_devices(UpdatesPageState& page, AppState& state, UiContext& ui, std::optional<std::vector<std::string>> ids) {
  auto client = fleet_client(state);
  if (!client) return;
  // The time counts from the question and not from the answer, so a slow answer does not lengthen
  // the polling interval.
  page.last_ask = Clock::now();
  // Decided before ids is moved into the job below; afterwards its content is gone.
  const bool refresh = ids && page.overview;
  auto job = spawn_ui_job<mesh::VersionOverview>(
      state.executor, ui.repainter(),
      survey(*client, state.link.network_id, page.releases, page.release_key, std::move(ids), page.own));
  if (refresh)
    page.refresh_job = std::move(job);
  else
    page.survey_job = std::move(job);
}

void start_channel_job(UpdatesPageState& page, AppState& state, UiContext& ui,
                       std::optional<proto::UpdateChannel> change) {
  auto client = fleet_client(state);
  if (!client || !state.link.network_id) return;
  page.channel_error.reset();
  // Remembered until the result is taken: it decides whether success shows a toast and which
  // wording an error gets.
  page.channel_changed = change.has_value();
  page.channel_job = spawn_ui_job<proto::UpdateChannel>(state.executor, ui.repainter(),
                                                        channel_of(*client, *state.link.network_id, change));
}

// The rows of devices that the network no longer lists (or lists only as
// waiting: the signed rules removed them) go when the network's data moves,
// not only when the devices are asked again. Only a live link lists them.
void drop_removed_devices(UpdatesPageState& page, const AppState& state) {
  if (!page.overview || state.link.state.status != LinkStatus::connected) return;
  // The filtering runs once per change of the link's data, not on each frame. A new survey resets
  // the mark, so its rows are checked even when the link has not changed since.
  if (page.rows_checked_at && *page.rows_checked_at == state.link.changes) return;
  page.rows_checked_at = state.link.changes;
  std::set<std::string> listed;
  for (const auto& d : state.link.members)
    if (d.status != proto::DeviceStatus::Pending) listed.insert(mesh::device_hex_id(d));
  auto& rows = page.overview->rows;
  std::erase_if(rows, [&](const mesh::VersionRow& row) { return !listed.contains(row.id); });
  // The id sets must shrink with the rows. take_results takes an id out of updating only through
  // its row, so an id without a row would be polled for ever and keep asked from being cleared.
  for (auto* ids : {&page.updating, &page.asked, &page.stale})
    std::erase_if(*ids, [&](const std::string& id) { return !listed.contains(id); });
}

// What the jobs brought, and which devices are still under way.
void take_results(UpdatesPageState& page, AppState& state, UiContext& ui) {
  // A failed survey leaves the former overview in place, and the page shows the error above it.
  if (auto outcome = take_job_result(page.survey_job)) {
    if (auto* done = std::get_if<Done<mesh::VersionOverview>>(&*outcome)) {
      page.overview = std::move(done->value);
      page.survey_error.reset();
      page.rows_checked_at.reset();
    } else {
      page.survey_error = std::get<Failed>(*outcome).text;
    }
  }
  // Taken before the update job's result on purpose: a refresh that arrives in the same frame as
  // that result was asked for earlier, and refresh_after_update is still false for it, so it
  // cannot clear a stale mark.
  if (auto outcome = take_job_result(page.refresh_job)) {
    if (auto* done = std::get_if<Done<mesh::VersionOverview>>(&*outcome)) {
      if (page.overview)
        for (auto& fresh : done->value.rows)
          for (auto& row : page.overview->rows)
            if (row.id == fresh.id) {
              // Only an answer asked for after the update job ended shows what the update did. The
              // id is read here, before the next line moves the row away.
              if (page.refresh_after_update) page.stale.erase(fresh.id);
              row = std::move(fresh);
            }
    } else {
      page.survey_error = std::get<Failed>(*outcome).text;
    }
  }
  if (page.overview) {
    for (const auto& row : page.overview->rows) {
      // The row still shows the state from before the ask. Read now, it would say that nothing is
      // under way and the device would drop out of updating at once.
      if (page.stale.contains(row.id)) continue;
      // Updates that were not started from this page are followed too. A row without a state that
      // still has an update changes nothing: a device that was followed stays followed until it
      // reports a state or has the new version.
      if (row.state && under_way(*row.state))
        page.updating.insert(row.id);
      else if (row.state || !row.has_update)
        page.updating.erase(row.id);
    }
  }
  // Finished devices stay in asked until the last followed one is done, so that the overall
  // progress keeps its total.
  if (page.updating.empty()) page.asked.clear();
  if (auto outcome = take_job_result(page.update_job)) {
    // What the asked devices say now, not what they said before the ask.
    page.refresh_after_update = true;
    // Asks at once instead of waiting for the next poll. If this refresh fails, the ids are still
    // in updating, so the regular poll asks again and clears the stale marks then.
    if (!page.stale.empty())
      ask_devices(page, state, ui, std::vector<std::string>(page.stale.begin(), page.stale.end()));
    if (auto* done = std::get_if<Done<mesh::UpdateNowReport>>(&*outcome)) {
      // Closes the dialog. After a failure pending stays set, so the dialog remains open for
      // another try.
      page.pending.reset();
      if (!done->value.summary.empty()) success_toast(state, done->value.summary);
      for (const auto& problem : done->value.problems) error_toast(state, problem);
    } else {
      error_toast(state, std::get<Failed>(*outcome).text);
    }
  }
  if (auto outcome = take_job_result(page.channel_job)) {
    if (auto* done = std::get_if<Done<proto::UpdateChannel>>(&*outcome)) {
      // Set by reads and changes alike; after an error the last known channel stays in the box.
      page.channel = done->value;
      if (page.channel_changed)
        success_toast(
            state, fmt::format("Devices of the network install builds from the {} channel", proto::channel_name(done->value)));
    } else {
      page.channel_error = std::get<Failed>(*outcome).text;
    }
  }
}

void channel_card(UpdatesPageState& page, AppState& state, UiContext& ui) {
  heading_label("Update channel");
  muted_label(channel_text);
  vspace(6);
  if (page.channel) {
    const bool running = page.channel_job.has_value();
    ImGui::BeginDisabled(running);
    // The numbers are the values of proto::UpdateChannel, since the choice is cast straight back
    // to it; they have to change together with the enum.
    static constexpr ComboChoice choices[] = {{1, "Stable"}, {0, "Dev"}};
    const auto before = static_cast<std::uint64_t>(*page.channel);
    // Starts from the known channel on each frame, so after a choice the box shows the old
    // channel, disabled, until the job confirms the new one.
    std::uint64_t current = before;
    ComboLook look;
    look.width = 130;
    look.hint = "Channel";
    // The channel it has already is no change to send.
    if (choice_combo("##update-channel", choices, current, look) && current != before &&
        state.link.state.status == LinkStatus::connected)
      start_channel_job(page, state, ui, static_cast<proto::UpdateChannel>(current));
    ImGui::EndDisabled();
    if (running) {
      ImGui::SameLine();
      spinner();
    }
  } else if (page.channel_job) {
    spinner();
  }
  if (page.channel_error)
    notice_box(colour::error, as_sentence((page.channel_changed ? "Could not change the update channel: "
                                                                : "Could not read the update channel: ") +
                                          *page.channel_error));
}

// A text of a row's left part, wrapped where that part ends, so that it
// never reaches under the badge and the button.
void left_part_label(std::string_view text, Rgba c, float wrap_at) {
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(c));
  plain_label(text, wrap_at);
  ImGui::PopStyleColor();
}

void progress_line(const mesh::VersionRow& row, const UpdateProgress& progress, float left_width, float wrap_at) {
  // Keeps 200 for the text beside the bar, within limits: a left part of 560 gives 360, cut to
  // 320, and one of 250 gives 50, raised to 80.
  const float width = std::clamp(left_width - 200, 80.f, 320.f);
  progress_bar(progress.fraction, fmt::format("{}: {}", row.name, progress.fraction ? "Downloading" : progress.text),
               width);
  ImGui::SameLine();
  left_part_label(progress.text, colour::text, wrap_at);
}

void device_row(UpdatesPageState& page, const mesh::VersionRow& row, float width) {
  const bool marked = page.asked.contains(row.id);
  const auto label = update_state_label(row, marked);
  // Every row's button has the same label, so the device id is what keeps the buttons apart for
  // ImGui.
  ImGui::PushID(row.id.c_str());
  const ImVec2 top = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddLine(top, {top.x + width, top.y}, u32(colour::border));
  vspace(8);
  // Grouped so that the item rectangle read after EndGroup covers all the left texts, however many
  // lines they wrap to.
  ImGui::BeginGroup();
  const float left_width = width - row_right_part;
  // An x position within the window, whereas top is in screen coordinates; the two must not be
  // mixed.
  const float wrap_at = ImGui::GetCursorPosX() + left_width;
  left_part_label(row.this_device ? fmt::format("{} (this app)", row.name) : row.name, colour::text, wrap_at);
  std::string kind = row.is_app ? "app" : "machine";
  if (!row.os.empty()) kind += " \xC2\xB7 " + os_label(row.os);
  left_part_label(fmt::format("{} \xC2\xB7 has {} \xC2\xB7 newest {}", kind, row.version, row.newest.value_or("unknown")),
                  colour::muted, wrap_at);
  if (!label.explanation.empty()) left_part_label(label.explanation, colour::muted, wrap_at);
  if (auto progress = update_progress(row, marked)) {
    vspace(3);
    progress_line(row, *progress, left_width, wrap_at);
  }
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y;
  // Right part, from the right edge leftwards: the button, then the badge.
  const bool offer = row.online && row.has_update && row.state && !busy_state(row.state);
  float right = top.x + width;
  if (offer) {
    ImGui::SetCursorScreenPos({right - 80, top.y + 8});
    if (icon_button(std::nullopt, "Update", {colour::hover, colour::border, colour::text}))
      page.pending = std::vector<mesh::VersionRow>{row};
    // The button's 80 plus a gap of 12. At width 820 the button starts at 740 and the badge ends
    // at 728; without a button the badge ends at 820.
    right -= 92;
  }
  const float badge_width = ImGui::CalcTextSize(label.text.c_str()).x + 20;
  ImGui::SetCursorScreenPos({right - badge_width, top.y + 14});
  badge(label.text, label.colour);
  // The right part was placed by absolute positions, so the cursor is put back below the taller
  // side: a left part 40 high ends the row at 56, one 70 high at 78.
  ImGui::SetCursorScreenPos({top.x, std::max(bottom, top.y + 48) + 8});
  // An item after the cursor move makes ImGui count the new position in the window's content size.
  ImGui::Dummy({width, 0});
  ImGui::PopID();
}

// Shown as long as pending is set. Confirming does not clear it: the dialog stays with its spinner
// until take_results sees the job succeed.
void update_dialog(UpdatesPageState& page, AppState& state, UiContext& ui) {
  if (!page.pending) return;
  const auto chosen = *page.pending;
  bool confirm = false, cancel = false;
  const bool busy = page.update_job.has_value();
  const bool open = modal_dialog("update-devices", update_dialog_title(chosen), 440, [&](bool&) {
    muted_label(signed_only_text);
    muted_label(unreachable_text);
    vspace(8);
    ImGui::BeginDisabled(busy);
    confirm = accent_button(std::nullopt, "Update");
    ImGui::EndDisabled();
    ImGui::SameLine();
    cancel = plain_button(std::nullopt, "Cancel");
    if (busy) {
      ImGui::SameLine();
      spinner();
    }
  });
  if (!open || cancel) {
    // This only closes the dialog; a running update job goes on and its result is still taken.
    page.pending.reset();
    return;
  }
  if (!confirm) return;
  auto client = fleet_client(state);
  if (!client) {
    error_toast(state, "This computer is not connected to its network.");
    return;
  }
  std::vector<std::string> ids;
  for (const auto& row : chosen) {
    // The three sets play different parts: updating is polled, asked is the total of the overall
    // progress and marks the rows, and stale keeps the old row from being believed.
    ids.push_back(row.id);
    page.updating.insert(row.id);
    page.asked.insert(row.id);
    page.stale.insert(row.id);
  }
  // Until the job ends, answers may still describe the time before the ask, so they must not clear
  // the stale marks just set.
  page.refresh_after_update = false;
  page.update_job = spawn_ui_job<mesh::UpdateNowReport>(
      state.executor, ui.repainter(), update_now(*client, state.link.network_id, std::move(ids), page.own));
}

}  // namespace

// Runs once per drawn frame. Results are taken first, then removed devices are dropped, and only
// then is it decided what to ask, so the decisions and the drawing below rest on the same data.
void updates_page(DesktopApp& app, UiContext& ui) {
  auto& page = app.updates;
  auto& state = app.state;
  const std::uint64_t frame = ui.frame_number();
  // A gap in the frame numbers means that the page was not drawn in between: after frame 10, frame
  // 11 continues and frame 13 counts as opening it again. Zero stands for never drawn.
  const bool opened = frame > page.last_frame + 1 || page.last_frame == 0;
  page.last_frame = frame;

  take_results(page, state, ui);
  drop_removed_devices(page, state);

  // An unknown channel is read again only while there is no error; otherwise a failing read would
  // restart on each frame. Opening the page tries again.
  if (!page.channel_job && (opened || (!page.channel && !page.channel_error)))
    start_channel_job(page, state, ui, std::nullopt);

  // Followed devices are asked every three seconds, or every second while one of them downloads,
  // so that its bar moves.
  std::chrono::seconds interval(3);
  if (page.overview)
    for (const auto& row : page.overview->rows)
      if (page.updating.contains(row.id) && row.state && std::holds_alternative<us::Downloading>(*row.state))
        interval = std::chrono::seconds(1);
  // At most one question to the devices starts here while another is out. A failed first survey is
  // not repeated by itself; it waits for the page to be opened again or for "Look again".
  if (!page.survey_job && !page.refresh_job) {
    if (!page.overview) {
      if (opened || !page.survey_error) ask_devices(page, state, ui, std::nullopt);
    } else if (opened) {
      ask_devices(page, state, ui, std::nullopt);
    } else if (!page.updating.empty() && page.last_ask && Clock::now() - *page.last_ask >= interval) {
      ask_devices(page, state, ui, std::vector<std::string>(page.updating.begin(), page.updating.end()));
    }
  }
  // The polling above runs only when a frame is drawn, so a frame is requested even if there is no
  // input.
  if (!page.updating.empty()) ui.request_repaint_after(interval);

  page_header(updates_title,
              "Which version of Quorvel every machine and app has. The command line and the private network are "
              "updated together with them",
              [&] {
                std::vector<mesh::VersionRow> can;
                if (page.overview)
                  for (const auto& row : page.overview->rows)
                    if (row.has_update) can.push_back(row);
                ImGui::BeginDisabled(can.empty());
                if (accent_button(std::nullopt, "Update all")) page.pending = can;
                ImGui::EndDisabled();
                ImGui::SameLine();
                ImGui::BeginDisabled(page.survey_job || page.refresh_job);
                if (plain_button(Icon::refresh, "Look again")) {
                  // Dropping the overview shows the asking text instead of old rows until the
                  // survey answers.
                  page.overview.reset();
                  ask_devices(page, state, ui, std::nullopt);
                }
                ImGui::EndDisabled();
              });

  const float width = std::min(ImGui::GetContentRegionAvail().x, body_width_limit);
  if (page.survey_error) {
    notice_box(colour::warning, "Could not ask the devices. " + *page.survey_error);
    vspace(8);
  }
  channel_card(page, state, ui);
  vspace(14);
  version_heading();
  app_update_section(page.app, state);
  vspace(14);
  if (!page.overview) {
    vspace(24);
    muted_label(asking_devices_text);
    if (page.survey_job) spinner();
  } else {
    if (page.overview->release_failure) {
      notice_box(colour::warning, "The newest version is not known: " + *page.overview->release_failure);
      vspace(8);
    }
    // Of the asked devices, those still followed. With a, b and c asked and b and d in updating,
    // only b is pending; d was not asked here and does not count.
    std::set<std::string> pending;
    for (const auto& id : page.asked)
      if (page.updating.contains(id)) pending.insert(id);
    if (auto rollout = rollout_progress(page.asked, pending, page.overview->rows)) {
      coloured_label(rollout->text, colour::text);
      progress_bar(rollout->fraction, "All updates", ImGui::GetContentRegionAvail().x);
      vspace(14);
    }
    heading_label("Machines and apps");
    muted_label(signed_only_text);
    vspace(6);
    if (page.overview->rows.empty()) muted_label("There is no machine and no app yet.");
    for (const auto& row : page.overview->rows) device_row(page, row, width);
  }
  // Drawn after the header and the rows, so a button pressed there opens the dialog in the same
  // frame.
  update_dialog(page, state, ui);
  version_line();
}

}  // namespace quorvel::desktop
