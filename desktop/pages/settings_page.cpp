// The Settings page: where the network's settings are, this device, how the
// app behaves on this computer (start at sign-in, the tray, notices, text
// size), the version, and the reset of those choices.

#include <imgui.h>

#include <array>
#include <functional>
#include <string_view>

#include "crypto/endpoint_id.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/people/this_device_table.hpp"
#include "desktop/state/autostart.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/guide.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/settings_cards.hpp"
#include "desktop/updates/app_update.hpp"

namespace quorvel::desktop {

namespace {

// Keep the steps in ascending order: text_size_setting takes the last one below the current size
// and the first one above it, so an unsorted list would skip sizes or jump past them.
constexpr std::array<std::uint16_t, 9> text_size_steps = {80, 90, 100, 110, 125, 150, 175, 200, 250};

// The new choice is already in state.settings.prefs when this runs and is not rolled back when the
// write fails: it stays in force in memory, and the failure is handed to the page through error. A
// successful save leaves error as it was.
void save_or_keep(AppState& state, std::optional<std::string>& error) {
  if (auto saved = save_prefs(state.settings.prefs, state.settings.state_dir); !saved)
    error = std::string(could_not_save_settings) + ": " + saved.error().text();
}

void text_size_setting(AppState& state, std::optional<std::string>& error) {
  auto& size = state.settings.prefs.text_size;
  std::optional<std::uint16_t> smaller, larger;
  // The size need not be one of the steps. At 105 the loop ends with smaller = 100, overwritten on
  // the way up from 80, and larger = 110, kept from its first match. At 80 or 250 one side stays
  // empty and its button is disabled.
  for (auto step : text_size_steps) {
    if (step < size) smaller = step;
    if (step > size && !larger) larger = step;
  }
  plain_label("Text size");
  std::optional<std::uint16_t> next;
  ImGui::BeginDisabled(!smaller);
  if (plain_button(std::nullopt, "A\u2212")) next = smaller;
  ImGui::EndDisabled();
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Smaller (Ctrl and \u2212)");
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  plain_label(std::to_string(size) + "%");
  ImGui::SameLine();
  ImGui::BeginDisabled(!larger);
  if (plain_button(std::nullopt, "A+")) next = larger;
  ImGui::EndDisabled();
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Larger (Ctrl and +)");
  if (size != 100) {
    ImGui::SameLine();
    if (text_button("Normal size")) next = 100;
  }
  // The buttons only note the wanted size; it is applied here, once the whole row has been drawn
  // with the old one.
  if (!next) return;
  error.reset();
  if (*next == size) return;
  size = *next;
  save_or_keep(state, error);
}

void app_behaviour_card(AppState& state, std::optional<std::string>& error) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, points(2)});
  auto& settings = state.settings;
  const bool tray = settings.tray_present;
  // Start at sign-in goes through set_autostart and reports its own failure, while the switches
  // below change a preference in memory and write it with save_or_keep.
  if (switch_row(
          "Start when I sign in",
          tray ? "Quorvel waits in the tray until you need it." : "Quorvel opens together with your desktop.",
          settings.autostart, false))
    if (auto set = set_autostart(settings, !settings.autostart); !set) error = set.error().text();
  if (tray && switch_row("Keep running in the tray when the window is closed",
                             "Shells and file copies go on without the window.", settings.prefs.keep_running, false)) {
    settings.prefs.keep_running = !settings.prefs.keep_running;
    // Set whichever way the switch was turned, so a value the person picked can be told from one
    // that was left alone.
    settings.prefs.keep_running_chosen = true;
    save_or_keep(state, error);
  }
  if (switch_row("Notify me when a machine goes offline or comes back",
                     "Only while Quorvel is running. Short restarts are not mentioned.", settings.prefs.notify,
                     false)) {
    settings.prefs.notify = !settings.prefs.notify;
    save_or_keep(state, error);
  }
  vspace(6);
  text_size_setting(state, error);
  muted_label("On top of the size your system sets. Ctrl with + or \u2212 changes it too, and Ctrl with 0 goes back.");
  ImGui::PopStyleVar();
}

// One card of the page across its width: the title, with the guide's help
// button when the guide explains it, over the content.
void settings_card(std::string_view title, const std::function<void()>& content) {
  // The ID is taken from a begin and end pointer because a string_view need not end in a null
  // byte. It keeps equal widget labels in different cards apart.
  ImGui::PushID(title.data(), title.data() + title.size());
  framed_card(16, 16, [&] {
    heading_label(title);
    // The title doubles as the guide's topic name, so rewording a card's title can take its help
    // button away.
    if (guide_topic_from_name(title)) {
      ImGui::SameLine(0, points(6));
      guide_help_button(title);
    }
    content();
  });
  ImGui::PopID();
}

}  // namespace

void settings_page(DesktopApp& app, UiContext& ui) {
  auto& state = app.state;
  // The entry may have been changed outside the app while the page was
  // not shown.
  auto& drawn = app.settings_pages.settings_drawn_frame;
  // The system is asked once per visit rather than on each frame. Last drawn in frame 41, the page
  // skips the question in frame 42 (42 > 42 is false) and asks again when it comes back in frame
  // 60.
  if (ui.frame_number() > drawn + 1) state.settings.autostart = autostart_is_on(state.settings.launch);
  drawn = ui.frame_number();
  // One error serves the whole frame: the cards and the reset write to it, a later failure
  // replaces an earlier one, and it becomes a single toast after the child window has ended.
  std::optional<std::string> error;
  page_header("Settings", "This device and how the app behaves");
  ImGui::BeginChild("##settings", {0, 0}, false);
  muted_label("Network settings of this computer are under");
  ImGui::SameLine();
  if (text_button("Network")) {
    // Both steps are queued rather than done here, the page before its tab, so the rest of this
    // page is still drawn in this frame.
    state.events.push_back(app_event::OpenPage{Page::network});
    state.events.push_back(app_event::OpenNetworkTab{NetworkTab::this_computer});
  }
  vspace(6);
  settings_card("This device", [&] { this_device_table(state); });
  vspace(10);
  settings_card("Quorvel on this computer", [&] { app_behaviour_card(state, error); });
  vspace(10);
  // A member checks for the app's own update here; an admin's device may
  // also ask it from the Updates page.
  settings_card("Version", [&] {
    version_heading();
    app_update_section(app.updates.app, state);
  });
  vspace(10);
  if (text_button("Reset to defaults")) {
    if (auto reset = reset_settings(state.settings); !reset)
      error = reset.error().text();
    else
      success_toast(state, "Settings are back to their defaults");
  }
  muted_label("The choices under \u201CQuorvel on this computer\u201D. Your network and remote access stay.");
  ImGui::EndChild();
  if (error) error_toast(state, *error);
}

}  // namespace quorvel::desktop
