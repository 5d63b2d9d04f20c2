// The Updates page in the real window under Xvfb, as a person sees it: the
// admin's app with two machines of the network, one of them with a name as
// long as a name may be, in a narrow window, kept as a screenshot.

#include <gtest/gtest.h>

#include <thread>

#include "base/runtime.hpp"
#include "control/world/world.hpp"
#include "crypto/device_key.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/tests/running_app.hpp"

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;

TEST(UpdatesWindow, TheMachinesAndTheirLongLinesAreDrawnInTheirRows) {
  quorvel::testing::TempDir dir;
  testing::Display display{1280, 800};
  ASSERT_TRUE(display.ok());
  Runtime runtime{RuntimeOptions{2, 4}};
  quorvel::testing::World world{runtime.io().get_executor()};
  runtime.block_on(world.ready());
  world.add_person("carol@example.com", proto::Role::Admin);
  auto desk = runtime.block_on(world.join_app("carol@example.com", "desk"));
  (void)runtime.block_on(world.join_machine("build-server-in-the-old-office-basement-next-to-the-printer-room"));
  (void)runtime.block_on(world.join_machine("nas"));
  // The device's key goes to the app's state folder; the world lets go of it.
  ASSERT_TRUE(crypto::write_new_file(desk.state / crypto::device_key_file_name, desk.endpoint->secret_key().seed()));
  runtime.block_on(desk.endpoint->close());
  {
    testing::RunningApp app(dir, display, desk.state, {}, {"--page", "updates"});
    ASSERT_TRUE(app.logged("started, drawing with")) << app.program->err();
    ASSERT_TRUE(app.logged("connected to the network")) << app.log();
    // A window narrower than the page's 820 points of rows, so that the long
    // name has to wrap within its row, clear of its badge.
    const auto found = display.tool("/usr/bin/xdotool", {"search", "--sync", "--name", "Quorvel"});
    ASSERT_EQ(found.status, 0) << found.err;
    const std::string window = found.out.substr(0, found.out.find('\n'));
    display.tool("/usr/bin/xdotool", {"windowsize", window, "760", "700"});
    std::this_thread::sleep_for(10s);
    EXPECT_TRUE(display.screenshot("updates-page"));
    app.program->stop(std::chrono::seconds(20));
  }
  runtime.block_on(world.stop());
}

}  // namespace
}  // namespace quorvel::desktop
