// Every way into a page leads to that page: the page values of the command
// line and of later starts, the side panel's entries, the tray's actions and
// the app events. A page that this version does not draw says so on the
// page; nothing lands on another page instead.

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/tests/temp_dir.hpp"
#include "crypto/device_key.hpp"
#include "crypto/endpoint_id.hpp"
#include "desktop/app/page_table.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/served_app.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/guide.hpp"

namespace quorvel::desktop {
namespace {

using testing::AppOptions;
using testing::TestApp;

// The widget labelled exactly `label`, clickable or not, in the last frame.
const DrawnItem* drawn(const std::string& label) {
  for (const auto& item : drawn_items())
    if (item.label == label) return &item;
  return nullptr;
}

// The page the app is on after two frames, and that the central panel shows
// it: its own content, or its title and the line that says it is not built.
void expect_on_page(TestApp& t, Page expected, const std::string& why) {
  SCOPED_TRACE(why);
  t.frame();
  t.frame();
  ASSERT_EQ(t.app->page, expected) << page_name(t.app->page);
  const auto& entry = page_entry(expected);
  if (entry.draw) {
    EXPECT_FALSE(t.ui.shows(std::string(page_not_built_text)));
  } else {
    EXPECT_TRUE(drawn(std::string(entry.title))) << "its title";
    EXPECT_TRUE(t.ui.shows(std::string(page_not_built_text)));
  }
}

// The Network page on the tab, with the tab's subtitle.
void expect_on_tab(TestApp& t, NetworkTab tab, const std::string& subtitle, const std::string& why) {
  expect_on_page(t, Page::network, why);
  EXPECT_EQ(t.app->network_tab, tab) << why;
  EXPECT_TRUE(t.ui.shows(subtitle)) << why;
  // Every tab draws its own content.
  EXPECT_FALSE(t.ui.shows(std::string(tab_not_built_text))) << why;
}

proto::EndpointId some_machine() { return crypto::SecretKey::generate().public_key(); }

TEST(PageDispatch, EveryPageValueShowsItsPage) {
  TestApp t;
  t.frame();
  for (const auto& entry : page_table()) {
    const std::string why(page_name(entry.page));
    t.app->state.events.push_back(app_event::OpenPage{entry.page});
    // Names is a tab of the Network page that only admins are offered.
    if (entry.page == Page::names) {
      expect_on_tab(t, NetworkTab::this_computer, "How this computer takes part", why);
      continue;
    }
    // The network's role is unknown without a network: the admins' pages stay.
    expect_on_page(t, entry.page, why);
    EXPECT_TRUE(t.app->full_layout) << why;
  }
  // Later starts ask for pages through the presence channel.
  post_presence_request(*t.presence, *t.ui.repaint, app_request::OpenPage{Page::people});
  expect_on_page(t, Page::people, "a later start with --page people");
  EXPECT_TRUE(t.ui.shows("Who can use this network"));
}

TEST(PageDispatch, ThePageOptionAtStart) {
  struct Case {
    std::optional<Page> option;
    std::vector<std::string> open;
    Page page;
  };
  const std::string machine = crypto::format_endpoint_id(some_machine());
  const Case cases[] = {
      {std::nullopt, {}, Page::machines},
      {Page::people, {}, Page::people},
      {Page::settings, {}, Page::settings},
      {Page::access, {}, Page::access},
      {std::nullopt, {machine}, Page::terminals},
      {std::nullopt, {"not an id"}, Page::terminals},
      {Page::console, {machine}, Page::console},
  };
  for (const auto& c : cases) {
    AppOptions options;
    options.open = c.open;
    options.page = c.option;
    TestApp t(options);
    t.app->full_layout = true;
    expect_on_page(t, c.page, c.option ? std::string(page_name(*c.option)) : "no --page");
  }
  AppOptions names_page;
  names_page.page = Page::names;
  TestApp names(names_page);
  names.app->full_layout = true;
  expect_on_tab(names, NetworkTab::this_computer, "How this computer takes part", "--page names, no admin");
}

TEST(PageDispatch, TheSidePanelEntriesAndTheirFoot) {
  TestApp t;
  t.app->state.events.push_back(app_event::OpenPage{Page::machines});
  t.frame();
  t.frame();
  // Without a network nobody is an admin yet: no administration entries.
  EXPECT_FALSE(drawn("Administration"));
  EXPECT_TRUE(drawn("Bring here"));
  struct Case {
    std::string entry;
    Page page;
  };
  for (const auto& c : {Case{"Screens", Page::screens}, Case{"Ports", Page::ports}, Case{"Devices", Page::devices},
                        Case{"Terminals", Page::terminals}, Case{"Files", Page::files},
                        Case{"Settings", Page::settings}, Case{"Network", Page::network},
                        Case{"Machines", Page::machines}}) {
    ASSERT_TRUE(t.ui.click_on(*t.app, c.entry)) << c.entry;
    expect_on_page(t, c.page, "the entry " + c.entry);
  }
  // Help opens the guide over the page it leaves as it is.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Help"));
  // The dialog finds its place over a few frames.
  for (int i = 0; i < 3; ++i) t.frame();
  EXPECT_EQ(t.app->page, Page::machines);
  EXPECT_EQ(guide_open_topic(), std::optional<std::size_t>(0));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Close"));
  t.frame();
  EXPECT_FALSE(guide_open_topic());
  // From the top: the page list, then Network, Settings, Help and the badge.
  const DrawnItem* network = drawn("Network");
  const DrawnItem* settings = drawn("Settings");
  const DrawnItem* devices = drawn("Devices");
  ASSERT_TRUE(network && settings && devices);
  EXPECT_LT(devices->max.y, network->min.y);
  EXPECT_LT(network->max.y, settings->min.y + 1);
  EXPECT_LT(settings->max.y, drawn("Help")->min.y + 1);
}

TEST(PageDispatch, TrayActionsAndAppEvents) {
  TestApp t;
  t.frame();
  const auto machine = some_machine();
  struct TrayCase {
    TrayAction action;
    Page page;
  };
  for (const auto& c : {TrayCase{{TrayKind::settings}, Page::settings}, TrayCase{{TrayKind::machines}, Page::machines},
                        TrayCase{{TrayKind::open_terminal, machine, 0}, Page::terminals}}) {
    post_presence_request(*t.presence, *t.ui.repaint, c.action);
    expect_on_page(t, c.page, "tray action " + std::to_string(static_cast<int>(c.action.kind)));
  }
  // The switches and the ID leave the page as it is.
  for (const auto kind : {TrayKind::show, TrayKind::copy_id, TrayKind::notify, TrayKind::choose_exit}) {
    post_presence_request(*t.presence, *t.ui.repaint, TrayAction{kind});
    expect_on_page(t, Page::terminals, "tray action " + std::to_string(static_cast<int>(kind)));
  }

  struct EventCase {
    AppEvent event;
    Page page;
    std::string why;
  };
  const EventCase events[] = {
      {app_event::OpenPage{Page::updates}, Page::updates, "open page"},
      {app_event::OpenTerminal{"nas", machine, std::nullopt}, Page::terminals, "open terminal"},
      {app_event::OpenFiles{"nas", machine}, Page::files, "open files"},
      {app_event::NewPort{machine}, Page::ports, "new port"},
      {app_event::OpenScreen{"nas", machine}, Page::screens, "open screen"},
      // Not an admin's device: the activity events are dropped.
      {app_event::ActivityAt{"nas"}, Page::screens, "activity at"},
      {app_event::ActivityBy{"carol"}, Page::screens, "activity by"},
      {app_event::OpenPage{Page::access}, Page::access, "Go to Access"},
  };
  for (const auto& c : events) {
    t.app->state.events.push_back(c.event);
    expect_on_page(t, c.page, c.why);
  }
  t.app->state.events.push_back(app_event::AddThisComputer{});
  expect_on_tab(t, NetworkTab::this_computer, "How this computer takes part", "add this computer");
  // A member's device, or none, has two tabs: a later one is This computer.
  t.app->state.events.push_back(app_event::OpenNetworkTab{NetworkTab::who_decides});
  expect_on_tab(t, NetworkTab::this_computer, "How this computer takes part", "who decides, not an admin");
  EXPECT_TRUE(drawn("Map"));
  EXPECT_FALSE(drawn("Joining"));
  t.app->state.events.push_back(app_event::OpenNetworkTab{NetworkTab::map});
  expect_on_tab(t, NetworkTab::map, "Live communication map", "map");

  t.app->state.events.push_back(app_event::LeftNetwork{});
  t.frame();
  EXPECT_EQ(t.app->page, Page::machines);
  EXPECT_FALSE(t.app->full_layout);
}

// A member of a network: the admins' pages are not listed, and a page value
// that names one leads to Machines.
TEST(PageDispatch, AMembersDeviceLeavesTheAdminsPages) {
  testing::ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  ASSERT_TRUE(t.app->state.link.me);
  for (const Page page : {Page::people, Page::access, Page::activity, Page::updates, Page::console}) {
    t.app->state.events.push_back(app_event::OpenPage{page});
    expect_on_page(t, Page::machines, std::string(page_name(page)));
  }
  EXPECT_FALSE(drawn("Administration"));
  t.app->state.events.push_back(app_event::ActivityAt{"nas"});
  expect_on_page(t, Page::machines, "activity at");
  t.app->state.events.push_back(app_event::OpenNetworkTab{NetworkTab::joining});
  expect_on_tab(t, NetworkTab::this_computer, "How this computer takes part", "joining");
  EXPECT_EQ(s.stop(), 0);
}

// The Screens page's list: machines whose screen can be opened first, each
// group by name; the others say why and cannot be picked; a search field
// from 9 machines on, matching in any case, and its text forgotten once the
// field is gone.
TEST(ScreensList, UsableMachinesFirstTheOthersWithTheirReasonAndASearchFromNine) {
  quorvel::testing::TempDir agent;
  auto agent_key = crypto::load_device_key(agent.path());
  ASSERT_TRUE(agent_key);
  ::setenv("QUORVEL_AGENT_DIR", agent.path().c_str(), 1);
  TestApp t;
  auto machine = [](std::string name, bool online, std::uint8_t bits, std::string os) {
    proto::Device d;
    d.id = some_machine();
    d.name = std::move(name);
    d.kind = proto::DeviceKind::Agent;
    d.online = online;
    d.access.bits = bits;
    d.info.os = std::move(os);
    return d;
  };
  constexpr auto all = proto::Permissions::all;
  constexpr auto no_screen = static_cast<std::uint8_t>(all & ~proto::Permissions::screen);
  auto here = machine("here", true, all, "linux");
  here.id = agent_key->public_key();
  t.app->state.events.push_back(app_event::OpenPage{Page::screens});
  t.frame();
  t.app->state.machines = {machine("zeta", true, all, "macos"),
                           machine("Alpha", false, all, "linux"),
                           here,
                           machine("beta", true, no_screen, "linux"),
                           machine("gamma", true, all, "windows"),
                           machine("delta", true, all, "plan9")};
  t.frame();
  t.frame();
  ::unsetenv("QUORVEL_AGENT_DIR");
  // In order from the top, with the system text or the reason at the right.
  const std::vector<std::string> order = {
      "delta, online, plan9",
      "gamma, online, Windows",
      "zeta, online, macOS",
      "Alpha, offline, Offline",
      "beta, online, You may not use the screen here",
      "here, online, This is the computer you are using",
  };
  float above = -1;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const DrawnItem* row = drawn(order[i]);
    ASSERT_TRUE(row) << order[i];
    EXPECT_EQ(row->clickable, i < 3) << order[i];
    EXPECT_GT(row->min.y, above) << order[i];
    above = row->min.y;
  }
  EXPECT_FALSE(drawn("Search")) << "6 machines need no search";
  // A machine that cannot be picked opens nothing.
  for (const auto& label : {order[3], order[4], order[5]}) {
    (void)t.ui.click_on(*t.app, label);
    t.frame();
    EXPECT_FALSE(t.app->screen) << label;
    EXPECT_FALSE(t.ui.shows("This is the computer you are using, so its screen is not shown here.")) << label;
  }

