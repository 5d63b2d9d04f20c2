/*
 * Lays out the cards and rows of settings pages, with the framed ones built on one helper that
 * runs the body first, measures it, and only then paints the fill and border beneath. That helper
 * also sets the item width and the wrap position, which the rows inside read to learn how wide
 * their card is. Headers share one routine that is told its width, since a card's inner width can
 * differ from what the window reports. Rows place their parts by screen position and end with a
 * dummy that hands the cursor on to what follows.
 */
#include "desktop/ui/kit.hpp"
#include "desktop/ui/settings_cards.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"

namespace quorvel::desktop {

namespace {

// Fill and border go under the content once its height is known.
template <class Body>
void card_frame(float width, float margin_x, float margin_y, float after, bool bounded, Body&& body,
                bool filled = true) {
  // Measures are in pixels, already scaled. The body is given the inner width: a card 400 wide
  // with side margins of 16 passes 368.
  auto* draw = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // The fill goes under the body: drawn first on a channel below it.
  ImDrawListSplitter splitter;
  // The splitter belongs to this call, so a card drawn inside another card's body can split the
  // same draw list again.
  if (filled) {
    splitter.Split(draw, 2);
    splitter.SetCurrentChannel(draw, 1);
  }
  ImGui::SetCursorScreenPos({start.x + margin_x, start.y + margin_y});
  ImGui::BeginGroup();
  // The wrap position counts from the window, not the screen, hence the cursor's own x instead of
  // `start`.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 2 * margin_x);
  ImGui::PushItemWidth(width - 2 * margin_x);
  // Bounded, what the body's widgets take as the available width ends at
  // the card's inner edge.
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // Kept to be put back after the body, since both edges belong to the window and would narrow
  // whatever is drawn after the card.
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
    // Channel 0 is merged before channel 1, so the fill painted last still lies under the body.
    splitter.SetCurrentChannel(draw, 0);
    draw->AddRectFilled(start, {start.x + width, bottom}, u32(colour::card), points(10));
    draw->AddRect(start, {start.x + width, bottom}, u32(colour::border), points(10));
    splitter.Merge(draw);
  }
  // The cursor goes back to the card's left edge, and the dummy makes the window count the card's
  // full width and the space after it.
  ImGui::SetCursorScreenPos({start.x, bottom});
  ImGui::Dummy({width, after});
}

template <class Body>
void card_frame(float width, Body&& body) {
  card_frame(width, points(10), points(10), points(10), false, std::forward<Body>(body));
}

}  // namespace

void content_card(float width, const std::function<void()>& body) {
  card_frame(width, [&](float) { body(); });
}

void framed_card(float margin_x, float margin_y, const std::function<void()>& body) {
  card_frame(ImGui::GetContentRegionAvail().x, points(margin_x), points(margin_y), 0, true, [&](float) { body(); });
}

namespace {

// The header in a row `avail` wide.
bool header_row_within(float avail, std::string_view title, std::string_view description,
                       std::optional<std::string_view> action) {
  // An action reserves 130 points at the right: of 400, the texts get 270, and never less than 60.
  const float width = std::max(avail - (action ? points(130) : 0), points(60));
  const ImVec2 top = ImGui::GetCursorScreenPos();
  ImGui::BeginGroup();
  // The kit's labels wrap at the window's edge; the block's at its own.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  heading_label(title);
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(colour::muted));
  ImGui::TextUnformatted(description.data(), description.data() + description.size());
  ImGui::PopStyleColor();
  record_item(description, false);
  ImGui::PopTextWrapPos();
  // Has no height but widens the group to the whole text column, however short the texts are.
  ImGui::Dummy({width, 0});
  ImGui::EndGroup();
  const float bottom = std::max(ImGui::GetItemRectMax().y, top.y + points(20));
  bool clicked = false;
  if (action) {
    const float w = icon_button_size(Icon::add, *action).x;
    ImGui::SetCursorScreenPos({top.x + avail - w, top.y});
    clicked = icon_button(Icon::add, *action, plain_colours);
  }
  ImGui::SetCursorScreenPos({top.x, bottom});
  ImGui::Dummy({0, 0});
  return clicked;
}

}  // namespace

bool card_header_row(std::string_view title, std::string_view description, std::optional<std::string_view> action) {
  return header_row_within(ImGui::GetContentRegionAvail().x, title, description, action);
}

bool section_card(std::string_view title, std::string_view description, std::optional<std::string_view> action,
                  float width, const std::function<void()>& body) {
  bool clicked = false;
  // Widgets of equal labels in two sections stay apart through the title in their IDs.
  ImGui::PushID(title.data(), title.data() + title.size());
  // The card's body is not bounded: its header is given the inner width.
  card_frame(width, points(16), points(16), points(10), false, [&](float inner) {
    clicked = header_row_within(inner, title, description, action);
    // An empty function leaves a card of the header alone; calling it would throw.
    if (body) {
      vspace(6);
      body();
    }
  });
  ImGui::PopID();
  return clicked;
}

