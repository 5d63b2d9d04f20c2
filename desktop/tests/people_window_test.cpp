// The People and Access pages as a person uses them in the window: the
// program on a virtual display, linked to the test world, clicked with
// xdotool. Carol, an admin, opens her own menu, removes the network service
// of her computer alone from the computer's card, then reads on Access what
// the rules add up to for each device (Dave's phone still waits for an
// admin's yes and reaches nothing), points at a machine to see the rules
// behind it, and looks at this device in the settings. The pictures are
// kept in build/test-artifacts/.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "control/store/rules.hpp"
#include "control/world/world.hpp"
#include "crypto/device_key.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "desktop/app/instance.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/tests/running_app.hpp"

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;

bool stored(quorvel::testing::World& world, const std::string& name) {
  const auto devices = world.stored_devices();
  return std::any_of(devices.begin(), devices.end(), [&](const proto::Device& d) { return d.name == name; });
}

TEST(PeopleWindow, OnePartOfAComputerRemovedAndWhoCanDoWhat) {
  quorvel::testing::TempDir dir;
  testing::Display display(1280, 800);
  ASSERT_TRUE(display.ok());
  Runtime runtime{RuntimeOptions{2, 4}};
  quorvel::testing::WorldOptions options;
  options.policy = store::InitialPolicy::DenyAll;
  quorvel::testing::World world{runtime.io().get_executor(), options};
  runtime.block_on(world.ready());
  world.add_person("carol@example.com", proto::Role::Admin, "Carol");
  world.add_person("dave@example.com", proto::Role::Member, "Dave");
  auto desk = runtime.block_on(world.join_app("carol@example.com", "desk"));
  (void)runtime.block_on(world.join_app("carol@example.com", "desk-network"));
  (void)runtime.block_on(world.join_app("dave@example.com", "dave-laptop"));
  (void)world.enrol_app("dave@example.com", "dave-phone", {.approved_at_once = false});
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
        {sel::Role{proto::Role::Member}, sel::Device{"nas"}, proto::Permissions{proto::Permissions::read}}));
    quorvel::testing::must(store::store_add_port_rule(
        locked, world.network, {sel::User{"dave@example.com"}, sel::Device{"db"}, proto::Ports{{{5432, 5432}}}}));
  }
  auto machine = runtime.block_on(daemon::testing::serve_machine(world, std::move(nas)));
  ASSERT_TRUE(runtime.block_on(daemon::testing::until_online(world, machine))) << machine.err();
  ASSERT_TRUE(crypto::write_new_file(desk.state / crypto::device_key_file_name, desk.endpoint->secret_key().seed()));
  runtime.block_on(desk.endpoint->close());
  {
    testing::RunningApp app(dir, display, desk.state, {}, {"--page", "people"});
    ASSERT_TRUE(app.logged("started, drawing with opengl3")) << app.program->err();
    ASSERT_TRUE(app.logged("connected to the network")) << app.log();
    const auto click = [&](int x, int y) {
      display.tool("/usr/bin/xdotool", {"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
      std::this_thread::sleep_for(1500ms);
    };
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(display.screenshot("people-window-list"));
    // Carol's menu opens under its button at the window's right, all of it
    // inside the window.
    click(1077, 181);
    EXPECT_TRUE(display.screenshot("people-window-person-menu"));
    display.tool("/usr/bin/xdotool", {"key", "Escape"});
    std::this_thread::sleep_for(500ms);
    // Carol's computer: its card with the app and the network service.
    click(300, 245);
    EXPECT_TRUE(display.screenshot("people-window-computer-card"));
    // The network service's own removal, and the confirmation.
    click(548, 451);
    EXPECT_TRUE(display.screenshot("people-window-remove-part"));
    click(479, 452);
    EXPECT_TRUE(testing::eventually([&] { return !stored(world, "desk-network"); }, 30s))
        << "the network service is still in the network";
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(display.screenshot("people-window-part-removed"));
    ASSERT_TRUE(hand_over_request(runtime, desk.state, {app_request::OpenPage{Page::access}}));
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(display.screenshot("access-window-who-can-do-what"));
    // The pointer on a machine of a row: what that device may do there,
    // and the rules behind it. Dave's phone still waits for a yes: no access,
    // though the members' rule names it.
    const auto point = [&](int x, int y) {
      display.tool("/usr/bin/xdotool", {"mousemove", std::to_string(x), std::to_string(y)});
      std::this_thread::sleep_for(1500ms);
    };
    point(525, 664);
    EXPECT_TRUE(display.screenshot("access-window-rules-behind"));
    point(563, 753);
    EXPECT_TRUE(display.screenshot("access-window-pending-device"));
    // The settings' This device table, each row on one line.
    ASSERT_TRUE(hand_over_request(runtime, desk.state, {app_request::OpenPage{Page::settings}}));
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(display.screenshot("settings-window-this-device"));
    ASSERT_TRUE(hand_over_request(runtime, desk.state, {app_request::Quit{}}));
    EXPECT_EQ(app.program->wait(), 0) << app.program->err();
  }
  EXPECT_TRUE(stored(world, "desk"));
  EXPECT_EQ(runtime.block_on(machine.stop()), 0);
  runtime.block_on(world.stop());
}

}  // namespace
}  // namespace quorvel::desktop
