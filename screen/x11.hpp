#pragma once
// The screen helper's view of the user's X11 desktop: the connection (which
// refuses what cannot be shown: no display, a Wayland session, an unusual
// pixel format), the monitors from RandR, one monitor's picture and the
// pointer. The capture loop owns one connection, the input side another.

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "proto/screen_msg.hpp"

namespace quorvel::screen {

inline constexpr std::string_view wayland_text =
    "the desktop there uses Wayland, which Quorvel cannot show yet; choose an Xorg (X11) session when signing in "
    "there";
inline constexpr std::string_view no_desktop_text = "this machine has no desktop that Quorvel can show";

struct XDisplay {
  std::shared_ptr<xcb_connection_t> conn;
  xcb_screen_t* screen = nullptr;
  xcb_window_t root = 0;
  xcb_connection_t* get() const { return conn.get(); }
};

struct MonitorGeometry {
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  std::int16_t x = 0;
  std::int16_t y = 0;
  bool operator==(const MonitorGeometry&) const = default;
};

// A captured picture: 4 bytes a pixel (blue, green, red, unused), rows with
// nothing between them.
struct Picture {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct CursorAt {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  proto::CursorShape shape = proto::CursorShape::Default;
  bool operator==(const CursorAt&) const = default;
};

// Whether some user's runtime folder under `run_user` holds a Wayland socket.
bool wayland_session_present(const std::string& run_user = "/run/user");

// Connects to $DISPLAY (authority as the client library finds it) and checks
// the server: not Xwayland, RandR answers.
Result<XDisplay> connect_x_display();

// The monitors, sorted by position; one "Screen" of the root's size when
// RandR reports none.
Result<std::vector<MonitorGeometry>> list_x_monitors(const XDisplay& display);

// The cursor shape of an X cursor name.
proto::CursorShape cursor_shape_of(std::string_view name);

// The pointer's root position scaled to 0..65535 across the monitor, or
// none when it is off the monitor.
std::optional<std::pair<std::uint16_t, std::uint16_t>> scale_to_monitor(const MonitorGeometry& m, int root_x,
                                                                       int root_y);

class CaptureSide {
 public:
  static Result<CaptureSide> open();

  Result<std::vector<proto::MonitorInfo>> list_monitors();
  Result<void> capture(std::size_t index, Picture& into);
  std::optional<CursorAt> read_cursor(std::size_t index);

 private:
  XDisplay display_;
  std::vector<MonitorGeometry> monitors_;
  bool cursor_names_ = false;
  bool shm_ = false;
  struct Shm;
  std::shared_ptr<Shm> shm_segment_;
};

// The error of a failed request as a text the helper can report.
Error x_error(const xcb_generic_error_t* e, std::string_view request);

}  // namespace quorvel::screen
