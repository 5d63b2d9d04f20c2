// The network link after the computer slept: the app's process stopped
// past the link's time-outs (as a suspend stops it) and resumed connects
// again by itself, without a restart.

#include <gtest/gtest.h>

#include <signal.h>

#include "base/runtime.hpp"
#include "control/world/world.hpp"
#include "crypto/device_key.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/tests/running_app.hpp"

namespace quorvel::desktop {
namespace {

// Resumes the search one character past each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

TEST(LinkSleep, AfterTheComputerWakesTheLinkConnectsAgain) {
  quorvel::testing::TempDir dir;
  testing::Display display(1024, 700);
  ASSERT_TRUE(display.ok());
  Runtime runtime{RuntimeOptions{2, 4}};
  quorvel::testing::World world(runtime.io().get_executor());
  runtime.block_on(world.ready());
  world.add_person("carol@example.com", proto::Role::Member);
  auto desk = runtime.block_on(world.join_app("carol@example.com", "desk"));
  // The app starts from this state directory, so it needs the key the world already admitted as
  // "desk".
  ASSERT_TRUE(crypto::write_new_file(desk.state / crypto::device_key_file_name, desk.endpoint->secret_key().seed()));
  // Closed before the app starts, so that two endpoints do not run under one key.
  runtime.block_on(desk.endpoint->close());
  {
    testing::RunningApp app(dir, display, desk.state, {}, {}, {{"SPDLOG_LEVEL", "info"}});
    ASSERT_TRUE(app.logged("connected to the network")) << app.log() << app.program->err();
    // SIGSTOP cannot be caught, so the app gets no chance to close its connections first.
    app.program->signal(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(41));
    app.program->signal(SIGCONT);
    EXPECT_TRUE(app.logged("the computer was asleep; connecting to the network again", std::chrono::seconds(20)))
        << app.log();
    // The log still holds the line from before the stop, so only a second one proves a new
    // connection; the "asleep" message says "connecting" and does not count.
    EXPECT_TRUE(testing::eventually([&] { return count_of(app.log(), "connected to the network") >= 2; },
                                    std::chrono::seconds(30)))
        << app.log();
    app.program->stop(std::chrono::seconds(20));
  }
  runtime.block_on(world.stop());
}

}  // namespace
}  // namespace quorvel::desktop
