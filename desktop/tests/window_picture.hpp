#pragma once
// A piece of a page drawn in a window of this process on a virtual display,
// for a picture that a person looks at: the body is drawn a few frames, as
// large as the window, then the screen is kept in build/test-artifacts/ and
// the window closes (its pixels kept too, where the test asks for them).
// The toolkit context of the test's frames without a
// screen waits meanwhile and has its fonts again afterwards.

#include <imgui.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <functional>
#include <string>

#include "daemon/run/tests/x_window.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/tests/env_for.hpp"
#include "desktop/tests/page_only.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/window/window.hpp"

namespace quorvel::desktop::testing {

inline constexpr std::uint16_t picture_width = 1280, picture_height = 800;

class PictureWindow final : public WindowApp {
 public:
  PictureWindow(Display& display, std::string name, std::function<void()> body, bool& taken,
                std::vector<std::uint8_t>* pixels = nullptr)
      : display_(display), name_(std::move(name)), body_(std::move(body)), taken_(taken), pixels_(pixels) {}
  void logic_frame(UiContext&) override {}
  void ui_frame(UiContext& ui) override {
    ui.request_repaint();
    in_screen_window(ui, body_);
    if (++frame_ < 8) return;
    taken_ = display_.screenshot(name_);
    if (pixels_) *pixels_ = daemon::testing::XWindow::screenshot(display_.name(), picture_width, picture_height);
    ui.send(WindowCommand::close);
  }
  void on_exit() override {}
  std::array<float, 4> clear_color() const override { return {0.05f, 0.06f, 0.08f, 1}; }
  void rebuild_fonts(float zoom) override { build_ui_fonts(find_ui_fonts(), zoom); }

 private:
  Display& display_;
  std::string name_;
  std::function<void()> body_;
  bool& taken_;
  std::vector<std::uint8_t>* pixels_;
  int frame_ = 0;
};

// Whether the picture `name` was taken; its RGBA rows, picture_width wide,
// into `pixels` where given.
inline bool picture_in_window(const std::string& name, const std::function<void()>& body,
                              std::vector<std::uint8_t>* pixels = nullptr) {
  Display display(picture_width, picture_height);
  if (!display.ok()) return false;
  EnvFor on_screen("DISPLAY", display.name());
  EnvFor software("LIBGL_ALWAYS_SOFTWARE", "1");
  ImGuiContext* headless = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(nullptr);
  bool taken = false;
  Result<void> ran;
  {
#if defined(__SANITIZE_ADDRESS__)
    // The OpenGL driver and the D-Bus library that the window loads keep
    // blocks without a name to the end.
    __lsan::ScopedDisabler driver_blocks;
#endif
    ran = run_window(WindowOptions{}, [&](CreationContext&) -> Result<std::unique_ptr<WindowApp>> {
      build_ui_fonts(find_ui_fonts(), 1);
      return std::make_unique<PictureWindow>(display, name, body, taken, pixels);
    });
  }
  ImGui::SetCurrentContext(headless);
  build_ui_fonts(find_ui_fonts(), 1);
  return ran.has_value() && taken;
}

}  // namespace quorvel::desktop::testing
