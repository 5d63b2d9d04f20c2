// The Screens page of quorvel on a virtual display of its own, showing a
// machine whose screen is a second virtual display (quorveld run of the
// test world, its screen helper on that display): the machine's picture
// reaches the window (its pixels read back from the app's display), typed
// keys and a click reach the test's window on the machine, and with two
// monitors the toolbar's screen menu shows the second one.
//
// Where the picture lies: the window fills the app's 1280 x 800 display;
// the side panel is 204 points wide and the toolbar 44 high, so a remote
// screen of 1024 x 768 is fitted at 0.984375 into 1008 x 756, at (238, 44).

#include <gtest/gtest.h>

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <sys/uio.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/private_file.hpp"
#include "base/runtime.hpp"
#include "control/world/world.hpp"
#include "crypto/device_key.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "daemon/run/tests/x_window.hpp"
#include "daemon/state_files.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/tests/running_app.hpp"

namespace quorvel::desktop {
namespace {

using daemon::testing::XWindow;
using quorvel::testing::TempDir;
using testing::eventually;
using testing::RunningApp;

constexpr std::uint16_t app_width = 1280, app_height = 800;
constexpr float picture_x = 238, picture_y = 44, picture_scale = 0.984375f;

struct Rgb {
  int r, g, b;
};

// The colour XWindow paints the block at (x, y) of its screen.
Rgb block_colour(int x, int y) {
  const int bx = x / 160, by = y / 120;
  return {(bx * 37) % 256, (by * 59) % 256, ((bx + by) * 23) % 256};
}

Rgb pixel(const std::vector<std::uint8_t>& shot, int x, int y) {
  const auto* p = &shot[(static_cast<std::size_t>(y) * app_width + x) * 4];
  return {p[0], p[1], p[2]};
}

bool near(Rgb a, Rgb b, int within = 24) {
  return std::abs(a.r - b.r) < within && std::abs(a.g - b.g) < within && std::abs(a.b - b.b) < within;
}

// The window's accent, and the fill of its drop-down buttons (a few steps
// from the bar and the cards around it).
constexpr Rgb accent{94, 224, 192}, button_fill{33, 38, 50};

// Where a point of the remote screen is drawn in the window.
std::pair<int, int> on_window(int x, int y) {
  return {static_cast<int>(picture_x + x * picture_scale), static_cast<int>(picture_y + y * picture_scale)};
}

// How many block centres of the remote screen (`left` .. `left` + 1024 of
// the machine's display) the window shows in the block's colour.
int blocks_shown(const std::string& app_display, int left) {
  const auto shot = XWindow::screenshot(app_display, app_width, app_height);
  if (shot.empty()) return 0;
  int alike = 0;
  for (int by = 0; by < 6; ++by)
    for (int bx = 0; bx < 6; ++bx) {
      const int x = bx * 160 + 80, y = by * 120 + 60;
      const auto [wx, wy] = on_window(x, y);
      alike += near(pixel(shot, wx, wy), block_colour(left + x, y)) ? 1 : 0;
    }
  return alike;
}

// Monitors of a virtual display as a desktop would set them: each a part of
// the screen, the first with the display's output. They last as long as the
// connection that made them.
class XMonitors {
 public:
  XMonitors(const std::string& display, std::uint16_t width, std::uint16_t height, int count) {
    conn_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(conn_)) return;
    std::free(xcb_randr_query_version_reply(conn_, xcb_randr_query_version(conn_, 1, 5), nullptr));
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    auto* resources = xcb_randr_get_screen_resources_current_reply(
        conn_, xcb_randr_get_screen_resources_current(conn_, screen->root), nullptr);
    if (!resources || xcb_randr_get_screen_resources_current_outputs_length(resources) < 1) {
      std::free(resources);
      return;
    }
    const xcb_randr_output_t output = xcb_randr_get_screen_resources_current_outputs(resources)[0];
    std::free(resources);
    const auto part = static_cast<std::uint16_t>(width / count);
    for (int i = 0; i < count; ++i) {
      const std::string name = "PART-" + std::to_string(i + 1);
      auto* atom = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, name.size(), name.c_str()), nullptr);
      if (!atom) return;
      // SetMonitor written out here: libxcb's own writer fails on a monitor
      // with outputs. Header, root window, the monitor and its output.
      struct {
        std::uint8_t major = 0, minor = 0;
        std::uint16_t length = 0;
        xcb_window_t window = 0;
        xcb_randr_monitor_info_t info{};
        xcb_randr_output_t output = 0;
      } request;
      request.window = screen->root;
      request.info.name = atom->atom;
      std::free(atom);
      request.info.primary = i == 0;
      request.info.x = static_cast<std::int16_t>(i * part);
      request.info.width = part;
      request.info.height = height;
      request.info.width_in_millimeters = 270;
      request.info.height_in_millimeters = 200;
      // The first takes the display's output, so that the output's own
      // monitor across the whole screen is not listed beside them.
      request.info.nOutput = i == 0 ? 1 : 0;
      request.output = output;
      iovec parts[3];
      parts[2].iov_base = &request;
      parts[2].iov_len = i == 0 ? sizeof request : sizeof request - sizeof(xcb_randr_output_t);
      xcb_protocol_request_t kind{1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
      const xcb_void_cookie_t cookie{xcb_send_request(conn_, XCB_REQUEST_CHECKED, parts + 2, &kind)};
      if (auto* e = xcb_request_check(conn_, cookie)) {
        std::free(e);
        return;
      }
    }
    ok_ = true;
  }
  ~XMonitors() { xcb_disconnect(conn_); }
  bool ok() const { return ok_; }

