// The network's settings in the real window under Xvfb, as a person sees
// them: the admin's app opened on the Network page, its Joining, Relays and
// Who decides tabs clicked with xdotool and kept as screenshots.

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "control/world/world.hpp"
#include "crypto/device_key.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/tests/running_app.hpp"

namespace quorvel::desktop {
namespace {

TEST(NetworkSettingsWindow, TheAdminsTabsAreDrawnInTheWindow) {
  quorvel::testing::TempDir dir;
  testing::Display display(1280, 800);
  ASSERT_TRUE(display.ok());
  Runtime runtime{RuntimeOptions{2, 4}};
  quorvel::testing::World world(runtime.io().get_executor());
  runtime.block_on(world.ready());
  world.add_person("carol@example.com", proto::Role::Admin);
  auto desk = runtime.block_on(world.join_app("carol@example.com", "desk"));
  ASSERT_TRUE(crypto::write_new_file(desk.state / crypto::device_key_file_name, desk.endpoint->secret_key().seed()));
  runtime.block_on(desk.endpoint->close());
  {
    testing::RunningApp app(dir, display, desk.state, {}, {"--page", "network"});
    ASSERT_TRUE(app.logged("started, drawing with")) << app.program->err();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto window = display.tool("/usr/bin/xdotool", {"search", "--sync", "--name", "Quorvel"});
    ASSERT_EQ(window.status, 0) << window.err;
    const std::string id = window.out.substr(0, window.out.find('\n'));
    // The tab row as the window lays it out at 1280 points wide.
    const std::pair<const char*, int> tabs[] = {{"joining", 410}, {"relays", 476}, {"who-decides", 620}};
    for (const auto& [name, x] : tabs) {
      display.tool("/usr/bin/xdotool", {"mousemove", "--window", id, std::to_string(x), "104", "click", "1"});
      std::this_thread::sleep_for(std::chrono::seconds(3));
      EXPECT_TRUE(display.screenshot(std::string("network-settings-") + name));
    }
    app.program->stop(std::chrono::seconds(20));
  }
  runtime.block_on(world.stop());
}

}  // namespace
}  // namespace quorvel::desktop
