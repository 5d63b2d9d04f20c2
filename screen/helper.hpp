#pragma once
// `quorveld screen-helper`: shows the X11 desktop to one viewer over its
// standard input and output (ScreenUpdate out, ScreenInput in, one frame
// each); notes go to standard error, one line each. A fatal problem is sent
// once as Problem, and the helper then ends with success. Closing its
// standard input stops it.
//
// The capture loop (the main thread) sends a frame of the changed tiles at
// most every 33 ms while things change (120 ms when idle) and never has more
// than two frames unacknowledged; JPEG quality follows the round trip
// (35 to 85), and a still picture is sharpened to 92 a quarter at a time.

#include <cstdint>
#include <optional>

#include "base/error.hpp"

namespace quorvel::screen {

struct HelperOptions {
  std::optional<std::uint32_t> monitor;
  bool view_only = false;
  int in_fd = 0;
  int out_fd = 1;
};

Result<void> run_screen_helper(const HelperOptions& options);

}  // namespace quorvel::screen
