#pragma once
// What the window layer calls on the application, on the window's thread:
// the per-frame logic before any drawing, then the per-frame drawing, and
// once, after the last frame, the exit step.

#include <array>

#include "desktop/ui/ui_context.hpp"

namespace quorvel::desktop {

class WindowApp {
 public:
  virtual ~WindowApp() = default;
  virtual void logic_frame(UiContext& ui) = 0;
  virtual void ui_frame(UiContext& ui) = 0;
  virtual void on_exit() = 0;
  // RGBA, 0 to 1.
  virtual std::array<float, 4> clear_color() const = 0;
  // Between frames, when the zoom changed: the fonts are built again at it.
  virtual void rebuild_fonts(float zoom) = 0;
  // Before a frame that only repaints: pictures brought up to date as the
  // last frame showed them, their changed parts told to the UiContext
  // (changed_on_screen). False when the frame must draw over them; true
  // lets the window put those parts straight from the pictures, before the
  // frame is built.
  virtual bool paint_ahead(UiContext&) { return false; }
};

}  // namespace quorvel::desktop
