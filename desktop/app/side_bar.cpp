// The side panel of the full layout: the logo row, the page entries of the
// page table with their badges, and at its foot Network, Settings, Help,
// the link's badge and the button of a new version. It changes nothing but
// the current page; Help opens the guide and the new version's button the
// update's dialog.

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <variant>

#include "desktop/app/desktop_app.hpp"
#include "desktop/app/page_table.hpp"
#include "desktop/machines/waiting_devices.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/guide.hpp"
#include "desktop/ui/kit.hpp"

namespace quorvel::desktop {

namespace {

constexpr ImGuiWindowFlags panel_flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

// The network's name (the product's before it is known) above the status.
void badge_title_lines(const std::optional<std::string>& network, std::string_view status) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 1});
  ImGui::BeginGroup();
  plain_label(network ? *network : std::string("Quorvel"));
  muted_label(status);
  ImGui::EndGroup();
  ImGui::PopStyleVar();
}

void connection_badge(const AppState& state) {
  const auto badge_of = link_badge(state.link.state);
  ImGui::Dummy({points(10), 0});
  ImGui::SameLine(0, 0);
  status_dot(Rgba{badge_of.r, badge_of.g, badge_of.b});
  ImGui::SameLine();
  badge_title_lines(state.link.network_name, badge_of.text);
  if (state.link.state.status == LinkStatus::reconnecting && ImGui::IsItemHovered()) {
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(
        ("Reconnecting to the control plane. Machines still work.\n" + state.link.state.text).c_str());
    ImGui::EndTooltip();
  }
}

void section_heading(std::string_view text, bool compact) {
  vspace(compact ? 4 : 14);
  ImGui::Dummy({points(10), 0});
  ImGui::SameLine(0, 0);
  muted_label(text);
}

// Transfers under way or waiting for their turn; failing those, the ones
// that wait for the person to decide about a file that is already there.
std::optional<std::string> files_badge(const files::TransferList& list) {
  const auto c = files::count_transfers(list);
  const auto moving = c.running + c.waiting;
  const auto to_decide = c.to_decide;
  if (moving > 0) return std::to_string(moving);
  if (to_decide > 0) return std::to_string(to_decide) + " to decide";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> DesktopApp::nav_badge(Page entry) {
  switch (entry) {
    case Page::machines: {
      if (!state.endpoint) return std::nullopt;
      const auto waiting = waiting_devices(state.link, state.endpoint->id()).size();
      if (waiting == 0) return std::nullopt;
      return std::to_string(waiting) + " new";
    }
    case Page::terminals: {
      std::size_t panes = 0;
      for (const auto& tab : terminals.tabs) panes += tab.panes.size();
      if (panes == 0) return std::nullopt;
      return std::to_string(panes);
    }
    case Page::screens:
      if (screen) return "1";
      return std::nullopt;
    case Page::files:
      return files_badge(files.transfers);
    case Page::ports:
      return count_open_forwards(ports);
    case Page::devices: {
      const auto linked = std::count_if(devices.attached.begin(), devices.attached.end(), [](const AttachedDevice& d) {
        return d.relay.state().get().phase == mesh::session::SerialRelayStatus::Phase::open;
      });
      if (linked == 0) return std::nullopt;
      return std::to_string(linked);
    }
    case Page::console: {
      const auto& console = settings_pages.console;
      if (console.wish) return "asks";
      if (std::holds_alternative<std::string>(console.website) && console.console_open) return "open";
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

void DesktopApp::nav_entry(const PageEntry& entry) {
  const auto count = nav_badge(entry.page);
  if (nav_item(entry.icon, entry.title, count ? std::optional<std::string_view>(*count) : std::nullopt,
               page == entry.page, compact_sidebar))
    state.events.push_back(app_event::OpenPage{entry.page});
}

void DesktopApp::side_panel(UiContext&) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize({points(side_width), vp->Size.y});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {points(10), points(10)});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, vec4(colour::bar));
  ImGui::Begin("##side", nullptr, panel_flags);
  compact_sidebar = ImGui::GetContentRegionAvail().y < points(620);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {points(8), points(3)});
  vspace(6);
  brand_row();
  vspace(18);

  // The administration entries are for the network's admins; a person whom
  // the network knows as a member leaves those pages. Before the network
  // tells the role, the page stays.
  const bool admin = state.is_admin();
  if (state.link.me && !admin && page_entry(page).section == NavSection::administration) {
    // Said, not done silently: the person asked for that page.
    toast(state, fmt::format("{} is for the admins of your network. Ask one of them.", page_entry(page).title),
          colour::warning, error_toast_secs);
    page = Page::machines;
  }

  // The foot, laid out from the bottom up: 4 points above the panel's
  // edge the new version's button when there is one, the link's badge,
  // 8 points, Help, Settings, Network.
  const std::string new_version = new_version_button_text(updates.app);
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  const float nav_height = points(compact_sidebar ? 31 : 36) + spacing;
  // Two lines, the network's name above the status, 1 point apart.
  const float badge_height = 2 * ImGui::GetTextLineHeight() + 1 + spacing;
  const float button_height =
      new_version.empty() ? 0 : points(6) + spacing + points(32) + spacing + points(6) + spacing;
  const float foot = 3 * nav_height + points(8) + spacing + badge_height + button_height + points(4);
  // A list taller than its room scrolls, and an entry that its edge cuts
  // would lie right on Network: the edge keeps room for a line that parts
  // the two.
  const float edge = points(9);
  ImGui::BeginChild("##pages", {0, std::max(points(40), ImGui::GetContentRegionAvail().y - foot - edge)}, false,
                    ImGuiWindowFlags_NoBackground);
  NavSection section = NavSection::top;
  for (const auto& entry : page_table()) {
    if (entry.section == NavSection::foot || entry.section == NavSection::none) continue;
    if (entry.section == NavSection::administration && !admin) continue;
    if (entry.section != section) {
      section = entry.section;
      section_heading(section == NavSection::bring_here ? "Bring here" : "Administration", compact_sidebar);
    }
    nav_entry(entry);
  }
  const bool cut = ImGui::GetScrollMaxY() > 0;
  ImGui::EndChild();
  if (cut) {
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    const float y = std::round(b.y + edge / 2);
    ImGui::GetWindowDrawList()->AddLine({a.x + points(10), y}, {b.x - points(10), y}, u32(colour::border));
  }

  ImGui::SetCursorPosY(std::max(ImGui::GetCursorPosY(), ImGui::GetWindowHeight() - points(10) - foot));
  nav_entry(page_entry(Page::network));
  nav_entry(page_entry(Page::settings));
  // Help opens the guide on its first topic; it never looks selected.
  if (nav_item(Icon::help, "Help", std::nullopt, false, compact_sidebar)) open_guide(0);
  vspace(8);
  connection_badge(state);
  if (!new_version.empty()) {
    vspace(6);
    ImGui::Dummy({points(10), 0});
    ImGui::SameLine(0, 0);
    if (accent_button(std::nullopt, new_version)) updates.app.ask_pending = true;
    vspace(6);
  }
  ImGui::PopStyleVar();
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
}

}  // namespace quorvel::desktop
