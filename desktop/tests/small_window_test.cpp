// The pages in a small window with large text, as a person with a laptop
// screen of 1024 x 700 and the text at 150 % uses them: in the app's frames
// every part of a page stays in the window and clear of its neighbours; and
// the program on a virtual display of that size, linked to the test world,
// with a served machine, rules and a record or two, for pictures that a
// person looks at (kept in build/test-artifacts/).

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <fstream>
#include <optional>
#include <thread>

#include "base/runtime.hpp"
#include "control/store/rules.hpp"
#include "control/world/world.hpp"
#include "crypto/device_key.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "desktop/app/instance.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/tests/running_app.hpp"
#include "desktop/tests/scroll_into_view.hpp"
#include "desktop/tests/served_app.hpp"
#include "desktop/ui/draw.hpp"

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;

// The last item of the frame with the label: a page's own after a notice
// above it that says the same.
std::optional<DrawnItem> drawn(const std::string& label) {
  std::optional<DrawnItem> found;
  for (const auto& item : drawn_items())
    if (item.label == label) found = item;
  return found;
}

std::string where(const std::optional<DrawnItem>& item) {
  if (!item) return "not drawn";
  return fmt::format("{} from ({}, {}) to ({}, {})", item->label, item->min.x, item->min.y, item->max.x, item->max.y);
}

TEST(SmallWindow, EveryPartStaysInReachAtLargeText) {
  constexpr float window_width = 1024, window_height = 700;
  testing::ServedOptions options{.role = proto::Role::Admin};
  options.ui_width = window_width;
  options.ui_height = window_height;
  testing::ServedApp s(options);
  (void)s.world.enrol_machine("db");
  // A rule whose sentence holds a word longer than a line: it is cut where
  // the line may end.
  const std::string long_name(80, 'n');
  {
    namespace sel = proto::selector;
    auto locked = s.world.server().lock_store();
    quorvel::testing::must(store::store_add_rule(
        locked, s.world.network, {sel::Any{}, sel::Tag{long_name}, proto::Permissions{proto::Permissions::read}}));
  }
  std::ofstream(s.desk.state / "preferences.toml") << "text_size = 150\n";
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  auto& state = t.app->state;
  record_drawn_items(true);
  const auto open = [&](AppEvent event, const std::string& text) {
    state.events.push_back(std::move(event));
    return t.frames_until([&] { return drawn(text).has_value(); }, std::chrono::seconds(30));
  };

  // Activity: the search comes after the four choices, inside the window.
  ASSERT_TRUE(open(app_event::OpenPage{Page::activity}, "Search"));
  const auto search = drawn("Search");
  EXPECT_LE(search->max.x, window_width) << where(search);
  EXPECT_GT(search->max.x - search->min.x, 100) << where(search);

  // Access: each rule's texts end before the icon that removes it.
  const std::string sentence = "Everyone can read files on machines tagged " + long_name;
  ASSERT_TRUE(open(app_event::OpenPage{Page::access}, sentence));
  t.frame();
  const auto rule = drawn(sentence), trash = drawn("Remove this rule");
  ASSERT_TRUE(rule && trash) << where(rule) << "; " << where(trash);
  EXPECT_LE(rule->max.x, trash->min.x) << where(rule) << "; " << where(trash);
  EXPECT_LE(trash->max.x, window_width) << where(trash);

  // Network: the tab row stays in its place whichever tab is open.
  std::optional<float> row;
  for (const auto tab : {NetworkTab::this_computer, NetworkTab::map, NetworkTab::joining, NetworkTab::relays,
                         NetworkTab::names, NetworkTab::who_decides}) {
    state.events.push_back(app_event::OpenNetworkTab{tab});
    t.frame();
    t.frame();
    const auto joining = drawn("Joining");
    ASSERT_TRUE(joining) << static_cast<int>(tab);
    if (!row) row = joining->min.y;
    EXPECT_EQ(joining->min.y, *row) << "tab " << static_cast<int>(tab);
  }

  // The Map: all of it in the window, the machines' column too.
  ASSERT_TRUE(open(app_event::OpenNetworkTab{NetworkTab::map}, "node nas"));
  const auto nas = drawn("node nas");
  EXPECT_LE(nas->max.x, window_width) << where(nas);

  // A row's icon that may not be used: its tooltip hides what is beneath it.
  ASSERT_TRUE(open(app_event::OpenPage{Page::machines}, "You may not use ports here"));
  ASSERT_TRUE(testing::scroll_into_view(t, "You may not use ports here", 0.8f));
  const auto ports = drawn("You may not use ports here");
  t.ui.move_mouse((ports->min.x + ports->max.x) / 2, (ports->min.y + ports->max.y) / 2);
  t.frame();
  t.frame();
  const ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
  ASSERT_TRUE(tooltip) << where(ports);
  ASSERT_TRUE(tooltip->Active) << where(ports);
  ASSERT_FALSE(tooltip->DrawList->VtxBuffer.empty()) << where(ports);
  // Its background, the first shape of its drawing.
  EXPECT_EQ(tooltip->DrawList->VtxBuffer[0].col >> IM_COL32_A_SHIFT, 0xFFu);
  EXPECT_EQ(s.stop(), 0);
}