 private:
  xcb_connection_t* conn_ = nullptr;
  bool ok_ = false;
};

// The test world with the person's app device "desk" and the machine "nas"
// served by quorveld run on `machine_display`, trusting desk.
struct ScreenWorld {
  explicit ScreenWorld(const std::string& machine_display) {
    runtime.block_on(world.ready());
    world.add_person("carol@example.com", proto::Role::Member);
    desk = runtime.block_on(world.join_app("carol@example.com", "desk"));
    const proto::EndpointId id = desk.id();
    machine.emplace(runtime.block_on(daemon::testing::serve_machine(
        world, runtime.block_on(world.join_machine("nas")),
        [id](const auto& state) {
          const std::string peers = std::string(daemon::trusted_peers_header) + daemon::testing::hex(id) + "\n";
          if (!write_private_file(state / "trusted_peers", peers))
            throw std::runtime_error("could not write trusted_peers");
        },
        {}, {}, {{"DISPLAY", machine_display}})));
    online = runtime.block_on(daemon::testing::until_online(world, *machine));
    // The app is the person's device: its key in its folder.
    if (!crypto::write_new_file(desk.state / crypto::device_key_file_name, desk.endpoint->secret_key().seed()))
      online = false;
    runtime.block_on(desk.endpoint->close());
  }
  ~ScreenWorld() {
    if (machine) runtime.block_on(machine->stop());
    runtime.block_on(world.stop());
  }
  std::vector<std::string> app_args() const {
    return {"--page", "screens", "--open", daemon::testing::hex(machine->id())};
  }

  Runtime runtime{RuntimeOptions{2, 4}};
  quorvel::testing::World world{runtime.io().get_executor()};
  quorvel::testing::WorldDevice desk;
  std::optional<daemon::testing::ServedMachine> machine;
  bool online = false;
};

TEST(ScreenWindow, TheMachinesScreenReachesTheWindowAndTheKeyboardAndPointerReachTheMachine) {
  TempDir dir;
  testing::Display display(app_width, app_height);
  testing::Display machine_display(1024, 768);
  ASSERT_TRUE(display.ok() && machine_display.ok());
  XWindow window(machine_display.name(), 1024, 768);
  ASSERT_TRUE(window.ok());
  ScreenWorld w(machine_display.name());
  ASSERT_TRUE(w.online) << w.machine->err();

  RunningApp app(dir, display, w.desk.state, {}, w.app_args(),
                 {{"SPDLOG_LEVEL", "error,quorvel=info,quorvel::window=debug"}});
  ASSERT_TRUE(app.logged("started, drawing with opengl3")) << app.program->err();
  int shown = 0;
  EXPECT_TRUE(eventually([&] { return (shown = blocks_shown(display.name(), 0)) == 36; }))
      << shown << " of 36 blocks\n"
      << app.log() << w.machine->err();
  EXPECT_TRUE(display.screenshot("screen-window-shown"));

  // A typed letter goes as text, Enter as a key; both reach the window.
  ASSERT_TRUE(app.logged("the window has the keyboard focus")) << app.log();
  display.tool("/usr/bin/xdotool", {"type", "q"});
  display.tool("/usr/bin/xdotool", {"key", "Return"});
  EXPECT_TRUE(eventually([&] {
    const auto keys = window.keysyms();
    return std::find(keys.begin(), keys.end(), 'q') != keys.end() &&
           std::find(keys.begin(), keys.end(), 0xff0du) != keys.end();
  })) << app.log()
      << w.machine->err();

  // A click on the picture lands at the same point of the machine's screen.
  const auto [cx, cy] = on_window(500, 300);
  display.tool("/usr/bin/xdotool", {"mousemove", std::to_string(cx), std::to_string(cy), "click", "1"});
  EXPECT_TRUE(eventually([&] { return !window.buttons().empty(); })) << app.log();
  const auto [x, y] = window.last_click();
  EXPECT_NEAR(x, 500, 3);
  EXPECT_NEAR(y, 300, 3);

  const auto [quit, ended] = app.quit();
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(ended, 0) << app.program->err();
}

