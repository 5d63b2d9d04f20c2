#pragma once
// A virtual display as the terminal benchmarks watch it: keys sent through
// the XTEST extension (as a keyboard's reach the server), the whole screen
// or a part of it read back, and the drawings the server reports (DAMAGE).

#include <poll.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::desktop::bench {

using Clock = std::chrono::steady_clock;

inline constexpr xcb_keysym_t keysym_a = 0x61, keysym_c = 0x63, keysym_backspace = 0xff08,
                              keysym_control = 0xffe3;

class XScreen {
 public:
  explicit XScreen(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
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
      for (int i = 0; i < map->keysyms_per_keycode; ++i)
        keycodes_.try_emplace(syms[k * map->keysyms_per_keycode + i], static_cast<xcb_keycode_t>(first + k));
    std::free(map);
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c_, &xcb_damage_id);
    if (!damage || !damage->present) throw std::runtime_error("the display has no DAMAGE extension");
    damage_event_ = static_cast<std::uint8_t>(damage->first_event + XCB_DAMAGE_NOTIFY);
    std::free(xcb_damage_query_version_reply(c_, xcb_damage_query_version(c_, 1, 1), nullptr));
  }
  ~XScreen() {
    stop_watching();
    xcb_disconnect(c_);
  }
  XScreen(const XScreen&) = delete;
  XScreen& operator=(const XScreen&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }

  void pointer_to(int x, int y) {
    xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), 0);
    xcb_flush(c_);
  }
  // Presses and lets go of the key of `keysym`, with Control held around it
  // when `ctrl`.
  void key(xcb_keysym_t keysym, bool ctrl = false) {
    const xcb_keycode_t k = keycode(keysym), control = ctrl ? keycode(keysym_control) : 0;
    if (ctrl) xcb_test_fake_input(c_, XCB_KEY_PRESS, control, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c_, XCB_KEY_PRESS, k, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c_, XCB_KEY_RELEASE, k, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    if (ctrl) xcb_test_fake_input(c_, XCB_KEY_RELEASE, control, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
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
  std::vector<std::uint8_t> settled(std::chrono::milliseconds quiet,
                                    std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto last = pixels();
    auto since = Clock::now();
    const auto give_up = Clock::now() + limit;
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
  struct Area {
    int x = 0, y = 0, w = 0, h = 0;
  };
  // Where the area has pixels of this colour exactly: the smallest area
  // around them all.
  std::optional<Area> find(std::uint8_t r, std::uint8_t g, std::uint8_t b, Area in) {
    const auto now = pixels(in.x, in.y, in.w, in.h);
    int x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;
    // 32 bits a pixel, blue first.
    for (std::size_t i = 0; i + 3 < now.size(); i += 4)
      if (now[i] == b && now[i + 1] == g && now[i + 2] == r) {
        const int x = static_cast<int>(i / 4 % in.w), y = static_cast<int>(i / 4 / in.w);
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
    if (x1 < 0) return std::nullopt;
    return Area{in.x + x0, in.y + y0, x1 - x0 + 1, y1 - y0 + 1};
  }
  // Whether any of the areas holds a pixel of this colour: the areas are
  // read together, one request each sent before the first answer is taken.
  bool shows(std::uint8_t r, std::uint8_t g, std::uint8_t b, const std::vector<Area>& areas) {
    std::vector<xcb_get_image_cookie_t> asked;
    for (const Area& a : areas)
      asked.push_back(xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<std::int16_t>(a.x),
                                    static_cast<std::int16_t>(a.y), static_cast<std::uint16_t>(a.w),
                                    static_cast<std::uint16_t>(a.h), ~0u));
    bool found = false, read = true;
    for (const auto& cookie : asked) {
      auto* image = xcb_get_image_reply(c_, cookie, nullptr);
      if (!image) {
        read = false;
        continue;
      }
      const auto* data = xcb_get_image_data(image);
      const int n = xcb_get_image_data_length(image);
      // 32 bits a pixel, blue first.
      for (int i = 0; i + 3 < n && !found; i += 4) found = data[i] == b && data[i + 1] == g && data[i + 2] == r;
      std::free(image);
    }
    if (!read) throw std::runtime_error("the screen could not be read");
    return found;
  }
  // Whether the rectangle's pixels differ from those of the whole screen
  // `before` (as pixels() gave it).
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

  // The server reports every drawing from here on, until stop_watching();
  // reports that came before are dropped.
  void watch_drawing() {
    if (!damage_) {
      damage_ = xcb_generate_id(c_);
      xcb_damage_create(c_, damage_, root_, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
      xcb_flush(c_);
    }
    while (auto* e = xcb_poll_for_event(c_)) std::free(e);
  }
  void stop_watching() {
    if (!damage_) return;
    xcb_damage_destroy(c_, damage_);
    xcb_flush(c_);
    damage_ = 0;
  }
  struct Drawing {
    Clock::time_point at;
    xcb_rectangle_t area;
  };
  // The next drawing reported, or none within `wait`.
  std::optional<Drawing> next_drawing(std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    for (;;) {
      xcb_generic_event_t* e = xcb_poll_for_event(c_);
      if (!e) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
        (void)::poll(&fd, 1, static_cast<int>(std::min<long>(left, 100)));
        continue;
      }
      const auto at = Clock::now();
      std::optional<Drawing> out;
      if ((e->response_type & 0x7f) == damage_event_)
        out = Drawing{at, reinterpret_cast<const xcb_damage_notify_event_t*>(e)->area};
      std::free(e);
      if (out) return out;
    }
  }
  // The time of the last drawing before the screen rested for `quiet`,
  // watched from now; none when nothing was drawn.
  std::optional<Clock::time_point> last_drawing(std::chrono::milliseconds quiet,
                                                std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto give_up = Clock::now() + limit;
    std::optional<Clock::time_point> last;
    while (auto d = next_drawing(quiet)) {
      last = d->at;
      if (Clock::now() > give_up) throw std::runtime_error("the screen never came to rest");
    }
    return last;
  }

 private:
  xcb_keycode_t keycode(xcb_keysym_t keysym) const {
    const auto it = keycodes_.find(keysym);
    if (it == keycodes_.end()) throw std::runtime_error("no key for keysym " + std::to_string(keysym));
    return it->second;
  }

  xcb_connection_t* c_;
  std::uint8_t damage_event_ = 0;
  xcb_damage_damage_t damage_ = 0;
  xcb_window_t root_ = 0;
  int width_ = 0, height_ = 0;
  std::map<xcb_keysym_t, xcb_keycode_t> keycodes_;
};

}  // namespace quorvel::desktop::bench
