#include "desktop/ui/style.hpp"

#include <imgui.h>

#include "desktop/ui/draw.hpp"
#include "desktop/ui/palette.hpp"

namespace quorvel::desktop {

void apply_app_style(ImGuiStyle& style, float zoom) {
  style = ImGuiStyle();
  ImGui::StyleColorsDark(&style);
  style.ItemSpacing = {8, 8};
  style.ItemInnerSpacing = {6, 6};
  style.FramePadding = {12, 6};
  style.WindowPadding = {18, 18};
  style.PopupRounding = 7;
  style.FrameRounding = 7;
  style.GrabRounding = 7;
  style.ChildRounding = 7;
  style.TabRounding = 7;
  style.ScrollbarRounding = 7;
  style.WindowRounding = 10;
  style.WindowBorderSize = 1;
  style.FrameBorderSize = 1;
  style.PopupBorderSize = 1;
  style.DisabledAlpha = 0.5f;
  style.ScrollbarSize = 12;

  auto* c = style.Colors;
  c[ImGuiCol_Text] = vec4(colour::text);
  c[ImGuiCol_TextDisabled] = vec4(colour::muted);
  c[ImGuiCol_WindowBg] = vec4(colour::card);
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = vec4(colour::card);
  c[ImGuiCol_Border] = vec4(colour::border);
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_FrameBg] = vec4(colour::dark);
  c[ImGuiCol_FrameBgHovered] = vec4(Rgba{42, 49, 64});
  c[ImGuiCol_FrameBgActive] = vec4(Rgba{50, 58, 75});
  c[ImGuiCol_TitleBg] = vec4(colour::card);
  c[ImGuiCol_TitleBgActive] = vec4(colour::card);
  c[ImGuiCol_MenuBarBg] = vec4(colour::bar);
  c[ImGuiCol_ScrollbarBg] = vec4(colour::dark);
  c[ImGuiCol_ScrollbarGrab] = vec4(colour::hover);
  c[ImGuiCol_ScrollbarGrabHovered] = vec4(Rgba{42, 49, 64});
  c[ImGuiCol_ScrollbarGrabActive] = vec4(Rgba{50, 58, 75});
  c[ImGuiCol_CheckMark] = vec4(colour::accent);
  c[ImGuiCol_Button] = vec4(colour::hover);
  c[ImGuiCol_ButtonHovered] = vec4(Rgba{42, 49, 64});
  c[ImGuiCol_ButtonActive] = vec4(Rgba{50, 58, 75});
  c[ImGuiCol_Header] = vec4(colour::hover);
  c[ImGuiCol_HeaderHovered] = vec4(Rgba{42, 49, 64});
  c[ImGuiCol_HeaderActive] = vec4(Rgba{50, 58, 75});
  c[ImGuiCol_Separator] = vec4(colour::border);
  c[ImGuiCol_TextSelectedBg] = ImVec4(94 / 255.f, 224 / 255.f, 192 / 255.f, 71 / 255.f);
  c[ImGuiCol_NavHighlight] = vec4(colour::accent);
  c[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 100 / 255.f);
  c[ImGuiCol_TableRowBgAlt] = vec4(colour::bar);
  style.ScaleAllSizes(zoom);
}

}  // namespace quorvel::desktop
