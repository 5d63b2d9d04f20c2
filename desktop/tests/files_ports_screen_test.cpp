// The app as a person sees it on a screen: a file downloaded from a
// machine, its folder opened from the finished row ("Show in folder", the
// desktop's opener given the folder), the finished rows cleared; then on
// the Ports page a saved forward that the rules refused opens by itself
// once an admin's rule lets this device use the port, and a program here
// reaches the machine's server through it. A picture of each state.

#include <gtest/gtest.h>

#include <fstream>

#include "base/private_file.hpp"
#include "base/tests/program.hpp"
#include "control/server/control_server.hpp"
#include "control/store/rules.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/run/tests/echo_server.hpp"
#include "desktop/state/settings.hpp"
#include "desktop/tests/local_tcp.hpp"
#include "desktop/tests/screen_probe.hpp"
#include "desktop/tests/served_app.hpp"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::Rect;

std::string text_of(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FilesAndPorts, OnAScreenADownloadShowsItsFolderAndAForwardOpensOnceItsRuleAllows) {
  const fs::path folder = fs::temp_directory_path() / ("qv-files-ports-screen-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::ofstream(folder / "photo.bin") << std::string(200000, 'p');
  testing::ServedApp s({.env = {{"HOME", folder.string()}}});
  daemon::testing::EchoServer web(s.executor());
  Saved saved;
  saved.machine = "nas";
  saved.endpoint = crypto::format_endpoint_id(s.nas.id());
  saved.port = web.port();
  saved.local = 0;
  saved.on = true;
  ASSERT_TRUE(write_private_file(s.desk.state / ports_file_name, ports_to_toml(PortsFile{{saved}})));
  if (auto problem = s.start()) FAIL() << *problem;
  s.app.reset();

  quorvel::testing::TempDir dir;
  fs::create_directories(dir.path() / "Downloads");
  // The desktop's opener, as the test's own program: it notes the folder.
  const fs::path bin = dir.path() / "bin", opened = dir.path() / "opened";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << "'\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  std::ofstream(bin / "zenity") << "#!/bin/sh\nexit 255\n";
  fs::permissions(bin / "zenity", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  testing::Display display;
  ASSERT_TRUE(display.ok());
  testing::RunningApp app(dir, display, s.desk.state, {}, {"--page", "files"},
                          {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
                           {"XDG_CONFIG_HOME", (dir.path() / "config").string()}});
  ASSERT_TRUE(app.logged("started, drawing with opengl3")) << app.program->err();
  ASSERT_TRUE(app.logged("listed " + folder.string() + " of nas")) << app.log();
  auto xdotool = [&](std::vector<std::string> args) {
    EXPECT_EQ(display.tool("/usr/bin/xdotool", std::move(args)).status, 0);
  };
  const Rect window{60, 50, 1280, 800}, panel{280, 700, 1060, 150};
  auto area = [&](const Rect& r) { return testing::screen_pixels(display, dir.path(), r.x, r.y, r.w, r.h); };
  auto changes = [&](const Rect& r, const std::string& before) {
    return testing::screen_changes(display, dir.path(), before, r.x, r.y, r.w, r.h);
  };
  // Where a quiet button's accent text is, and a click there.
  auto click_colour = [&](const Rect& r, Rgba colour) {
    const auto at = testing::where_colour(display, dir.path(), r, colour, 12, 48);
    if (!at) return false;
    std::cerr << "clicking at " << at->first << "," << at->second << "\n";
    xdotool({"mousemove", std::to_string(at->first), std::to_string(at->second), "click", "1"});
    return true;
  };
  EXPECT_TRUE(display.screenshot("desktop-files-ports-listed"));

  // The file downloaded with Enter: without a chooser, into ~/Downloads.
  xdotool({"key", "Down", "Return"});
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(dir.path() / "Downloads" / "photo.bin"); })) << app.log();
  EXPECT_TRUE(display.screenshot("desktop-files-ports-downloaded"));

  // "Show in folder" is the row's accent text, below the panel's head line.
  const Rect row{panel.x, panel.y + 75, panel.w, panel.h - 75};
  // The toast that the download went to ~/Downloads lies over the row's
  // buttons for its 9 seconds.
  testing::eventually([] { return false; }, std::chrono::seconds(10));
  EXPECT_TRUE(display.screenshot("desktop-files-ports-done"));
  ASSERT_TRUE(testing::eventually([&] { return click_colour(row, colour::accent); })) << "no Show in folder";
  const bool shown = testing::eventually([&] { return fs::exists(opened); }, std::chrono::seconds(20));
  EXPECT_TRUE(display.screenshot("desktop-files-ports-shown"));
  ASSERT_TRUE(shown) << app.log();
  EXPECT_EQ(text_of(opened), (dir.path() / "Downloads").string());

  // "Clear finished" in the head line: the panel goes with its row.
  auto before = area(panel);
  const Rect head{panel.x, panel.y + 30, panel.w, 45};
  ASSERT_TRUE(click_colour(head, colour::accent)) << "no Clear finished";
  ASSERT_TRUE(changes(panel, before));
  EXPECT_TRUE(display.screenshot("desktop-files-ports-cleared"));
  EXPECT_FALSE(testing::shows_colour(display, dir.path(), row, colour::success)) << "the finished row's check";

  // The Ports page, asked for by a second start as a person would: the
  // saved forward listens, and the machine refuses it.
  const Rect card{280, 120, 1060, 120};
  before = area(window);
  auto asked =
      quorvel::testing::run(dir.path(), {"--state-dir", s.desk.state.string(), "--page", "ports"},
                            {{"DISPLAY", display.name()}, {"HOME", dir.path().string()},
                             {"XDG_DATA_HOME", (dir.path() / "data").string()}},
                            "quorvel");
  EXPECT_EQ(asked.status, 0) << asked.err;
  ASSERT_TRUE(changes(window, before));
  ASSERT_TRUE(testing::eventually([&] { return testing::shows_colour(display, dir.path(), card, colour::error); }))
      << "the refusal in red";
  EXPECT_TRUE(display.screenshot("desktop-files-ports-refused"));

  // An admin's rule lets this device use the port: the row opens by itself.
  {
    auto locked = s.world.server().lock_store();
    proto::PortRuleSpec rule{proto::selector::User{"carol@example.com"}, proto::selector::Device{"nas"},
                             proto::Ports{{{web.port(), web.port()}}}};
    ASSERT_TRUE(store::store_add_port_rule(locked, s.world.network, rule).has_value());
  }
  server::announce_change(s.world.server(), s.world.network);
  ASSERT_TRUE(testing::eventually([&] { return !testing::shows_colour(display, dir.path(), card, colour::error); }))
      << "still refused\n" << app.log() << s.machine->err();
  ASSERT_TRUE(testing::eventually([&] { return testing::shows_colour(display, dir.path(), card, colour::success); }))
      << "the open row's green dot";
  EXPECT_TRUE(display.screenshot("desktop-files-ports-open"));
  const auto forwards = load_ports_file(s.desk.state).forwards;
  ASSERT_EQ(forwards.size(), 1u);
  ASSERT_TRUE(forwards[0].last);
  std::string reply;
  EXPECT_TRUE(testing::eventually([&] { return (reply = testing::converse(*forwards[0].last, "hi")).ends_with(":hi"); }))
      << reply;

  const auto [quit, ended] = app.quit();
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(ended, 0) << app.program->err();
  fs::remove_all(folder);
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace
}  // namespace quorvel::desktop
