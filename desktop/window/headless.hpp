#pragma once
// The window without a screen: an ImGui context that the tests and the
// benchmark drive frame by frame, with input they make up. Nothing is
// rendered; what the frame would draw is in ImGui::GetDrawData().

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/ui/ui_context.hpp"
#include "desktop/ui/wide_glyphs.hpp"
#include "desktop/window/placement.hpp"

struct ImGuiContext;
#include "desktop/window/window_app.hpp"

namespace quorvel::desktop {

class HeadlessRepainter final : public Repainter {
 public:
  void request_repaint() override { ++now; }
  void request_repaint_after(std::chrono::milliseconds delay) override {
    ++later;
    for (auto was = soonest_ms.load(); delay.count() < was && !soonest_ms.compare_exchange_weak(was, delay.count());) {
    }
  }
  std::atomic<int> now{0};
  std::atomic<int> later{0};
  // The shortest delay asked for since a test set it high.
  std::atomic<std::int64_t> soonest_ms{INT64_MAX};
};

class HeadlessUi final : public UiContext, public WindowPlacement {
 public:
  HeadlessUi(float width = 1280, float height = 800);
  ~HeadlessUi() override;
  HeadlessUi(const HeadlessUi&) = delete;
  HeadlessUi& operator=(const HeadlessUi&) = delete;

  std::shared_ptr<Repainter> repainter() override { return repaint; }
  std::uint64_t frame_number() const override { return frames; }
  double input_time() const override;
  float zoom() const override { return zoom_; }
  void set_zoom(float z) override { zoom_ = z; }
  void copy_text(std::string text) override { clipboard = std::move(text); }
  void send(WindowCommand command) override { commands.push_back(command); }
  bool close_requested() const override { return close_request; }
  void cancel_close() override { close_request = false; }
  ScreenSize screen_size() const override { return {width_, height_}; }
  std::optional<ScreenSize> monitor_size() const override { return monitor; }
  std::optional<ScreenSize> outer_size() const override { return ScreenSize{width_, height_}; }
  void move_window(float x, float y) override { moved_to = ScreenSize{x, y}; }
  // Textures kept in memory, so that a test reads what a page wrote.
  std::unique_ptr<Texture> make_texture(std::uint32_t width, std::uint32_t height) override;
  std::uint32_t max_texture_side() const override { return max_side; }
  const std::vector<InputEvent>& frame_events() const override { return events; }
  void set_full_screen(bool on) override { full_screen_ = on; }
  bool full_screen() const override { return full_screen_; }
  std::string clipboard_text() override { return clipboard; }
  Result<void> open_address(std::string address) override {
    opened.push_back(address);
    if (desktop_opener) return UiContext::open_address(std::move(address));
    return {};
  }
  void changed_on_screen(float x0, float y0, float x1, float y1) override { changed.push_back({x0, y0, x1, y1}); }

  // One frame of the app as the window layer runs it (fonts rebuilt first
  // when the zoom changed); false when the app let the window close.
  bool frame(WindowApp& app);

  // Input for the next frame (each also as an event of the frame).
  void move_mouse(float x, float y);
  void mouse_button(bool down);
  void type_text(const std::string& text);
  void key(int imgui_key, bool down);
  // An event of the next frame alone, without the toolkit's state.
  void input(InputEvent event) { events.push_back(std::move(event)); }

  // Clicks at a point: a frame with the button down, one with it up.
  void click(WindowApp& app, float x, float y);
  // Turns the mouse wheel over a point by `lines` (up positive): a frame
  // with the pointer there, one with the turn.
  void wheel(WindowApp& app, float x, float y, float lines);
  // Whether the last frame showed a widget or text holding `text`.
  bool shows(const std::string& text) const;
  // Clicks the widget labelled `text` (or, when none is, the last one whose
  // label holds it); false when the last frame drew none.
  bool click_on(WindowApp& app, const std::string& text);

  std::shared_ptr<HeadlessRepainter> repaint = std::make_shared<HeadlessRepainter>();
  std::uint64_t frames = 0;
  std::vector<WindowCommand> commands;
  // The monitor the window is on; where the app last moved the window.
  std::optional<ScreenSize> monitor = ScreenSize{1920, 1080};
  std::optional<ScreenSize> moved_to;
  std::string clipboard;
  // The addresses the app asked to open, in order; with `desktop_opener`
  // the desktop's own opener is also started for each, as a window does.
  std::vector<std::string> opened;
  bool desktop_opener = false;
  bool close_request = false;
  std::uint32_t max_side = 8192;
  std::vector<InputEvent> events;
  // What the last frame reported as changed on screen, in points.
  struct Area {
    float x0, y0, x1, y1;
  };
  std::vector<Area> changed;

 private:
  ImGuiContext* context_ = nullptr;
  float width_, height_;
  float zoom_ = 1.0f;
  float built_zoom_ = 1.0f;
  GlyphBuildPace glyph_pace_;
  bool full_screen_ = false;
};

// A headless texture: its pixels in memory.
class MemoryTexture final : public Texture {
 public:
  MemoryTexture(std::uint32_t w, std::uint32_t h);
  void write(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, const std::uint8_t* rgba,
             std::size_t stride) override;
  void* id() const override { return const_cast<std::uint8_t*>(pixels.data()); }
  std::vector<std::uint8_t> pixels;
};

}  // namespace quorvel::desktop
