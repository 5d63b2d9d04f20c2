/*
 * Keeps one fixed row per page and hands the rows out either as a whole, for the side panel to
 * walk, or singly by page. A lookup is plain indexing with the page's number, so it rests on the
 * compile-time check of the rows' order.
 */
#include "desktop/app/page_table.hpp"

#include "desktop/pages/pages.hpp"

namespace quorvel::desktop {

namespace {

// clang-format off
constexpr PageEntry entries[] = {
    {Page::machines, "Machines", "", Icon::servers, NavSection::top, machines_page},
    {Page::terminals, "Terminals", "Command lines on your machines", Icon::terminal, NavSection::top, terminals_page, true},
    {Page::screens, "Screens", "", Icon::screen, NavSection::top, screens_page, true},
    {Page::files, "Files", "Choose a machine to browse", Icon::file_folder, NavSection::top, files_page},
    {Page::ports, "Ports", "", Icon::port, NavSection::bring_here, ports_page},
    {Page::devices, "Devices", "", Icon::open_outside, NavSection::bring_here, devices_page},
    {Page::people, "People", "Who can use this network", Icon::people, NavSection::administration, people_page},
    {Page::access, "Access", "People can do what a rule allows, and nothing else", Icon::shield,
     NavSection::administration, access_page},
    // Names is a tab of the Network page; the shell turns the page into it.
    {Page::names, "Names", "", Icon::tag, NavSection::none, network_page},
    {Page::activity, "Activity", "Who did what, where and when", Icon::activity, NavSection::administration,
     activity_page},
    {Page::updates, "Updates",
     "Which version of Quorvel every machine and app has. The command line and the private network are updated "
     "together with them",
     Icon::download, NavSection::administration, updates_page},
    {Page::network, "Network", "", Icon::tag, NavSection::foot, network_page},
    {Page::console, "Console",
     "Your network on its website, in a browser. Nothing changes there without a yes here in the app", Icon::browser,
     NavSection::administration, console_page},
    {Page::settings, "Settings", "This device and how the app behaves", Icon::settings, NavSection::foot,
     settings_page},
};
// clang-format on

constexpr bool in_page_order() {
  // Swapping the Terminals and Screens rows would fail at i = 1, where the row would hold page 2.
  for (std::size_t i = 0; i < std::size(entries); ++i)
    if (static_cast<std::size_t>(entries[i].page) != i) return false;
  // The loop alone would accept a table that lacks its last rows, since those present still match.
  return std::size(entries) == page_count;
}
static_assert(in_page_order(), "one entry per page, in page order");

}  // namespace

// The side panel draws entries in this order and a heading whenever the section changes, so rows
// of one section split by another shown section would repeat its heading. Rows it skips, such as
// Names, don't count.
std::span<const PageEntry> page_table() { return entries; }
// The remainder keeps the index inside the array: a value equal to page_count gives row 0,
// Machines.
const PageEntry& page_entry(Page page) { return entries[static_cast<std::size_t>(page) % page_count]; }

}  // namespace quorvel::desktop
