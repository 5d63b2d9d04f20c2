// The Network page: its header names the tab, the tab row offers all six
// tabs to the network's admins and the first two to everybody else.

#include <imgui.h>

#include <algorithm>
#include <array>

#include "desktop/app/desktop_app.hpp"
#include "desktop/app/page_table.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/ui/draw.hpp"

namespace quorvel::desktop {

namespace {

struct TabEntry {
  std::string_view title, subtitle;
  // The tab's routine, or none while this version does not draw the tab.
  void (*draw)(DesktopApp&, UiContext&);
};
// clang-format off
constexpr std::array<TabEntry, 6> tabs = {{
    {"This computer", "How this computer takes part in your network: who may reach it and what it uses",
     this_computer_tab},
    {"Map", "Live communication map of your devices, machines, relays and security posture",
     map_tab},
    {"Joining", "How devices come into your network, how long their access lasts, keys, and company sign-in",
     joining_tab},
    {"Relays", "Where traffic goes when devices cannot reach each other directly",
     relays_tab},
    {"Names", "DNS for the computers of your network, while their private network is on",
     names_tab},
    {"Who decides", "Whether the network's server or the admins' devices decide who may do what",
     who_decides_tab},
}};
// clang-format on

}  // namespace

void network_page(DesktopApp& app, UiContext& ui) {
  const std::size_t offered = app.state.is_admin() ? tabs.size() : 2;
  auto current = static_cast<std::size_t>(app.network_tab);
  if (current >= offered) current = 0;
  // The header is as tall as the tallest subtitle of the offered tabs
  // makes it: the tab row stays where it is whichever tab is open, also
  // where a subtitle wraps, so that the next click lands on a tab.
  const float wrap = ImGui::GetContentRegionAvail().x;
  const auto height_of = [&](std::string_view text) {
    return ImGui::CalcTextSize(text.data(), text.data() + text.size(), false, wrap).y;
  };
  float tallest = 0;
  for (std::size_t i = 0; i < offered; ++i) tallest = std::max(tallest, height_of(tabs[i].subtitle));
  page_header("Network", tabs[current].subtitle);
  // Moved down by the difference alone: an item would add its spacing.
  if (const float missing = tallest - height_of(tabs[current].subtitle); missing > 0)
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + missing);
  std::array<std::string_view, tabs.size()> titles{};
  for (std::size_t i = 0; i < tabs.size(); ++i) titles[i] = tabs[i].title;
  // The window draws again after a click, so the header above follows a
  // newly chosen tab without being told.
  network_tabs(std::span(titles.data(), offered), current);
  app.network_tab = static_cast<NetworkTab>(current);
  if (tabs[current].draw)
    tabs[current].draw(app, ui);
  else
    muted_label(tab_not_built_text);
}

}  // namespace quorvel::desktop
