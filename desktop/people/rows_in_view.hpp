#pragma once
// Long lists (a thousand people, a thousand rules) are laid out only where
// they are in view: one window's drawing holds at most 65,536 vertices, and
// a list drawn whole passes that and stops the app. A row out of view
// takes the height it had when it was last drawn, or, before it ever was,
// the height of the row drawn last.

#include <imgui.h>

#include <algorithm>
#include <map>
#include <string>

namespace quorvel::desktop {

struct RowHeights {
  std::map<std::string, float> known;
  float last = 48;
};

template <class Draw>
void row_in_view(RowHeights& heights, const std::string& key, Draw draw) {
  const float width = ImGui::GetContentRegionAvail().x;
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  const auto known = heights.known.find(key);
  const float height = known != heights.known.end() ? known->second : heights.last;
  if (!ImGui::IsRectVisible({width, height})) {
    ImGui::Dummy({width, std::max(0.f, height - spacing)});
    return;
  }
  const float top = ImGui::GetCursorPosY();
  draw();
  heights.last = heights.known[key] = ImGui::GetCursorPosY() - top;
}

}  // namespace quorvel::desktop
