// The side bar on the real window, under a virtual display, for an admin of
// the test world's network, whose list of pages is the longest: at window
// heights where the list scrolls, where its room ends it is parted from
// Network by a line, and nothing is drawn over that line.

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/tests/display.hpp"
#include "desktop/tests/running_app.hpp"
#include "desktop/tests/served_app.hpp"
#include "desktop/tests/terminal_on_display.hpp"

namespace quorvel::desktop {
namespace {

using testing::Screen;

struct Geometry {
  int x = -1, y = -1, w = 0, h = 0;
};

Geometry focused_window(testing::Display& display) {
  const auto ran = display.tool("/usr/bin/xdotool", {"getwindowfocus", "getwindowgeometry", "--shell"});
  Geometry g;
  std::istringstream in(ran.out);
  for (std::string line; std::getline(in, line);) {
    const auto value = [&](std::size_t from) { return std::stoi(line.substr(from)); };
    if (line.rfind("X=", 0) == 0) g.x = value(2);
    if (line.rfind("Y=", 0) == 0) g.y = value(2);
    if (line.rfind("WIDTH=", 0) == 0) g.w = value(6);
    if (line.rfind("HEIGHT=", 0) == 0) g.h = value(7);
  }
  return g;
}

TEST(SideBarWindow, AListThatScrollsIsPartedFromNetworkByALine) {
  testing::Display display;
  ASSERT_TRUE(display.ok());
  testing::ServedApp s(testing::ServedOptions{.role = proto::Role::Admin});
  ASSERT_EQ(s.serve_for_app(), std::nullopt);
  quorvel::testing::TempDir dir;
  testing::RunningApp app(dir, display, s.desk.state, {}, {},
                          {{"SPDLOG_LEVEL", "error,quorvel=info,quorvel::window=debug"}});
  ASSERT_TRUE(app.logged("the window has the keyboard focus")) << app.log();
  Screen screen(display, dir.path());
  for (const int height : {650, 700}) {
    SCOPED_TRACE(height);
    display.tool("/usr/bin/xdotool", {"getwindowfocus", "windowsize", "1100", std::to_string(height)});
    ASSERT_TRUE(testing::eventually([&] { return focused_window(display).h == height; }, std::chrono::seconds(10)));
    const testing::ScreenPixels screen_now(screen.settled(std::chrono::milliseconds(500)));
    screen.keep("desktop-side-bar-" + std::to_string(height));
    const Geometry g = focused_window(display);
    // The panel's inside, 10 points from its sides, where the entries lie.
    const int x0 = g.x + 10, x1 = g.x + 194;
    auto line_at = [&](int y) {
      int n = 0;
      for (int x = x0; x < x1; ++x) {
        const auto p = screen_now.at(x, y);
        n += p[0] == 41 && p[1] == 47 && p[2] == 61;
      }
      return n >= (x1 - x0) * 3 / 4;
    };
    auto text_at = [&](int y) {
      for (int x = x0; x < x1; ++x)
        if (screen_now.at(x, y)[0] > 120) return true;
      return false;
    };
    int line = -1;
    for (int y = g.y + 80; y < g.y + g.h && line < 0; ++y)
      if (line_at(y)) line = y;
    ASSERT_GE(line, 0) << "no line parts the list from Network";
    // Text above it (the list) and below it (Network), none on it or
    // within 3 pixels of it.
    bool above = false, below = false;
    for (int y = line - 40; y < line - 3; ++y) above = above || text_at(y);
    for (int y = line + 4; y < line + 40; ++y) below = below || text_at(y);
    EXPECT_TRUE(above);
    EXPECT_TRUE(below);
    for (int y = line - 3; y <= line + 3; ++y) EXPECT_FALSE(text_at(y)) << "text drawn at " << y - line;
  }
  const auto [quit, ended] = app.quit();
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(ended, 0) << app.program->err();
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace
}  // namespace quorvel::desktop
