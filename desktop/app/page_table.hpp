#pragma once
// The one table of the window's pages: for each page its header, its entry
// in the side panel and the routine that draws it. The central panel and
// the side panel only read this table; a page that this version does not
// draw yet has no routine and says so where it would be.

#include <span>
#include <string_view>

#include "desktop/state/page.hpp"
#include "desktop/ui/draw.hpp"

namespace quorvel::desktop {

class DesktopApp;
class UiContext;

// Where a page's entry sits in the side panel.
enum class NavSection : std::uint8_t {
  top = 0,             // under the logo
  bring_here = 1,      // under the heading "Bring here"
  administration = 2,  // under "Administration", for the network's admins only
  foot = 3,            // at the foot, above the link badge
  none = 4,            // reached only from other pages
};

struct PageEntry {
  Page page;
  std::string_view title;
  // Shown under the title by pages that draw no header of their own.
  std::string_view subtitle;
  Icon icon;
  NavSection section;
  // The page's routine, or none while this version does not draw the page.
  void (*draw)(DesktopApp&, UiContext&);
  // The page draws to the edges of the central panel.
  bool edge_to_edge = false;
};

// In page order: page_table()[n].page is Page n.
std::span<const PageEntry> page_table();
const PageEntry& page_entry(Page page);

// The line a page or tab that this version does not draw shows instead.
inline constexpr std::string_view page_not_built_text = "This page is not in this version of Quorvel yet.";
inline constexpr std::string_view tab_not_built_text = "This tab is not in this version of Quorvel yet.";

}  // namespace quorvel::desktop
