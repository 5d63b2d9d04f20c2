// A keystroke to its drawn echo, on one virtual display with Mesa's
// software OpenGL (llvmpipe): the app's terminal on a machine served by
// `quorveld run`, against xterm running `ssh -tt` to sshd on this computer
// (a port of its own, a key made for the run). The keys are sent through
// the XTEST extension, as a keyboard's reach the server. Both are watched
// alike, two ways: the echo counts as drawn when the display's server
// reports a drawing (DAMAGE) whose pixels differ from before the key; and,
// as before, when the whole screen read back after the key first differs.
// The second rounds each echo up to the end of a read of the whole screen
// (about 2 ms here) and keeps the server busy meanwhile.
//
//   echo_ms          median ms of 40 keys ("a" and BackSpace in turn) in
//                    the app's terminal, and xterm_ms the same in xterm
//   xterm_vs_app     xterm_ms / echo_ms (goal >= 1: no slower)
//   polled_echo_ms, polled_xterm_ms, polled_vs
//                    the same, watched by reading the screen back
//
//   bench_terminal_echo_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <poll.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bench/smoke.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/bench/openssh.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/tests/running_app.hpp"
#include "desktop/tests/served_app.hpp"

namespace quorvel::desktop {
namespace {

using daemon::bench::Clock;
using daemon::bench::seconds_since;

const int keys = quorvel::bench::smoke_or(40, 10);
constexpr xcb_keysym_t keysym_a = 0x61, keysym_backspace = 0xff08;

// The display's root window, read back and typed into.
class Screen {
 public:
  explicit Screen(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(c_)) throw std::runtime_error("cannot reach the display " + display);
    const xcb_setup_t* setup = xcb_get_setup(c_);
    const xcb_screen_t* s = xcb_setup_roots_iterator(setup).data;
    root_ = s->root;
    width_ = s->width_in_pixels;
    height_ = s->height_in_pixels;
    const int first = setup->min_keycode, count = setup->max_keycode - setup->min_keycode + 1;
    auto* map = xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, static_cast<xcb_keycode_t>(first), static_cast<std::uint8_t>(count)), nullptr);
    if (!map) throw std::runtime_error("no keyboard mapping");
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    for (int k = 0; k < count; ++k)
      for (int i = 0; i < map->keysyms_per_keycode; ++i) {
        const auto sym = syms[k * map->keysyms_per_keycode + i];
        if (sym == keysym_a && !key_a_) key_a_ = static_cast<xcb_keycode_t>(first + k);
        if (sym == keysym_backspace && !key_backspace_) key_backspace_ = static_cast<xcb_keycode_t>(first + k);
      }
    std::free(map);
    if (!key_a_ || !key_backspace_) throw std::runtime_error("no keys for a and BackSpace");
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c_, &xcb_damage_id);
    if (!damage || !damage->present) throw std::runtime_error("the display has no DAMAGE extension");
    damage_event_ = static_cast<std::uint8_t>(damage->first_event + XCB_DAMAGE_NOTIFY);
    std::free(xcb_damage_query_version_reply(c_, xcb_damage_query_version(c_, 1, 1), nullptr));
  }
  ~Screen() { xcb_disconnect(c_); }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  void pointer_to(int x, int y) {
    xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), 0);
    xcb_flush(c_);
  }
  void key(bool backspace) {
    const xcb_keycode_t k = backspace ? key_backspace_ : key_a_;
    xcb_test_fake_input(c_, XCB_KEY_PRESS, k, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c_, XCB_KEY_RELEASE, k, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(c_);
  }
  std::vector<std::uint8_t> pixels(int x = 0, int y = 0, int w = 0, int h = 0) {
    if (w == 0) w = width_, h = height_;
    auto* image = xcb_get_image_reply(
        c_,
        xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                      static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), ~0u),
        nullptr);
    if (!image) throw std::runtime_error("the screen could not be read");
    const auto* data = xcb_get_image_data(image);
    std::vector<std::uint8_t> out(data, data + xcb_get_image_data_length(image));
    std::free(image);
    return out;
  }
  // Waits until the screen has not changed for `quiet`; what it shows then.
  std::vector<std::uint8_t> settled(std::chrono::milliseconds quiet) {
    auto last = pixels();
    auto since = Clock::now();
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() - since < quiet) {
      if (Clock::now() > give_up) throw std::runtime_error("the screen never settled");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      auto now = pixels();
      if (now != last) {
        last = std::move(now);
        since = Clock::now();
      }
    }
    return last;
  }
  // Median ms from a key to the first change of the screen, keys "a" and
  // BackSpace in turn, each sent once the screen is at rest.
  double echo_ms() {
    std::vector<double> ms;
    for (int i = 0; i < keys; ++i) {
      const auto before = settled(std::chrono::milliseconds(60));
      const auto sent = Clock::now();
      key(i % 2 == 1);
      while (pixels() == before)
        if (seconds_since(sent) > 5) throw std::runtime_error("no echo was drawn");
      ms.push_back(seconds_since(sent) * 1000);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  }
  // The same, the echo taken as drawn when the display's server reports
  // the first drawing after the key whose rectangle's pixels differ from
  // before: the time it reached the screen, not the end of the next read.
  double damage_echo_ms() {
    // Only while it measures: the server reports every drawing meanwhile.
    const xcb_damage_damage_t damage = xcb_generate_id(c_);
    xcb_damage_create(c_, damage, root_, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
    xcb_flush(c_);
    std::vector<double> ms;
    for (int i = 0; i < keys; ++i) {
      const auto before = settled(std::chrono::milliseconds(60));
      while (auto* e = xcb_poll_for_event(c_)) std::free(e);
      const auto sent = Clock::now();
      key(i % 2 == 1);
      for (bool drawn = false; !drawn;) {
        xcb_generic_event_t* e = xcb_poll_for_event(c_);
        if (!e) {
          if (seconds_since(sent) > 5) throw std::runtime_error("no echo was drawn");
          pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
          (void)::poll(&fd, 1, 100);
          continue;
        }
        const auto at = Clock::now();
        if ((e->response_type & 0x7f) == damage_event_) {
          const auto& area = reinterpret_cast<const xcb_damage_notify_event_t*>(e)->area;
          if (differs(before, area.x, area.y, area.width, area.height)) {
            ms.push_back(std::chrono::duration<double, std::milli>(at - sent).count());
            drawn = true;
          }
        }
        std::free(e);
      }
    }
    xcb_damage_destroy(c_, damage);
    xcb_flush(c_);
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  bool differs(const std::vector<std::uint8_t>& before, int x, int y, int w, int h) {
    x = std::clamp(x, 0, width_), y = std::clamp(y, 0, height_);
    w = std::min(w, width_ - x), h = std::min(h, height_ - y);
    if (w <= 0 || h <= 0) return false;
    const auto now = pixels(x, y, w, h);
    const std::size_t row = static_cast<std::size_t>(w) * 4, stride = static_cast<std::size_t>(width_) * 4;
    for (int r = 0; r < h; ++r)
      if (std::memcmp(now.data() + r * row, before.data() + (y + r) * stride + x * 4, row) != 0) return true;
    return false;
  }

  xcb_connection_t* c_;
  std::uint8_t damage_event_ = 0;
  xcb_window_t root_ = 0;
  int width_ = 0, height_ = 0;
  xcb_keycode_t key_a_ = 0, key_backspace_ = 0;
};

void keystroke_echo(benchmark::State& state) {
  for (auto _ : state) {
    testing::Display display;
    if (!display.ok()) throw std::runtime_error("no display");
    Screen screen(display.name());

    // xterm at the top left, its ssh logged in once its prompt is drawn.
    double xterm_ms = 0, xterm_polled = 0;
    {
      daemon::bench::Sshd sshd;
      daemon::bench::sshd_ready(sshd);
      const auto blank = screen.pixels();
      auto args = sshd.ssh(true);
      args.insert(args.begin(), {"-geometry", "100x30+0+0", "-e"});
      quorvel::testing::Program xterm(sshd.dir.path(), args, {{"DISPLAY", display.name()}}, "/usr/bin/xterm");
      const auto until = Clock::now() + std::chrono::seconds(30);
      while (screen.pixels() == blank)
        if (Clock::now() > until) throw std::runtime_error("xterm drew nothing: " + xterm.err());
      screen.pointer_to(200, 150);
      (void)screen.settled(std::chrono::milliseconds(1000));
      xterm_polled = screen.echo_ms();
      xterm_ms = screen.damage_echo_ms();
      xterm.stop();
    }

    // The app with a terminal tab on the machine, opened on its command line.
    double app_ms = 0, app_polled = 0;
    {
      testing::ServedApp s;
      if (auto problem = s.start()) throw std::runtime_error(*problem);
      s.app.reset();
      quorvel::testing::TempDir dir;
      testing::RunningApp app(dir, display, s.desk.state, {}, {"--open", crypto::format_endpoint_id(s.machine->id())},
                              {{"SPDLOG_LEVEL", "error,quorvel=info,quorvel::window=debug"}});
      if (!app.logged("the window has the keyboard focus")) throw std::runtime_error("no focus: " + app.log());
      screen.pointer_to(screen.width() / 2, screen.height() / 2);
      (void)screen.settled(std::chrono::milliseconds(1000));
      app_polled = screen.echo_ms();
      app_ms = screen.damage_echo_ms();
      (void)app.quit();
      (void)s.stop();
    }
    state.counters["echo_ms"] = app_ms;
    state.counters["xterm_ms"] = xterm_ms;
    state.counters["xterm_vs_app"] = xterm_ms / app_ms;
    state.counters["polled_echo_ms"] = app_polled;
    state.counters["polled_xterm_ms"] = xterm_polled;
    state.counters["polled_vs"] = xterm_polled / app_polled;
  }
}
BENCHMARK(keystroke_echo)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel::desktop

BENCHMARK_MAIN();
