// The Machines page as a person sees it in the window: the program on a
// virtual display, linked to the test world, with a machine served by
// quorveld run that offers to be an exit, and a device that waits for the
// admin's yes. The pictures are kept in build/test-artifacts/.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/runtime.hpp"
#include "control/store/devices.hpp"
#include "control/world/world.hpp"
#include "crypto/device_key.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "desktop/instance.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/tests/running_app.hpp"

namespace quorvel::desktop {
namespace {

TEST(MachinesWindow, ThePageWithAMachineAndAWaitingDevice) {
  quorvel::testing::TempDir dir;
  testing::Display display(1280, 800);
  ASSERT_TRUE(display.ok());
  Runtime runtime{RuntimeOptions{2, 4}};
  quorvel::testing::World world{runtime.io().get_executor()};
  runtime.block_on(world.ready());
  world.add_person("carol@example.com", proto::Role::Admin);
  auto desk = runtime.block_on(world.join_app("carol@example.com", "desk"));
  (void)world.enrol_machine("printer", {.approved_at_once = false});
  auto nas = runtime.block_on(world.join_machine("nas"));
  std::ofstream(nas.state / "exit_offer") << "# this machine offers to be an exit\n";
  auto machine = runtime.block_on(daemon::testing::serve_machine(world, std::move(nas)));
  ASSERT_TRUE(runtime.block_on(daemon::testing::until_online(world, machine))) << machine.err();
  ASSERT_TRUE(crypto::write_new_file(desk.state / crypto::device_key_file_name, desk.endpoint->secret_key().seed()));
  runtime.block_on(desk.endpoint->close());
  {
    testing::RunningApp app(dir, display, desk.state, {}, {"--page", "machines"});
    ASSERT_TRUE(app.logged("started, drawing with opengl3")) << app.program->err();
    ASSERT_TRUE(app.logged("connected to the network")) << app.log();
    // The picture is for people to look at; nothing here depends on when
    // the network's machines were drawn.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(display.screenshot("machines-page"));
    // The card's details button, then its Logs button, where the page of
    // this window size draws them.
    const auto click = [&](int x, int y) {
      display.tool("/usr/bin/xdotool", {"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    };
    click(601, 453);
    EXPECT_TRUE(display.screenshot("machine-details"));
    // Its lower part: the networks behind it and its offer to be an exit.
    display.tool("/usr/bin/xdotool", {"mousemove", "640", "500", "click", "--repeat", "12", "5"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_TRUE(display.screenshot("machine-details-offers"));
    display.tool("/usr/bin/xdotool", {"key", "Escape"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    click(576, 522);
    EXPECT_TRUE(display.screenshot("machine-logs"));
    display.tool("/usr/bin/xdotool", {"key", "Escape"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Help at the side panel's foot: the guide on its first topic.
    click(100, 734);
    EXPECT_TRUE(display.screenshot("help-window"));
    display.tool("/usr/bin/xdotool", {"key", "Escape"});
    // A later start's request that cannot be followed: its toast, one box.
    Runtime asking(RuntimeOptions{1, 2});
    ASSERT_TRUE(hand_over_request(asking, desk.state, {app_request::Open{"not an id"}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_TRUE(display.screenshot("toast"));
  }
  EXPECT_EQ(runtime.block_on(machine.stop()), 0);
  runtime.block_on(world.stop());
}

}  // namespace
}  // namespace quorvel::desktop
