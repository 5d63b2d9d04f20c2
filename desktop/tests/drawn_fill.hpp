#pragma once
// What the last frame painted inside a drawn item, read from the toolkit's
// draw data: whether some shape there has exactly that colour; and the
// item, or the clickable widget, of a label.

#include <imgui.h>

#include <optional>
#include <string_view>

#include "desktop/ui/draw.hpp"

namespace quorvel::desktop::testing {

inline bool painted_within(const DrawnItem& item, Rgba colour) {
  const ImDrawData* data = ImGui::GetDrawData();
  if (!data) return false;
  const ImU32 wanted = u32(colour);
  for (int l = 0; l < data->CmdListsCount; ++l)
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
      if (v.col == wanted && v.pos.x >= item.min.x - 0.5f && v.pos.x <= item.max.x + 0.5f &&
          v.pos.y >= item.min.y - 0.5f && v.pos.y <= item.max.y + 0.5f)
        return true;
  return false;
}

// The last item of the last frame with that label, clickable or not.
inline std::optional<DrawnItem> drawn_item(std::string_view label) {
  std::optional<DrawnItem> found;
  for (const auto& item : drawn_items())
    if (item.label == label) found = item;
  return found;
}

// The widget of the last frame with that label that takes a click.
inline std::optional<DrawnItem> clickable_item(std::string_view label) {
  for (const auto& item : drawn_items())
    if (item.clickable && item.label == label) return item;
  return std::nullopt;
}

}  // namespace quorvel::desktop::testing
