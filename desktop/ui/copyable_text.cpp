/*
 * Draws a text over an invisible button and copies the value behind it on a click or from its
 * context menu. The time of the copy is kept under the widget's ID by copy_to_clipboard, and
 * copied_recently reads it back to decide on the badge, the tooltip and the recorded label.
 */
#include "desktop/ui/copyable_text.hpp"

#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/kit.hpp"

namespace quorvel::desktop {

void copied_badge(ImGuiID id, float x, float y) {
  if (!copied_recently(id)) return;
  ImFont* font = ui_fonts().semibold12 ? ui_fonts().semibold12 : ImGui::GetFont();
  const ImVec2 ts = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, "Copied");
  const float w = ts.x + points(14), h = ts.y + points(4);
  // The badge is painted on the draw list alone, so the layout does not move when it comes and
  // goes.
  const ImVec2 min{x, y - h / 2}, max{x + w, y + h / 2};
  auto* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(min, max, u32(colour::hover), std::round(h / 2));
  draw->AddRect(min, max, u32(colour::success), std::round(h / 2));
  draw->AddText(font, font->FontSize, {min.x + points(7), min.y + points(2)}, u32(colour::success), "Copied");
  record_rect("Copied", min, max);
}

bool copyable_text(std::string_view shown, const std::string& value, std::string_view what) {
  // The value is the ID, so two equal values in one ID scope would share their state; such callers
  // need an ID of their own around each.
  ImGui::PushID(value.c_str());
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 size = ImGui::CalcTextSize(shown.data(), shown.data() + shown.size());
  // ImGui asserts on an invisible button without a size, so an empty text still gets one pixel.
  bool copied = ImGui::InvisibleButton("##copyable", {std::max(size.x, 1.f), std::max(size.y, 1.f)});
  // Taken now, because the menu's items below become the last item in their turn.
  const ImGuiID id = ImGui::GetItemID();
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  auto* draw = ImGui::GetWindowDrawList();
  draw->AddText(at, ImGui::GetColorU32(ImGuiCol_Text), shown.data(), shown.data() + shown.size());
  focus_ring(draw, min, max);
  const bool hovered = ImGui::IsItemHovered();
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  // Its menu: the one entry that copies.
  if (ImGui::BeginPopupContextItem("##copy-menu")) {
    const std::string entry = fmt::format("Copy {}", what);
    const ImVec2 e = ImGui::GetCursorScreenPos();
    if (ImGui::Selectable(("##" + entry).c_str(), false, 0, {0, points(26)})) copied = true;
    paint_icon(ImGui::GetWindowDrawList(), {e.x + points(2), e.y + points(5)}, {e.x + points(18), e.y + points(21)},
               Icon::copy, u32(colour::text));
    ImGui::GetWindowDrawList()->AddText({e.x + points(26), e.y + points(13) - ImGui::GetTextLineHeight() / 2},
                                        u32(colour::text), entry.c_str());
    record_item(entry, true);
    ImGui::EndPopup();
  }
  // Copying comes before the question whether a copy is recent, so the badge shows in the very
  // frame of the click.
  if (copied) copy_to_clipboard(id, value);
  const bool recent = copied_recently(id);
  copied_badge(id, min.x, (min.y + max.y) / 2);
  if (hovered) {
    if (recent)
      ImGui::SetTooltip("Copied");
    else
      ImGui::SetTooltip("%s\nClick to copy %.*s.", value.c_str(), static_cast<int>(what.size()), what.data());
  }
  // What a reader of the screen hears.
  record_item(recent ? fmt::format("{}, copied", value) : fmt::format("{}. Copy {}", value, what), true);
  ImGui::PopID();
  return copied;
}

}  // namespace quorvel::desktop
