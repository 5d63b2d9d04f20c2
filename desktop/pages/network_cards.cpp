#include "desktop/pages/network_cards.hpp"

#include <imgui.h>

#include "desktop/ui/draw.hpp"
#include "desktop/ui/kit.hpp"

namespace quorvel::desktop {

void framed_card(const char* id, float width, const std::function<void()>& body) {
  ImGui::PushID(id);
  const float margin = points(16);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  if (width <= 0) width = ImGui::GetContentRegionAvail().x;
  auto* draw = ImGui::GetWindowDrawList();
  draw->ChannelsSplit(2);
  draw->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos({start.x + margin, start.y + margin});
  // A table of one column holds what is drawn within the card's margins:
  // widgets as wide as the area end at the margin.
  float bottom = start.y + 2 * margin;
  if (ImGui::BeginTable("##card-body", 1, ImGuiTableFlags_None, {width - 2 * margin, 0})) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    body();
    ImGui::EndTable();
    bottom = ImGui::GetItemRectMax().y + margin;
  }
  draw->ChannelsSetCurrent(0);
  draw->AddRectFilled(start, {start.x + width, bottom}, u32(colour::card), points(10));
  draw->AddRect(start, {start.x + width, bottom}, u32(colour::border), points(10));
  draw->ChannelsMerge();
  ImGui::SetCursorScreenPos({start.x, bottom + points(10)});
  ImGui::Dummy({0, 0});
  ImGui::PopID();
}

}  // namespace quorvel::desktop
