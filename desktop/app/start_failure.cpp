/*
 * Draws one undecorated panel over the whole viewport with a reason and a Close button, in a
 * window run by itself. show_start_failure tries the renderers in turn and gives run_window a
 * factory that builds the app object, which from then on gets ui_frame in each frame. The object
 * holds its own copy of the reason and the font files it found, so rebuild_fonts can run again at
 * another zoom.
 */
#include "desktop/app/start_failure.hpp"

#include <imgui.h>

#include <array>
#include <memory>
#include <utility>

#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/palette.hpp"
#include "desktop/ui/style.hpp"

namespace quorvel::desktop {

namespace {

class StartFailure final : public WindowApp {
 public:
  explicit StartFailure(std::string reason) : reason_(std::move(reason)), fonts_(find_ui_fonts()) {
    // Fonts and style have to exist before the first frame, so they are built here at zoom 1.
    rebuild_fonts(1.0f);
  }

  void logic_frame(UiContext&) override {}

  void ui_frame(UiContext& ui) override {
    set_frame_context(&ui);
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {points(24), points(22)});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, vec4(colour::dark));
    ImGui::Begin("##start-failure", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
    brand_row();
    vspace(16);
    heading_label(start_failure_title);
    vspace(8);
    notice_box(colour::error, reason_);
    vspace(16);
    const bool close = accent_button(std::nullopt, "Close");
    if (close || key_pressed(ImGuiKey_Enter) || key_pressed(ImGuiKey_KeyPadEnter) || key_pressed(ImGuiKey_Escape))
      ui.send(WindowCommand::close);
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
    // The frame context points at a UiContext lent for this call, so it is cleared before
    // returning.
    set_frame_context(nullptr);
  }

  void on_exit() override {}
  std::array<float, 4> clear_color() const override { return {13 / 255.f, 15 / 255.f, 20 / 255.f, 1.0f}; }
  void rebuild_fonts(float zoom) override {
    build_ui_fonts(fonts_, zoom);
    apply_app_style(ImGui::GetStyle(), zoom);
  }

 private:
  std::string reason_;
  FontFiles fonts_;
};

}  // namespace

Result<void> show_start_failure(std::string reason, const WindowIcon& icon) {
  Result<void> shown = fail("no renderer");
  for (auto renderer : {Renderer::opengl3, Renderer::opengl2}) {
    WindowOptions options;
    options.renderer = renderer;
    options.icon = icon;
    options.width = 640;
    options.height = 300;
    options.min_width = 480;
    options.min_height = 240;
    bool made = false;
    // `made` tells a renderer that could not start from a window that opened and failed later:
    // only the first moves on to OpenGL 2, so the person is not shown a second window.
    shown = run_window(options, [&](CreationContext&) -> Result<std::unique_ptr<WindowApp>> {
      made = true;
      return std::unique_ptr<WindowApp>(std::make_unique<StartFailure>(reason));
    });
    if (made || shown) break;
  }
  return shown;
}

}  // namespace quorvel::desktop