TEST(SmallWindow, PagesAtLargeText) {
  quorvel::testing::TempDir dir;
  testing::Display display(1024, 700);
  ASSERT_TRUE(display.ok());
  Runtime runtime{RuntimeOptions{2, 4}};
  quorvel::testing::WorldOptions options;
  options.policy = store::InitialPolicy::DenyAll;
  quorvel::testing::World world{runtime.io().get_executor(), options};
  runtime.block_on(world.ready());
  world.add_person("carol@example.com", proto::Role::Admin, "Carol");
  world.add_person("dave@example.com", proto::Role::Member, "Dave");
  auto desk = runtime.block_on(world.join_app("carol@example.com", "desk"));
  (void)runtime.block_on(world.join_app("dave@example.com", "dave-laptop"));
  auto nas = runtime.block_on(world.join_machine("nas"));
  (void)runtime.block_on(world.join_machine("db"));
  {
    namespace sel = proto::selector;
    auto locked = world.server().lock_store();
    quorvel::testing::must(store::store_add_rule(
        locked, world.network,
        {sel::User{"carol@example.com"}, sel::Any{}, proto::Permissions{proto::Permissions::all}}));
    quorvel::testing::must(store::store_add_rule(
        locked, world.network,
        {sel::Role{proto::Role::Member}, sel::Device{"nas"},
         proto::Permissions{proto::Permissions::read | proto::Permissions::write | proto::Permissions::exec}}));
    quorvel::testing::must(store::store_add_port_rule(
        locked, world.network, {sel::User{"dave@example.com"}, sel::Device{"db"}, proto::Ports{{{5432, 5432}}}}));
  }
  auto machine = runtime.block_on(daemon::testing::serve_machine(world, std::move(nas)));
  ASSERT_TRUE(runtime.block_on(daemon::testing::until_online(world, machine))) << machine.err();
  ASSERT_TRUE(crypto::write_new_file(desk.state / crypto::device_key_file_name, desk.endpoint->secret_key().seed()));
  runtime.block_on(desk.endpoint->close());
  std::ofstream(desk.state / "preferences.toml") << "text_size = 150\n";
  {
    testing::RunningApp app(dir, display, desk.state, {}, {"--page", "activity"});
    ASSERT_TRUE(app.logged("connected to the network")) << app.log();
    // No window manager fits the window to the screen: the window is made
    // the screen's size, as a person's would be.
    display.tool("/usr/bin/xdotool",
                 {"search", "--sync", "--name", "Quorvel", "windowmove", "0", "0", "windowsize", "1024", "700"});
    std::this_thread::sleep_for(4s);
    EXPECT_TRUE(display.screenshot("small-activity"));
    ASSERT_TRUE(hand_over_request(runtime, desk.state, {app_request::OpenPage{Page::access}}));
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(display.screenshot("small-access"));
    ASSERT_TRUE(hand_over_request(runtime, desk.state, {app_request::OpenPage{Page::network}}));
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(display.screenshot("small-network"));
    display.tool("/usr/bin/xdotool", {"mousemove", "515", "190", "click", "1"});
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(display.screenshot("small-map"));
    ASSERT_TRUE(hand_over_request(runtime, desk.state, {app_request::OpenPage{Page::machines}}));
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(display.screenshot("small-machines"));
    display.tool("/usr/bin/xdotool", {"mousemove", "812", "658"});
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(display.screenshot("small-machines-tooltip"));
    display.tool("/usr/bin/xdotool", {"mousemove", "443", "658"});
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(display.screenshot("small-machines-tooltip2"));
    ASSERT_TRUE(hand_over_request(runtime, desk.state, {app_request::Quit{}}));
    EXPECT_EQ(app.program->wait(), 0) << app.program->err();
  }
  EXPECT_EQ(runtime.block_on(machine.stop()), 0);
  runtime.block_on(world.stop());
}

}  // namespace
}  // namespace quorvel::desktop