  for (const auto* name : {"gamma-2", "omega", "Big-GAMMA"})
    t.app->state.machines.push_back(machine(name, true, all, "linux"));
  t.frame();
  ASSERT_TRUE(drawn("Search")) << "9 machines";
  ASSERT_TRUE(t.ui.click_on(*t.app, "Search"));
  t.ui.type_text("GAM");
  t.frame();
  t.frame();
  for (const auto* shown : {"gamma, online, Windows", "gamma-2, online, Linux", "Big-GAMMA, online, Linux"})
    EXPECT_TRUE(drawn(shown)) << shown;
  for (const auto* hidden : {"zeta, online, macOS", "omega, online, Linux", "delta, online, plan9"})
    EXPECT_FALSE(drawn(hidden)) << hidden;
  EXPECT_EQ(t.app->screens_search, "GAM");

  // Back to 8: no field, and every machine is listed again.
  t.app->state.machines.resize(8);
  t.frame();
  t.frame();
  EXPECT_FALSE(drawn("Search"));
  EXPECT_TRUE(t.app->screens_search.empty());
  for (const auto& label : order) EXPECT_TRUE(drawn(label)) << label;

  // A usable machine opens its screen.
  ASSERT_TRUE(t.ui.click_on(*t.app, "gamma, online, Windows"));
  t.frame();
  ASSERT_TRUE(t.app->screen);
  EXPECT_EQ(t.app->screen->name, "gamma");
}

// Without machines the page says so and leads to the Machines page.
TEST(ScreensList, WithoutMachinesTheEmptyStateLeadsToTheMachinesPage) {
  TestApp t;
  t.app->state.events.push_back(app_event::OpenPage{Page::screens});
  t.frame();
  t.frame();
  EXPECT_TRUE(t.ui.shows("No machines yet"));
  EXPECT_TRUE(t.ui.shows("Machines you can reach appear here."));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Show machines"));
  t.frame();
  t.frame();
  EXPECT_EQ(t.app->page, Page::machines);
}

}  // namespace
}  // namespace quorvel::desktop
