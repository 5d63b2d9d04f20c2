#pragma once
// A test's own X client on a virtual display: one window that covers the
// screen, painted in known coloured blocks, that records the key presses
// (as keysyms) and button presses it receives; and the screen's pixels as
// the X server has them.

#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::daemon::testing {

class XWindow {
 public:
  XWindow(const std::string& display, std::uint16_t width, std::uint16_t height) {
    conn_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(conn_)) return;
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    window_ = xcb_generate_id(conn_);
    const std::uint32_t values[] = {screen_->black_pixel, 1,
                                    XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(conn_, window_);
    gc_ = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc_, window_, 0, nullptr);
    width_ = width;
    height_ = height;
    paint();
    xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    thread_ = std::thread([this] { events(); });
  }
  ~XWindow() {
    if (!conn_) return;
    stop_ = true;
    xcb_destroy_window(conn_, window_);
    xcb_flush(conn_);
    if (thread_.joinable()) {
      // A client message to ourselves ends the wait for events.
      thread_.join();
    }
    xcb_disconnect(conn_);
  }
  bool ok() const { return conn_ && !xcb_connection_has_error(conn_) && window_; }

  std::vector<std::uint32_t> keysyms() const {
    std::lock_guard lock(mutex_);
    return keysyms_;
  }
  std::vector<std::uint8_t> buttons() const {
    std::lock_guard lock(mutex_);
    return buttons_;
  }
  // Where the last button press was, in the window.
  std::pair<int, int> last_click() const {
    std::lock_guard lock(mutex_);
    return click_;
  }

  // The screen as the X server has it: RGBA rows.
  static std::vector<std::uint8_t> screenshot(const std::string& display, std::uint16_t w, std::uint16_t h) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    std::vector<std::uint8_t> out;
    if (xcb_connection_has_error(c)) return out;
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto* r = xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, 0, 0, w, h, ~0u), nullptr);
    if (r) {
      const std::uint8_t* d = xcb_get_image_data(r);
      out.resize(std::size_t{w} * h * 4);
      for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
        out[i * 4] = d[i * 4 + 2];
        out[i * 4 + 1] = d[i * 4 + 1];
        out[i * 4 + 2] = d[i * 4];
        out[i * 4 + 3] = 255;
      }
      std::free(r);
    }
    xcb_disconnect(c);
    return out;
  }

 private:
  void paint() {
    // Blocks of 160 x 120 in colours that differ from block to block.
    for (int by = 0; by * 120 < height_; ++by)
      for (int bx = 0; bx * 160 < width_; ++bx) {
        const std::uint32_t colour = (static_cast<std::uint32_t>((bx * 37) % 256) << 16) |
                                     (static_cast<std::uint32_t>((by * 59) % 256) << 8) |
                                     static_cast<std::uint32_t>(((bx + by) * 23) % 256);
        xcb_change_gc(conn_, gc_, XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t r{static_cast<std::int16_t>(bx * 160), static_cast<std::int16_t>(by * 120), 160, 120};
        xcb_poly_fill_rectangle(conn_, window_, gc_, 1, &r);
      }
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  }
  void events() {
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    while (!stop_) {
      xcb_generic_event_t* ev = xcb_poll_for_event(conn_);
      if (!ev) {
        if (xcb_connection_has_error(conn_)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      const std::uint8_t type = ev->response_type & 0x7F;
      if (type == XCB_EXPOSE) {
        paint();
      } else if (type == XCB_KEY_PRESS) {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
        auto* map = xcb_get_keyboard_mapping_reply(conn_, xcb_get_keyboard_mapping(conn_, k->detail, 1), nullptr);
        std::uint32_t sym = 0;
        if (map && xcb_get_keyboard_mapping_keysyms_length(map) > 0) {
          const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
          const bool shifted = (k->state & XCB_MOD_MASK_SHIFT) && map->keysyms_per_keycode > 1;
          sym = syms[shifted ? 1 : 0];
        }
        std::free(map);
        std::lock_guard lock(mutex_);
        keysyms_.push_back(sym);
      } else if (type == XCB_BUTTON_PRESS) {
        auto* b = reinterpret_cast<xcb_button_press_event_t*>(ev);
        std::lock_guard lock(mutex_);
        buttons_.push_back(b->detail);
        click_ = {b->event_x, b->event_y};
      }
      std::free(ev);
    }
    (void)setup;
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
  std::uint16_t width_ = 0, height_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> keysyms_;
  std::vector<std::uint8_t> buttons_;
  std::pair<int, int> click_{-1, -1};
};

}  // namespace quorvel::daemon::testing
