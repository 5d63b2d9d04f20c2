#pragma once
// Where the window lies on its monitor, for the windows that can tell and
// move (the SDL window, the tests' window without a screen): a window
// started hidden waits off the screen and is placed when it first shows.

#include <optional>

#include "desktop/ui/ui_context.hpp"

namespace quorvel::desktop {

class WindowPlacement {
 public:
  virtual ~WindowPlacement() = default;
  // The size of the monitor the window is on, and the window's outer size
  // with its frame; none when the system does not tell.
  virtual std::optional<ScreenSize> monitor_size() const = 0;
  virtual std::optional<ScreenSize> outer_size() const = 0;
  // Moves the window's outer top left corner to this place of its monitor.
  virtual void move_window(float x, float y) = 0;
};

}  // namespace quorvel::desktop
