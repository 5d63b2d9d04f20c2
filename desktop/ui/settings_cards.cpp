#include "desktop/ui/settings_cards.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>

#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"

namespace quorvel::desktop {

namespace {

float pts(float v) {
  const ImFont* body = ui_fonts().body;
  return body ? v * (body->FontSize / 14.f) : v;
}


// Fill and border go under the content once its height is known.
template <class Body>
void card_frame(float width, float margin_x, float margin_y, float after, bool bounded, Body&& body,
                bool filled = true) {
  auto* draw = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // The fill goes under the body: drawn first on a channel below it.
  ImDrawListSplitter splitter;
  if (filled) {
    splitter.Split(draw, 2);
    splitter.SetCurrentChannel(draw, 1);
  }
  ImGui::SetCursorScreenPos({start.x + margin_x, start.y + margin_y});
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 2 * margin_x);
  ImGui::PushItemWidth(width - 2 * margin_x);
  // Bounded, what the body's widgets take as the available width ends at
  // the card's inner edge.
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const float content_right = window->ContentRegionRect.Max.x, work_right = window->WorkRect.Max.x;
  if (bounded)
    window->ContentRegionRect.Max.x = window->WorkRect.Max.x = std::min(content_right, start.x + width - margin_x);
  body(width - 2 * margin_x);
  window->ContentRegionRect.Max.x = content_right;
  window->WorkRect.Max.x = work_right;
  ImGui::PopItemWidth();
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + margin_y;
  if (filled) {
    splitter.SetCurrentChannel(draw, 0);
    draw->AddRectFilled(start, {start.x + width, bottom}, u32(colour::card), pts(10));
    draw->AddRect(start, {start.x + width, bottom}, u32(colour::border), pts(10));
    splitter.Merge(draw);
  }
  ImGui::SetCursorScreenPos({start.x, bottom});
  ImGui::Dummy({width, after});
}

template <class Body>
void card_frame(float width, Body&& body) {
  card_frame(width, pts(10), pts(10), pts(10), false, std::forward<Body>(body));
}

}  // namespace

void content_card(float width, const std::function<void()>& body) {
  card_frame(width, [&](float) { body(); });
}

void framed_card(float margin_x, float margin_y, const std::function<void()>& body) {
  card_frame(ImGui::GetContentRegionAvail().x, pts(margin_x), pts(margin_y), 0, true, [&](float) { body(); });
}

bool section_card(std::string_view title, std::string_view description, std::optional<std::string_view> action,
                  float width, const std::function<void()>& body) {
  bool clicked = false;
  ImGui::PushID(title.data(), title.data() + title.size());
  card_frame(width, [&](float inner) {
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float action_room = action ? pts(150) : 0;
    heading_label(title);
    // The kit's labels wrap at the window's edge; the description wraps
    // short of the card's action.
    ImGui::PushStyleColor(ImGuiCol_Text, vec4(colour::muted));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner - action_room);
    ImGui::TextUnformatted(description.data(), description.data() + description.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    record_item(description, false);
    const ImVec2 after = ImGui::GetCursorScreenPos();
    if (action) {
      ImGui::PushFont(ui_fonts().semibold14);
      const float w = ImGui::CalcTextSize(action->data(), action->data() + action->size()).x + pts(26);
      ImGui::PopFont();
      ImGui::SetCursorScreenPos({top.x + inner - w, top.y});
      clicked = plain_button(std::nullopt, *action);
      ImGui::SetCursorScreenPos(after);
    }
    if (body) {
      vspace(6);
      body();
    }
  });
  ImGui::PopID();
  return clicked;
}

void divided_rows(std::size_t count, const std::function<void(std::size_t)>& row) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 0});
  for (std::size_t i = 0; i < count; ++i) {
    const float width = ImGui::GetContentRegionAvail().x;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    if (i > 0) {
      ImGui::GetWindowDrawList()->AddRectFilled(at, {at.x + width, at.y + pts(1)}, u32(colour::border));
      ImGui::Dummy({width, pts(1)});
    }
    ImGui::PushID(static_cast<int>(i));
    card_frame(width, pts(16), pts(12), 0, true, [&](float) {
      ImGui::PopStyleVar();
      row(i);
      ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 0});
    }, false);
    ImGui::PopID();
  }
  ImGui::PopStyleVar();
}

TitledRow titled_section(std::string_view title, std::string_view text, std::optional<std::string_view> badge_text,
                         Rgba badge_colour, bool removable, std::string_view remove_tip) {
  TitledRow out;
  const float width = ImGui::CalcItemWidth();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  auto* draw = ImGui::GetWindowDrawList();
  draw->AddLine(start, {start.x + width, start.y}, u32(colour::border));
  ImGui::PushID(title.data(), title.data() + title.size());
  ImGui::PushID(text.data(), text.data() + text.size());
  ImGui::SetCursorScreenPos({start.x, start.y + pts(6)});
  ImGui::BeginGroup();
  ImGui::PushFont(ui_fonts().semibold14);
  plain_label(title);
  ImGui::PopFont();
  if (badge_text) {
    ImGui::SameLine();
    badge(*badge_text, badge_colour);
  }
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - pts(40));
  muted_label(text);
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + pts(6);
  if (removable) {
    ImGui::SetCursorScreenPos({start.x + width - pts(28), start.y + (bottom - start.y) / 2 - pts(14)});
    out.removed = icon_only_button(Icon::trash, remove_tip);
    record_item(std::string(remove_tip) + " " + std::string(title), true);
  }
  ImGui::PopID();
  ImGui::PopID();
  ImGui::SetCursorScreenPos({start.x, bottom});
  ImGui::Dummy({width, 0});
  return out;
}

bool checkbox(std::string_view label, bool& value) {
  const std::string text(label);
  const bool changed = ImGui::Checkbox(text.c_str(), &value);
  record_item(label, !(GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled));
  return changed;
}

void settings_action_row(std::string_view label, bool danger, bool busy, bool& submit, bool& cancel) {
  ImGui::BeginDisabled(busy);
  if (icon_button(std::nullopt, label, danger ? danger_colours : accent_colours)) submit = true;
  ImGui::EndDisabled();
  if (!busy && key_pressed(ImGuiKey_Enter) && !ImGui::IsAnyItemActive() && !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId))
    submit = true;
  ImGui::SameLine();
  if (text_button("Cancel")) cancel = true;
  if (busy) {
    ImGui::SameLine();
    spinner();
  }
}

}  // namespace quorvel::desktop
