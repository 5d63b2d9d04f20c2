// The Console page: the network's website, the console open there, and
// opening or ending it. The wishes it asks for come as dialogs over any
// page (website_console.cpp).

#include <imgui.h>

#include <algorithm>

#include "desktop/app/desktop_app.hpp"
#include "desktop/app/page_table.hpp"
#include "desktop/netset/website_console.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/settings_cards.hpp"

namespace quorvel::desktop {

void console_page(DesktopApp& app, UiContext& ui) {
  const PageEntry& entry = page_entry(Page::console);
  page_header(entry.title, entry.subtitle);
  const float width = std::min(ImGui::GetContentRegionAvail().x, points(820));
  content_card(width, [&] { console_info(app, ui); });
}

}  // namespace quorvel::desktop
