// quorvel started with --open on a machine of the test world, under a
// virtual display: the tab opens at start, the shell on the machine ("nas",
// served by `quorveld run`, real bash) takes what xdotool types into the
// window, and the screenshots of the page are kept in build/test-artifacts/.

#include <gtest/gtest.h>

#include <thread>

#include "base/private_file.hpp"
#include "base/runtime.hpp"
#include "base/tests/temp_dir.hpp"
#include "control/world/world.hpp"
#include "crypto/device_key.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/tests/running_app.hpp"

namespace quorvel::desktop {
namespace {

using quorvel::testing::TempDir;
using testing::eventually;
using testing::file_or_empty;
using testing::RunningApp;

TEST(TerminalWindow, OpenOnTheCommandLineGivesAShellThatTakesWhatIsTyped) {
  TempDir dir;
  testing::Display display;
  ASSERT_TRUE(display.ok());
  Runtime runtime(RuntimeOptions{2, 4});
  quorvel::testing::World world(runtime.io().get_executor());
  runtime.block_on(world.ready());
  world.add_person("carol@example.com", proto::Role::Member);
  auto desk = runtime.block_on(world.join_app("carol@example.com", "desk"));
  auto machine = runtime.block_on(daemon::testing::serve_machine(world, runtime.block_on(world.join_machine("nas"))));
  ASSERT_TRUE(runtime.block_on(daemon::testing::until_online(world, machine))) << machine.err();
  ASSERT_TRUE(crypto::write_new_file(desk.state / crypto::device_key_file_name, desk.endpoint->secret_key().seed()));
  runtime.block_on(desk.endpoint->close());

  RunningApp app(dir, display, desk.state, {}, {"--open", crypto::format_endpoint_id(machine.id())},
                 {{"SPDLOG_LEVEL", "error,quorvel=info,quorvel::window=debug"}});
  ASSERT_TRUE(app.logged("started, drawing with opengl3")) << app.program->err();
  // The shell writes what it was asked into a file of this test.
  const auto out = dir.path() / "typed.txt";
  const std::string line = "stty size > " + out.string() +
                           "; printf '\\e[1;32mgreen\\e[0m \\u2500\\u2502\\u2588 中文\\n'; ls --color=always /";
  // Typed once, as soon as the window has the keyboard: the shell may still
  // be starting, and what is typed then waits for it instead of being lost.
  ASSERT_TRUE(app.logged("the window has the keyboard focus")) << app.log();
  display.tool("/usr/bin/xdotool", {"type", "--delay", "8", line});
  display.tool("/usr/bin/xdotool", {"key", "Return"});
  ASSERT_TRUE(eventually([&] { return !file_or_empty(out).empty(); }, std::chrono::seconds(20)))
      << app.log() << machine.err();
  const std::string size = file_or_empty(out);
  EXPECT_NE(size.find(' '), std::string::npos) << size;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(display.screenshot("desktop-terminal-open"));

  // A full-screen program on the alternate screen.
  display.tool("/usr/bin/xdotool", {"type", "--delay", "8", "less /etc/services"});
  display.tool("/usr/bin/xdotool", {"key", "Return"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(display.screenshot("desktop-terminal-less"));
  display.tool("/usr/bin/xdotool", {"type", "q"});

  // A second pane beside the first, with a full-screen program that draws
  // boxes and bars.
  display.tool("/usr/bin/xdotool", {"key", "ctrl+shift+d"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  display.tool("/usr/bin/xdotool", {"type", "--delay", "8", "htop"});
  display.tool("/usr/bin/xdotool", {"key", "Return"});
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_TRUE(display.screenshot("desktop-terminal-split-htop"));
  display.tool("/usr/bin/xdotool", {"type", "q"});

  const auto [quit, ended] = app.quit();
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(ended, 0) << app.program->err();
  EXPECT_EQ(runtime.block_on(machine.stop()), 0) << machine.err();
  runtime.block_on(world.stop());
}

}  // namespace
}  // namespace quorvel::desktop
