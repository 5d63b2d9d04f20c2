#pragma once
// What the application asks of its window, without the window toolkit's
// headers: the tests of plain logic drive the application with a stand-in.
//
// `Repainter` is the one part that any thread may use: a job that ends, the
// app link, the tray and the network link ask through it for a new frame.
// Everything else belongs to the window's thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace quorvel::desktop {

class Repainter {
 public:
  virtual ~Repainter() = default;
  // Safe from any thread; cheap when a frame is already due.
  virtual void request_repaint() = 0;
  // A frame no later than `delay` from now.
  virtual void request_repaint_after(std::chrono::milliseconds delay) = 0;
};

enum class WindowCommand { close, visible, invisible, focus };

struct ScreenSize {
  float width = 0;
  float height = 0;
};

class UiContext {
 public:
  virtual ~UiContext() = default;

  // Shared with tasks and other threads for as long as they need it.
  virtual std::shared_ptr<Repainter> repainter() = 0;
  void request_repaint() { repainter()->request_repaint(); }
  void request_repaint_after(std::chrono::milliseconds delay) { repainter()->request_repaint_after(delay); }

  // The number of frames drawn so far.
  virtual std::uint64_t frame_number() const = 0;
  // Seconds of the window's monotonic input clock.
  virtual double input_time() const = 0;

  // The text zoom factor (1.0 is 100 %); a change takes effect between frames.
  virtual float zoom() const = 0;
  virtual void set_zoom(float zoom) = 0;

  virtual void copy_text(std::string text) = 0;
  virtual void send(WindowCommand command) = 0;

  // The person asked to close the window (its close button, the desktop's
  // close shortcut) since the last frame; cancel_close keeps it open.
  virtual bool close_requested() const = 0;
  virtual void cancel_close() = 0;

  virtual ScreenSize screen_size() const = 0;
};

}  // namespace quorvel::desktop