void divided_rows(std::size_t count, const std::function<void(std::size_t)>& row) {
  // Without vertical spacing the dividers and the rows touch, so the padding within a row is all
  // the space around it.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 0});
  for (std::size_t i = 0; i < count; ++i) {
    const float width = ImGui::GetContentRegionAvail().x;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // Lines go between rows only: three rows have two.
    if (i > 0) {
      ImGui::GetWindowDrawList()->AddRectFilled(at, {at.x + width, at.y + points(1)}, u32(colour::border));
      ImGui::Dummy({width, points(1)});
    }
    // The ID is the row's place, so what the toolkit remembers of a widget stays with the place
    // when rows are reordered.
    ImGui::PushID(static_cast<int>(i));
    card_frame(
        width, points(16), points(12), 0, true,
        [&](float) {
          // The row's content gets the normal spacing back; pushing again afterwards keeps the
          // style stack balanced for the pop at the end. The row itself must leave that stack as
          // it found it.
          ImGui::PopStyleVar();
          row(i);
          ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 0});
        },
        false);
    ImGui::PopID();
  }
  ImGui::PopStyleVar();
}

// Must be called within a card's body with no other item width pushed, as the width is read from
// there.
TitledRow titled_section(std::string_view title, std::string_view text, std::optional<std::string_view> badge_text,
                         Rgba badge_colour, bool removable, std::string_view remove_tip) {
  TitledRow out;
  // The width of the card it is a row of.
  const float width = ImGui::CalcItemWidth();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  auto* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(start, {start.x + width, start.y + points(1)}, u32(colour::border));
  const float top = start.y + points(1);
  ImGui::PushID(title.data(), title.data() + title.size());
  ImGui::PushID(text.data(), text.data() + text.size());
  // The title and its kind, 2 points apart, in what the buttons and the
  // badge leave of the row; a long kind wraps and the row grows with it.
  const float column = std::max(width - points(badge_text ? 196 : 80), points(60));
  // Centring assumes one line of each text: 14 + 2 + 14 = 30 starts 2 below the top of 34. A text
  // that wraps keeps that start and only extends the row downwards.
  const float one_line = ui_fonts().semibold14->FontSize + (text.empty() ? 0 : points(2) + ImGui::GetTextLineHeight());
  ImGui::SetCursorScreenPos({start.x, top + std::max(0.f, points(34) - one_line) / 2});
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, points(2)});
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + column);
  ImGui::PushFont(ui_fonts().semibold14);
  plain_label(title);
  ImGui::PopFont();
  if (!text.empty()) muted_label(text);
  ImGui::PopTextWrapPos();
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  const float height = std::max(points(34), ImGui::GetItemRectMax().y - top);
  // The pieces at the right on the row's middle.
  const float mid = top + height / 2;
  const std::string title_text(title);
  // Moves leftwards as the pieces are placed. In a row from 0 to 428 with a spacing of 8, the
  // trash button starts at 400, the copy button at 364 and a badge 50 wide at 306; without the
  // trash button, the copy button takes 400.
  float right = start.x + width;
  if (removable) {
    right -= points(28);
    ImGui::SetCursorScreenPos({right, mid - points(14)});
    out.removed = icon_only_button(Icon::trash, fmt::format("{} {}", remove_tip, title));
  }
  right -= points(28) + (removable ? ImGui::GetStyle().ItemSpacing.x : 0);
  ImGui::SetCursorScreenPos({right, mid - points(14)});
  copy_button("##copy-title", title_text, title);
  if (badge_text) {
    const ImVec2 size = badge_size(*badge_text);
    right -= size.x + ImGui::GetStyle().ItemSpacing.x;
    ImGui::SetCursorScreenPos({right, mid - size.y / 2});
    badge(*badge_text, badge_colour);
  }
  ImGui::PopID();
  ImGui::PopID();
  ImGui::SetCursorScreenPos({start.x, top + height});
  ImGui::Dummy({width, 0});
  return out;
}

bool checkbox(std::string_view label, bool& value) {
  // The toolkit needs a text that ends in a null character, which a view does not promise.
  const std::string text(label);
  const bool changed = ImGui::Checkbox(text.c_str(), &value);
  record_item(label, !(GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled));
  return changed;
}

// Both flags are only ever set to true here; the caller clears them. Cancel lies outside the
// disabled part, so it still works while busy.
void settings_action_row(std::string_view label, bool danger, bool busy, bool& submit, bool& cancel) {
  ImGui::BeginDisabled(busy);
  if (icon_button(std::nullopt, label, danger ? danger_colours : accent_colours)) submit = true;
  ImGui::EndDisabled();
  // Enter bypasses the button, so being busy is tested again. A field being edited or a popup
  // opened from here keeps the key to itself.
  if (!busy && key_pressed(ImGuiKey_Enter) && !ImGui::IsAnyItemActive() && !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId))
    submit = true;
  ImGui::SameLine();
  if (plain_button(std::nullopt, "Cancel")) cancel = true;
  if (busy) {
    ImGui::SameLine();
    spinner();
  }
}

}  // namespace quorvel::desktop
