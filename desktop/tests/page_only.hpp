#pragma once
// One page routine of the app drawn alone in a window as large as the
// screen, with the ms each call took: for the tests and benchmarks of pages
// fed with made-up networks too large to build for real.

#include <imgui.h>

#include <array>
#include <chrono>
#include <functional>
#include <vector>

#include "desktop/app/desktop_app.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/window/window_app.hpp"

namespace quorvel::desktop::testing {

// The frame's drawing in a window as large as the screen, as the pages
// and dialogs of the app see it.
template <class Body>
void in_screen_window(UiContext& ui, Body&& body) {
  set_frame_context(&ui);
  begin_dialogs_frame();
  ImGui::SetNextWindowPos({0, 0});
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::Begin("##page", nullptr, ImGuiWindowFlags_NoDecoration);
  body();
  ImGui::End();
  set_frame_context(nullptr);
}

class PageOnly final : public WindowApp {
 public:
  using Routine = void (*)(DesktopApp&, UiContext&);
  PageOnly(DesktopApp& app, Routine page) : app_(app), page_(page) {}
  void logic_frame(UiContext&) override {}
  void ui_frame(UiContext& ui) override {
    in_screen_window(ui, [&] {
      const auto start = std::chrono::steady_clock::now();
      page_(app_, ui);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    });
  }
  void on_exit() override {}
  std::array<float, 4> clear_color() const override { return {0, 0, 0, 1}; }
  void rebuild_fonts(float) override {}
  std::vector<double> ms;

 private:
  DesktopApp& app_;
  Routine page_;
};

// Any drawing, each frame, in a window as large as the screen.
class BodyOnly final : public WindowApp {
 public:
  explicit BodyOnly(std::function<void()> body) : body_(std::move(body)) {}
  void logic_frame(UiContext&) override {}
  void ui_frame(UiContext& ui) override { in_screen_window(ui, body_); }
  void on_exit() override {}
  std::array<float, 4> clear_color() const override { return {0, 0, 0, 1}; }
  void rebuild_fonts(float) override {}

 private:
  std::function<void()> body_;
};

}  // namespace quorvel::desktop::testing
