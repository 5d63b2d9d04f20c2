// Keys on the real window, under a virtual display, with the app open on a
// terminal of the served machine "nas": a key that a field of the page
// takes (the tab's new name) never reaches the shell behind it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "desktop/tests/display.hpp"
#include "desktop/tests/running_app.hpp"
#include "desktop/tests/terminal_on_display.hpp"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::Screen;
using testing::TerminalWindow;

// The files of a folder by name.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Where the window that has the keyboard lies on the display.
std::pair<int, int> window_corner(testing::Display& display) {
  const auto ran = display.tool("/usr/bin/xdotool", {"getwindowfocus", "getwindowgeometry", "--shell"});
  int x = -1, y = -1;
  std::istringstream in(ran.out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("X=", 0) == 0) x = std::stoi(line.substr(2));
    if (line.rfind("Y=", 0) == 0) y = std::stoi(line.substr(2));
  }
  EXPECT_GE(x, 0) << ran.out << ran.err;
  return {x, y};
}

// A command typed into the shell and left without Enter; the tab renamed,
// from a double click on it or from its menu, the name typed at once and
// Enter. Neither the name's letters nor its Enter reach the shell: the
// command runs only with the Enter typed after the rename, as it was typed.
TEST(TerminalKeysWindow, TheKeysOfATabsNewNameNeverReachTheShell) {
  testing::Display display;
  ASSERT_TRUE(display.ok());
  TerminalWindow w;
  w.open(display);
  if (HasFatalFailure()) return;
  Screen screen(display, w.dir.path());
  auto xdotool = [&](std::vector<std::string> args) { EXPECT_EQ(display.tool("/usr/bin/xdotool", args).status, 0); };
  (void)screen.settled();
  const auto [x, y] = window_corner(display);
  // The first tab, right of the side bar (204 points), in the middle of
  // the bar of tabs (42 points high); its menu's first entry.
  const std::string tab_x = std::to_string(x + 204 + 60), tab_y = std::to_string(y + 21);
  const std::string rename_x = std::to_string(x + 204 + 60 + 25), rename_y = std::to_string(y + 21 + 16);
  const struct {
    const char* name;
    std::vector<std::vector<std::string>> opening;
  } ways[] = {
      {"a double click", {{"mousemove", "--sync", tab_x, tab_y}, {"click", "--repeat", "2", "--delay", "80", "1"}}},
      {"the tab's menu",
       {{"mousemove", "--sync", tab_x, tab_y}, {"click", "3"}, {"mousemove", "--sync", rename_x, rename_y},
        {"click", "1"}}},
  };
  int n = 0;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    const fs::path dir = w.dir.path() / ("ran-" + std::to_string(++n));
    fs::create_directories(dir);
    xdotool({"type", "--delay", "8", "touch " + (dir / "half").string()});
    (void)screen.settled();
    for (const auto& step : way.opening) xdotool(step);
    xdotool({"type", "--delay", "8", "box" + std::to_string(n)});
    xdotool({"key", "Return"});
    (void)screen.settled(std::chrono::milliseconds(1000));
    screen.keep("desktop-terminal-renamed-" + std::to_string(n));
    EXPECT_EQ(names_in(dir), std::set<std::string>{}) << "the rename's keys reached the shell";
    xdotool({"key", "Return"});
    EXPECT_TRUE(eventually([&] { return !names_in(dir).empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(names_in(dir), std::set<std::string>{"half"});
  }
  const auto [quit, ended] = w.app->quit();
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(ended, 0) << w.app->program->err();
  EXPECT_EQ(w.s.stop(), 0);
}

}  // namespace
}  // namespace quorvel::desktop
