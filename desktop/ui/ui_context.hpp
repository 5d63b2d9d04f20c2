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
#include <vector>

#include "base/error.hpp"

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

// A picture the window draws, kept by the graphics: RGBA, 4 bytes a pixel,
// linear filtering both ways, edges clamped, no mipmaps; it starts opaque
// black. Window thread only; freed with its handle.
class Texture {
 public:
  virtual ~Texture() = default;
  // Rows of `width` pixels at (x, y), `stride` pixels apart in `rgba`; the
  // caller keeps the rectangle inside the texture.
  virtual void write(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height,
                     const std::uint8_t* rgba, std::size_t stride) = 0;
  // What the toolkit's image calls take.
  virtual void* id() const = 0;
  // The writer keeps the texture's whole picture in `rgba` too (rows
  // `stride` pixels apart), each change there before it is written here,
  // until the next call or the texture's end: the window may then show a
  // part of a screen texture straight from it.
  virtual void keep_pixels(const std::uint8_t* rgba, std::size_t stride) { (void)rgba, (void)stride; }
  std::uint32_t width = 0, height = 0;
};

// The input of one frame in the order it came, as the window saw it: the
// toolkit's own state keeps only where things stand at the frame, and a
// key pressed and released between two frames would be lost to a remote
// screen. Keys are SDL key codes (lower-case letters as themselves).
struct InputEvent {
  // `paste` is never the window's: a page makes it from its paste shortcut,
  // with the clipboard's text. `drop`: a local file or folder dropped on the
  // window, its path in `text`.
  enum class Kind : std::uint8_t { key, text, pointer, button, wheel, focus_lost, paste, drop };
  Kind kind = Kind::key;
  int key = 0;
  bool pressed = false;
  bool shift = false, ctrl = false, alt = false, command = false;
  // A key of the number pad (`key` is the key printed on it without
  // NumLock: Home on 7), which a terminal sends as xterm does rather than
  // take as the page's shortcut of the key it stands for.
  bool keypad = false;
  // pointer: where, in points; wheel: lines (up and right positive).
  float x = 0, y = 0;
  // 0 primary, 1 secondary, 2 middle, 3 back, 4 forward.
  std::uint8_t button = 0;
  std::string text = {};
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

  // A texture of that size; none without graphics or over max_texture_side.
  virtual std::unique_ptr<Texture> make_texture(std::uint32_t width, std::uint32_t height) = 0;
  virtual std::uint32_t max_texture_side() const = 0;
  // A texture drawn one texel to a physical pixel (nearest filtering) whose
  // writes its writer reports with `changed_on_screen`, where they show:
  // a write to any other texture draws the whole window again.
  virtual std::unique_ptr<Texture> make_screen_texture(std::uint32_t width, std::uint32_t height) {
    return make_texture(width, height);
  }
  // A part of this frame, in points, that changed although the drawing
  // commands there did not (a screen texture written).
  virtual void changed_on_screen(float x0, float y0, float x1, float y1) { (void)x0, (void)y0, (void)x1, (void)y1; }
  // Input went where its answer comes from soon (typing to a remote
  // shell, whose echo is about a millisecond away): the window watches
  // for it a moment without sleeping.
  virtual void expect_answer() {}
  // This frame's input events, in the order they came.
  virtual const std::vector<InputEvent>& frame_events() const = 0;
  // The keys typed until the next frame go to a program in a terminal: a
  // key that the terminal sends to it is not also the window's shortcut
  // (Ctrl+Shift+- is undo in readline, not a smaller text). A frame that
  // hands the keys to a program says so; each frame starts without.
  virtual void set_keys_to_program(bool on) { (void)on; }
  // Physical pixels per point.
  virtual float pixels_per_point() const { return 1.0f; }
  // Enter or leave full screen; whether the window is in it.
  virtual void set_full_screen(bool on) = 0;
  virtual bool full_screen() const = 0;
  // The system clipboard's text (empty when none).
  virtual std::string clipboard_text() = 0;
  // Opens an address (a web page, an e-mail) in a new tab of the person's
  // own program for it, not waited for; the caller decides which addresses
  // may be opened. The error: no program could be started for it.
  virtual Result<void> open_address(std::string address);
};

}  // namespace quorvel::desktop