// The middle of the pixels of the accent colour in x0..x1, y0..y1 of the
// app's display (the toolbar's screen picker, the shown row of its menu).
// The middle of what is drawn in the colour within the area, none when
// fewer than 20 of its pixels are.
std::optional<std::pair<int, int>> colour_at(const std::string& app_display, Rgb colour, int within, int x0, int y0,
                                             int x1, int y1) {
  const auto shot = XWindow::screenshot(app_display, app_width, app_height);
  if (shot.empty()) return std::nullopt;
  long sx = 0, sy = 0, n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      if (near(pixel(shot, x, y), colour, within)) {
        sx += x;
        sy += y;
        ++n;
      }
  if (n < 20) return std::nullopt;
  return std::pair{static_cast<int>(sx / n), static_cast<int>(sy / n)};
}

void click(testing::Display& display, std::pair<int, int> at) {
  display.tool("/usr/bin/xdotool", {"mousemove", std::to_string(at.first), std::to_string(at.second), "click", "1"});
}

TEST(ScreenWindow, WithTwoMonitorsTheScreenMenuShowsTheSecond) {
  TempDir dir;
  testing::Display display(app_width, app_height);
  testing::Display machine_display(2048, 768);
  ASSERT_TRUE(display.ok() && machine_display.ok());
  XMonitors monitors(machine_display.name(), 2048, 768, 2);
  ASSERT_TRUE(monitors.ok());
  XWindow window(machine_display.name(), 2048, 768);
  ASSERT_TRUE(window.ok());
  ScreenWorld w(machine_display.name());
  ASSERT_TRUE(w.online) << w.machine->err();

  RunningApp app(dir, display, w.desk.state, {}, w.app_args());
  ASSERT_TRUE(app.logged("started, drawing with opengl3")) << app.program->err();
  int shown = 0;
  ASSERT_TRUE(eventually([&] { return (shown = blocks_shown(display.name(), 0)) == 36; }))
      << shown << " of 36 blocks of the first monitor\n"
      << app.log() << w.machine->err();

  // "Screen 1" is the toolbar's one filled button, a drop-down; its menu
  // marks the shown screen's row in the accent colour, and the second
  // screen's row is the next one below it (14-point rows, 8 apart).
  std::optional<std::pair<int, int>> picker;
  ASSERT_TRUE(eventually(
      [&] { return (picker = colour_at(display.name(), button_fill, 3, 204, 4, app_width, 40)).has_value(); }));
  EXPECT_TRUE(display.screenshot("screen-window-two-monitors"));
  click(display, *picker);
  std::optional<std::pair<int, int>> first_row;
  ASSERT_TRUE(eventually(
      [&] { return (first_row = colour_at(display.name(), accent, 24, 204, 46, app_width, app_height)).has_value(); }));
  EXPECT_TRUE(display.screenshot("screen-window-screen-menu"));
  click(display, {first_row->first, first_row->second + 22});
  EXPECT_TRUE(eventually([&] { return (shown = blocks_shown(display.name(), 1024)) == 36; }))
      << shown << " of 36 blocks of the second monitor\n"
      << app.log() << w.machine->err();
  EXPECT_TRUE(display.screenshot("screen-window-second-monitor"));

  const auto [quit, ended] = app.quit();
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(ended, 0) << app.program->err();
}

}  // namespace
}  // namespace quorvel::desktop
