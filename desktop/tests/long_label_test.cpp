// The widget kit's wrapping labels with texts of thousands of names: they
// take the room the toolkit's own wrapping gives them, and put in the draw
// list only what the window shows, within the 65,536 vertices that one draw
// list of a renderer without vertex offsets holds.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/window/headless.hpp"
#include "desktop/window/window_app.hpp"

namespace quorvel::desktop {
namespace {

// One label between two short ones, in a window as large as the screen.
struct LabelOnly final : WindowApp {
  explicit LabelOnly(std::string text, bool plain) : text(std::move(text)), plain(plain) {}
  void logic_frame(UiContext&) override {}
  void ui_frame(UiContext& ui) override {
    set_frame_context(&ui);
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("label", nullptr, ImGuiWindowFlags_NoDecoration);
    plain_label("above");
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 820);
    // The room the toolkit's wrapping gives the text, at the same place.
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float wrap_x = plain ? window->DC.TextWrapPos : 0.0f;
    expected = ImGui::CalcTextSize(text.data(), text.data() + text.size(), false,
                                   ImGui::CalcWrapWidthForPos(window->DC.CursorPos, wrap_x));
    if (plain)
      plain_label(text, window->DC.TextWrapPos);
    else
      muted_label(text);
    got = ImGui::GetItemRectSize();
    ImGui::PopTextWrapPos();
    below_at = ImGui::GetCursorPosY();
    plain_label("below");
    vertices = ImGui::GetWindowDrawList()->_VtxCurrentIdx;
    ImGui::End();
    set_frame_context(nullptr);
  }
  void on_exit() override {}
  std::array<float, 4> clear_color() const override { return {0, 0, 0, 1}; }
  void rebuild_fonts(float) override {}

  std::string text;
  bool plain;
  ImVec2 expected{}, got{};
  float below_at = 0;
  unsigned vertices = 0;
};

std::string names(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("machine-" + std::to_string(i));
  return join_names(out);
}

TEST(LongLabels, ThousandsOfNamesWrapAsTheToolkitWrapsThemAndOnlyWhatIsSeenIsDrawn) {
  struct Case {
    const char* what;
    std::string text;
    bool plain;
  };
  const Case cases[] = {
      {"the machines that did not check the rules yet",
       "Not yet " + names(5000) + ". They need an update of Quorvel, or were not online since.", false},
      {"lines of their own", "first line\n" + names(3000) + "\n\nafter a blank line\n" + names(100), true},
      {"a word longer than a line", std::string(4000, 'x') + " and " + names(2000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeadlessUi ui;
    LabelOnly only(c.text, c.plain);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(ui.frame(only));
    EXPECT_EQ(only.got.y, only.expected.y);
    EXPECT_NEAR(only.got.x, only.expected.x, 1.0f);
    EXPECT_GT(only.got.y, ImGui::GetIO().DisplaySize.y) << "the text is taller than the window";
    EXPECT_GE(only.below_at, only.got.y) << "what follows comes after the whole text";
    EXPECT_LT(only.vertices, 1u << 16);
    EXPECT_TRUE(ui.shows(c.text)) << "the whole text is what the label shows";
  }
}

}  // namespace
}  // namespace quorvel::desktop
