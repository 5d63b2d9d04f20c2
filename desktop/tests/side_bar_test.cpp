// The side panel's badges, and the page guide: the terms that name its
// topics, and the Help window as a person opens it from the side panel and
// from a page's title, moves between topics and closes it.

#include <gtest/gtest.h>

#include <imgui.h>

#include <cstdint>

#include "crypto/ed25519.hpp"
#include "desktop/app/page_table.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/guide.hpp"
#include "desktop/ui/window_memory.hpp"

namespace quorvel::desktop {
namespace {

using testing::TestApp;

// A dialog that opened finds its place over a few frames.
void settle(TestApp& t) {
  for (int i = 0; i < 3; ++i) t.frame();
}

std::size_t times_drawn(const std::string& label) {
  std::size_t n = 0;
  for (const auto& item : drawn_items()) n += item.label == label;
  return n;
}

TEST(SideBar, BadgesTellWhatThereIsToNotice) {
  TestApp t;
  t.app->full_layout = true;
  t.frame();
  for (const auto& entry : page_table()) EXPECT_FALSE(t.app->nav_badge(entry.page)) << page_name(entry.page);

  // Files: the transfers under way or waiting; failing those, the ones
  // that wait for a decision.
  namespace ts = files::transfer_state;
  struct Case {
    std::vector<files::TransferState> states;
    std::optional<std::string> badge;
  };
  const Case cases[] = {
      {{ts::Exists{}}, "1 to decide"},
      {{ts::Exists{}, ts::Done{}, ts::Exists{}}, "2 to decide"},
      {{ts::Exists{}, ts::Waiting{}}, "1"},
      {{ts::Running{}, ts::Retrying{"gone", 1}, ts::Waiting{}, ts::Exists{}, ts::Failed{"no", ""}}, "3"},
      {{ts::Done{}, ts::Skipped{}, ts::Cancelled{}, ts::Failed{"no", ""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto& list = t.app->files.transfers.transfers;
    list.clear();
    for (const auto& state : c.states) {
      list.emplace_back();
      list.back().progress->state = state;
    }
    EXPECT_EQ(t.app->nav_badge(Page::files), c.badge) << c.states.size() << " transfers";
  }
  t.app->files.transfers.transfers.clear();

  // Terminals: the panes of every tab.
  const auto machine = crypto::SecretKey::generate().public_key();
  t.app->state.events.push_back(app_event::OpenTerminal{"nas", machine, std::nullopt});
  t.app->state.events.push_back(app_event::OpenTerminal{"nas", machine, std::nullopt});
  t.frame();
  EXPECT_EQ(t.app->nav_badge(Page::terminals), std::optional<std::string>("2"));

  // Console: a wish that waits for an answer comes before an open console.
  auto& console = t.app->settings_pages.console;
  console.console_open = proto::OpenConsole{1, "198.51.100.7"};
  EXPECT_FALSE(t.app->nav_badge(Page::console)) << "no website known";
  console.website = std::string("https://console.example.com");
  EXPECT_EQ(t.app->nav_badge(Page::console), std::optional<std::string>("open"));
  console.wish.emplace();
  EXPECT_EQ(t.app->nav_badge(Page::console), std::optional<std::string>("asks"));
  console.wish.reset();
  console.console_open.reset();
}

// Once a newer version is known, the panel's lowest item is its button, and
// a click on it opens the update's dialog over the page that shows.
TEST(SideBar, TheNewVersionButtonOpensTheUpdateDialogOverThePage) {
  TestApp t;
  t.app->full_layout = true;
  settle(t);
  EXPECT_FALSE(t.ui.shows("Update Quorvel"));
  auto& update = t.app->updates.app;
  update.installer = mesh::InstalledPackage{"linux-x86_64", "quorvel.deb"};
  update.newest = proto::SignedRelease{proto::Release{"linux-x86_64", "0.5.315", 315, 1000, {}}, {}};
  record_drawn_items(true);
  settle(t);
  const DrawnItem* button = nullptr;
  float lowest = 0;
  for (const auto& item : drawn_items()) {
    if (item.min.x > 200) continue;  // the panel's items only
    if (item.label == "Update Quorvel") button = &item;
    lowest = std::max(lowest, item.max.y);
  }
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->max.y, lowest) << "the lowest item of the panel";
  EXPECT_LE(button->max.y, ImGui::GetMainViewport()->Size.y - 4) << "inside the panel";
  EXPECT_GT(button->max.y, ImGui::GetMainViewport()->Size.y - 30) << "at its foot";

  ASSERT_TRUE(t.ui.click_on(*t.app, "Update Quorvel"));
  settle(t);
  EXPECT_EQ(t.app->page, Page::machines) << "the page stays";
  EXPECT_TRUE(t.ui.shows("Version 0.5.315 (build 315)"));
  EXPECT_TRUE(t.ui.shows("Update now"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Later"));
  settle(t);
  EXPECT_FALSE(t.ui.shows("Update now"));
  EXPECT_FALSE(update.ask_pending);
  record_drawn_items(false);
}

TEST(Guide, TermsThatNameItsTopics) {
  const std::pair<std::string_view, std::optional<std::size_t>> cases[] = {
      {"Machines", 0},
      {"Terminals", 1},
      {"Screens", 2},
      {"Files", 3},
      {"Ports", 4},
      {"Devices", 5},
      {"People", 6},
      {"Access", 7},
      {"Names", 8},
      {"Activity", 9},
      {"Updates", 10},
      {"Network", 11},
      {"Console", 12},
      {"Who decides", 13},
      {"Networks behind machines", 14},
      {"Exits", 15},
      {"Private network", 16},
      {"SSH", 17},
      {"Remote access", 18},
      {"Safety", 19},
      // Only the exact title names a topic, not how the guide shows it.
      {"Signed rules", std::nullopt},
      {"machines", std::nullopt},
      {"Machines ", std::nullopt},
      {"Settings", std::nullopt},
      {"Help", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [term, topic] : cases) EXPECT_EQ(guide_topic_from_name(term), topic) << term;
  ASSERT_EQ(guide_topics().size(), guide_topic_count);
  // Every topic explains itself; only Safety has nothing to do.
  for (const auto& topic : guide_topics()) {
    EXPECT_FALSE(topic.text.empty()) << topic.title;
    EXPECT_FALSE(topic.good_to_know.empty()) << topic.title;
    EXPECT_EQ(topic.how_to.empty(), topic.title == "Safety") << topic.title;
  }
}

TEST(Guide, TheHelpWindowFromTheSidePanelAndFromAPagesTitle) {
  TestApp t;
  t.app->full_layout = true;
  t.frame();
  t.frame();
  ASSERT_EQ(t.app->page, Page::machines);
  EXPECT_FALSE(guide_open_topic());
  EXPECT_FALSE(t.ui.shows("How to use it"));

  // Help in the side panel opens the guide on its first topic, over the page.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Help"));
  settle(t);
  EXPECT_EQ(guide_open_topic(), std::optional<std::size_t>(0));
  EXPECT_EQ(t.app->page, Page::machines);
  EXPECT_TRUE(t.ui.shows("The computers of your network that you can use from here."));
  EXPECT_TRUE(t.ui.shows("How to use it"));
  EXPECT_TRUE(t.ui.shows("Good to know"));
  EXPECT_TRUE(t.ui.shows("Machines need no open port and no public address."));
  // What to do is numbered, what is good to know is bulleted.
  EXPECT_EQ(times_drawn("1."), 1u);
  EXPECT_EQ(times_drawn("3."), 1u);
  EXPECT_EQ(times_drawn("4."), 0u);
  EXPECT_EQ(times_drawn("\xE2\x80\xA2"), 3u);
  // The list names every topic, Who decides as Signed rules.
  for (const auto& topic : guide_topics())
    EXPECT_TRUE(t.ui.shows(std::string(guide_shown_title(topic)))) << topic.title;
  EXPECT_EQ(times_drawn("Who decides"), 0u);

  // A row of the list shows its topic, under the title the guide gives it.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Signed rules"));
  t.frame();
  EXPECT_EQ(guide_open_topic(), std::optional<std::size_t>(13));
  EXPECT_EQ(times_drawn("Signed rules"), 2u) << "the row and the topic's heading";
  EXPECT_TRUE(t.ui.shows("It cannot be turned off again."));
  EXPECT_FALSE(t.ui.shows("Machines need no open port and no public address."));

  ASSERT_TRUE(t.ui.click_on(*t.app, "Close"));
  t.frame();
  EXPECT_FALSE(guide_open_topic());
  EXPECT_FALSE(t.ui.shows("How to use it"));

  // A page whose title the guide explains has a help button beside it.
  t.app->state.events.push_back(app_event::OpenPage{Page::ports});
  t.frame();
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "What is \xE2\x80\x9CPorts\xE2\x80\x9D?"));
  settle(t);
  EXPECT_EQ(guide_open_topic(), std::optional<std::size_t>(4));
  EXPECT_TRUE(t.ui.shows("Open the port here, and point your program at localhost and that number."));
  // Escape closes it.
  t.ui.key(ImGuiKey_Escape, true);
  t.frame();
  t.ui.key(ImGuiKey_Escape, false);
  t.frame();
  EXPECT_FALSE(guide_open_topic());

  // A topic past the end is the last one, which has nothing to do.
  open_guide(42);
  settle(t);
  EXPECT_EQ(times_drawn("Safety"), 2u);
  EXPECT_TRUE(t.ui.shows("Somebody who gets hold of a relay can slow you down or cut you off, but not listen."));
  EXPECT_FALSE(t.ui.shows("How to use it"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Close"));
  t.frame();

  // A title that names no topic has no help button.
  t.app->state.events.push_back(app_event::OpenPage{Page::settings});
  t.frame();
  t.frame();
  ASSERT_EQ(t.app->page, Page::settings);
  EXPECT_FALSE(t.ui.shows("What is \xE2\x80\x9CSettings\xE2\x80\x9D?"));
}

// The open topic is the window memory's entry "help", an unsigned 64-bit
// index: storing it opens the Help window or moves it, an entry of another
// type under the same key is another entry, and a new window starts with
// none of them.
TEST(Guide, TheOpenTopicIsTheWindowMemorysHelpEntry) {
  const ImGuiID help = ui_memory_key("help");
  const auto shows_topic = [](TestApp& t, std::size_t i) { return t.ui.shows(std::string(guide_topics()[i].text)); };
  {
    TestApp t;
    t.app->full_layout = true;
    t.frame();
    set_ui_memory_value<std::uint32_t>(help, 5);
    settle(t);
    EXPECT_FALSE(guide_open_topic());
    EXPECT_FALSE(t.ui.shows("How to use it")) << "a 32-bit value is not the open topic";
    set_ui_memory_value<std::uint64_t>(help, 5);
    settle(t);
    EXPECT_TRUE(shows_topic(t, 5));
    // The side panel's Help stores topic 0, which moves the open window.
    open_guide(0);
    settle(t);
    EXPECT_EQ(ui_memory_value<std::uint64_t>(help), std::optional<std::uint64_t>(0));
    EXPECT_TRUE(shows_topic(t, 0));
    EXPECT_FALSE(shows_topic(t, 5));
    // A topic chosen in the window is stored there.
    ASSERT_TRUE(t.ui.click_on(*t.app, "Files"));
    t.frame();
    EXPECT_EQ(ui_memory_value<std::uint64_t>(help), std::optional<std::uint64_t>(3));
    ASSERT_TRUE(t.ui.click_on(*t.app, "Close"));
    t.frame();
    EXPECT_FALSE(ui_memory_value<std::uint64_t>(help)) << "closing removes the entry";
    EXPECT_EQ(ui_memory_value<std::uint32_t>(help), std::optional<std::uint32_t>(5)) << "the other entry stays";
    open_guide(8);
    t.frame();
  }
  TestApp t;
  t.frame();
  EXPECT_FALSE(guide_open_topic()) << "a new window began with the last one's open topic";
  EXPECT_FALSE(ui_memory_value<std::uint32_t>(help));
  EXPECT_FALSE(t.ui.shows("How to use it"));
}

// The Help and What's new windows' content: 170 points less than the
// application's window, within 200 and 470.
TEST(Guide, TheHelpWindowsContentKeepsWithinItsBounds) {
  const std::pair<float, float> cases[] = {{600, 430}, {300, 200}, {1000, 470}, {370, 200}, {640, 470}};
  for (const auto& [window, content] : cases) EXPECT_FLOAT_EQ(tall_dialog_content_height(window), content) << window;
}

// "Close" is a quiet button of the dialog row; each topic keeps its own
// scroll: a topic scrolled down, left and chosen again is where it was,
// and another topic starts at its top.
TEST(Guide, TheHelpWindowsCloseIsQuietAndEachTopicKeepsItsScroll) {
  TestApp t(testing::AppOptions{.ui_width = 1280, .ui_height = 370});
  t.app->full_layout = true;
  t.frame();
  t.frame();
  open_guide(0);
  settle(t);
  const DrawnItem* close = nullptr;
  for (const auto& item : drawn_items())
    if (item.label == "Close") close = &item;
  ASSERT_TRUE(close);
  EXPECT_FLOAT_EQ(close->max.y - close->min.y, 32) << "a dialog button, not a text link";

  // The topic's heading, drawn last, in its scroll area (the list's row
  // is clickable, the page's header drawn before).
  auto heading_top = [&](const std::string& title) {
    std::optional<float> top;
    for (const auto& item : drawn_items())
      if (item.label == title && !item.clickable) top = item.min.y;
    return top;
  };
  const auto top = heading_top("Machines");
  ASSERT_TRUE(top);
  t.ui.wheel(*t.app, 1280 / 2.f + 100, *top + 40, -10);
  settle(t);
  const auto scrolled = heading_top("Machines");
  ASSERT_TRUE(scrolled);
  ASSERT_LT(*scrolled, *top) << "the topic scrolled";

  ASSERT_TRUE(t.ui.click_on(*t.app, "Files"));
  settle(t);
  EXPECT_EQ(guide_open_topic(), std::optional<std::size_t>(3));
  const auto other = heading_top("Files");
  ASSERT_TRUE(other);
  EXPECT_FLOAT_EQ(*other, *top) << "another topic starts at its top";
  ASSERT_TRUE(t.ui.click_on(*t.app, "Machines"));
  settle(t);
  const auto back = heading_top("Machines");
  ASSERT_TRUE(back);
  EXPECT_FLOAT_EQ(*back, *scrolled) << "the first topic where it was left";
}

}  // namespace
}  // namespace quorvel::desktop
