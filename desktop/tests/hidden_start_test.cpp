// quorvel started with --hidden (as autostart and the restart after an
// update start it) on a virtual display: the window is not mapped at all,
// and a later start that asks for it brings it into the middle of the
// display, where a person sees it. The screenshot is kept in
// build/test-artifacts/.

#include <gtest/gtest.h>

#include <regex>

#include "base/tests/program.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/tests/running_app.hpp"

namespace quorvel::desktop {
namespace {

using testing::eventually;

struct Placed {
  int x = 0, y = 0, width = 0, height = 0;
};

// Whether the X server shows the window of that title: "IsViewable",
// "IsUnMapped", or nothing when there is no such window.
std::string map_state(testing::Display& display) {
  auto found = display.tool("/usr/bin/xwininfo", {"-name", "Quorvel"});
  std::smatch m;
  static const std::regex state(R"(Map State: (\w+))");
  if (found.status != 0 || !std::regex_search(found.out, m, state)) return {};
  return m[1];
}

// Where the window of that title lies, as the X server has it.
std::optional<Placed> window_place(testing::Display& display) {
  auto found = display.tool("/usr/bin/xdotool", {"search", "--name", "^Quorvel$", "getwindowgeometry"});
  std::smatch m;
  static const std::regex shape(R"(Position: (-?\d+),(-?\d+)[\s\S]*Geometry: (\d+)x(\d+))");
  if (found.status != 0 || !std::regex_search(found.out, m, shape)) return std::nullopt;
  return Placed{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
}

TEST(HiddenStart, TheWindowComesBackInTheMiddleOfTheDisplay) {
  quorvel::testing::TempDir dir;
  testing::Display display(1400, 900);
  ASSERT_TRUE(display.ok());
  const auto state = dir.path() / "desktop";
  testing::RunningApp app(dir, display, state, {}, {"--hidden"});
  ASSERT_TRUE(app.logged("started, drawing with")) << app.program->err();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(state / "run" / "app"); }));
  // The window exists and stays unmapped through its first frames.
  ASSERT_TRUE(eventually([&] { return !map_state(display).empty(); }));
  EXPECT_EQ(map_state(display), "IsUnMapped");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(map_state(display), "IsUnMapped");
  EXPECT_EQ(app.log().find("the window comes back"), std::string::npos);

  // A later start of the program asks for the window.
  auto again = quorvel::testing::run(dir.path(), {"--state-dir", state.string()},
                                     {{"DISPLAY", display.name()}, {"HOME", dir.path().string()},
                                      {"XDG_DATA_HOME", (dir.path() / "data").string()}},
                                     "quorvel");
  EXPECT_EQ(again.status, 0) << again.err;
  std::optional<Placed> shown;
  ASSERT_TRUE(eventually([&] {
    shown = window_place(display);
    return shown && shown->x >= 0;
  }, std::chrono::seconds(20)))
      << (shown ? std::to_string(shown->x) + "," + std::to_string(shown->y) : "no window");
  EXPECT_EQ(map_state(display), "IsViewable");
  EXPECT_TRUE(app.logged("the window comes back"));
  EXPECT_GE(shown->y, 0);
  EXPECT_LE(shown->x + shown->width, 1400);
  EXPECT_LE(shown->y + shown->height, 900);
  EXPECT_LE(std::abs(shown->x - (1400 - shown->width) / 2), 2) << "in the middle";
  EXPECT_LE(std::abs(shown->y - (900 - shown->height) / 2), 2) << "in the middle";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(display.screenshot("desktop-hidden-start-shown"));
  auto [quit, status] = app.quit();
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(status, 0) << app.program->err();
}

}  // namespace
}  // namespace quorvel::desktop
