/*
 * Draws chips and rows in one pattern: an invisible button or a dummy claims the space and tells
 * of the click, then the picture and the texts are painted into the rectangle it reports. A
 * person's and a machine's row draw the picture first and leave the rest of the line, and the
 * click, to the two-line row. The wrapping row and the two-column row take callbacks and enclose
 * what those draw in groups, so that its measured rectangle can place what follows.
 */
#include "desktop/ui/rows.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <numeric>
#include <string>

#include <fmt/format.h>

#include "desktop/ui/fonts.hpp"
#include "desktop/ui/kit.hpp"

namespace quorvel::desktop {

namespace {

// Falls back to the toolkit's current font while the given one is null.
ImFont* font_or_current(ImFont* font) { return font ? font : ImGui::GetFont(); }

}  // namespace

// The kind decides before the avatar: an online or offline chip shows its dot even when an avatar
// is given. The text is also the ID, so chips of equal text in one window need different IDs
// pushed around them.
bool tab_chip(std::string_view text, ChipKind kind, const std::optional<AvatarLook>& avatar_look) {
  ImFont* font = font_or_current(ui_fonts().text13);
  const float size = font->FontSize;
  const float wrap = points(260);
  const ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, wrap, text.data(), text.data() + text.size());
  const bool marked = kind != ChipKind::plain || avatar_look;
  const float left = points(marked ? 24 : 10), right = points(10);
  ImGui::PushID(text.data(), text.data() + text.size());
  // Wrapped text makes the chip taller: three lines of 15 points give 45 + 8 = 53, while a single
  // one stays at the minimum of 24.
  const bool clicked = ImGui::InvisibleButton("##chip", {ts.x + left + right, std::max(points(24), ts.y + points(8))});
  ImGui::PopID();
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  const float mid = (min.y + max.y) / 2;
  auto* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(min, max, u32(ImGui::IsItemHovered() ? colour::border : colour::hover), points(12));
  if (kind == ChipKind::online)
    draw->AddCircleFilled({min.x + points(13), mid}, points(3.5f), u32(colour::success));
  else if (kind == ChipKind::offline)
    draw->AddCircleFilled({min.x + points(13), mid}, points(3.5f), u32(Rgba{106, 113, 125, 179}));  // muted at alpha 179, premultiplied
  else if (avatar_look)
    paint_avatar(draw, {min.x + points(3), mid - points(9)}, {min.x + points(21), mid + points(9)}, avatar_look->label,
                 avatar_look->key);
  draw->AddText(font, size, {min.x + left, mid - ts.y / 2}, u32(colour::text), text.data(), text.data() + text.size(),
                wrap);
  record_item(text, true);
  return clicked;
}

bool two_line_row(std::string_view title, std::string_view subtitle) {
  // The floor of 40 points keeps the button's width above zero in a very narrow area; the toolkit
  // reads zero and negative widths specially.
  const float width = std::max(ImGui::GetContentRegionAvail().x - points(12), points(40));
  // Both texts make the ID, so two people of one name are still told apart by their subtitles.
  ImGui::PushID(title.data(), title.data() + title.size());
  ImGui::PushID(subtitle.data(), subtitle.data() + subtitle.size());
  const bool clicked = ImGui::InvisibleButton("##two-lines", {width, points(36)});
  ImGui::PopID();
  ImGui::PopID();
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  const float mid = (min.y + max.y) / 2;
  auto* draw = ImGui::GetWindowDrawList();
  // Two texts sit 9 points above and below the middle, at 9 and 27 of the 36 points; a title alone
  // sits on the middle.
  paint_text_truncated(draw, title, ui_fonts().semibold14, colour::text, min.x,
                       subtitle.empty() ? mid : mid - points(9), width);
  if (!subtitle.empty()) {
    paint_text_truncated(draw, subtitle, ui_fonts().small, colour::muted, min.x, mid + points(9), width);
    if (ImGui::IsItemHovered()) {
      ImGui::BeginTooltip();
      ImGui::TextUnformatted(subtitle.data(), subtitle.data() + subtitle.size());
      ImGui::EndTooltip();
    }
  }
  record_item(title, true);
  return clicked;
}

// Only the texts are clickable: the result is that of the two-line row, and the picture's hover is
// not used.
bool person_row(const RowPerson& person) {
  if (person.avatar) {
    avatar(32, person.avatar->label, person.avatar->key);
  } else {
    ImGui::Dummy({points(32), points(32)});
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    auto* draw = ImGui::GetWindowDrawList();
    draw->AddCircleFilled({(min.x + max.x) / 2, (min.y + max.y) / 2}, points(16), u32(colour::hover));
    paint_icon(draw, {min.x + points(8), min.y + points(8)}, {max.x - points(8), max.y - points(8)}, Icon::terminal,
               u32(colour::muted));
  }
  ImGui::SameLine();
  std::string subtitle(person.detail);
  // A detail of "Admin" becomes "You · Admin"; without one the separator goes too.
  if (person.is_me) subtitle = person.detail.empty() ? std::string("You") : fmt::format("You \u00B7 {}", person.detail);
  return two_line_row(person.name, subtitle);
}

bool machine_row(const proto::Device& machine) {
  status_dot(machine.online ? colour::success : colour::muted);
  ImGui::SameLine();
  // Without tags the join is empty, which centres the name on the row.
  return two_line_row(machine.name, fmt::format("{}", fmt::join(machine.tags, ", ")));
}

void choice_card_row(std::span<const ChoiceOption> options, std::uint8_t& value, float row_width) {
  if (options.empty()) return;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const auto n = static_cast<float>(options.size());
  // The gaps are taken off first: three cards in 460 points with gaps of 8 are (460 - 16) / 3 =
  // 148 wide each.
  const float width = (points(row_width) - (n - 1) * spacing) / n;
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (i > 0) ImGui::SameLine();
    const auto& o = options[i];
    // A click changes the value at once, so the cards after it are already compared with the new
    // one; the clicked card itself shows as selected from the next frame on.
    if (choice_card(o.icon, o.title, o.subtitle, value == o.value, width)) value = o.value;
  }
}

void wrapping_row(std::span<const RowPiece> pieces) {
  const float left = ImGui::GetCursorScreenPos().x;
  const float right = left + ImGui::GetContentRegionAvail().x;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  ImGui::BeginGroup();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto& piece = pieces[i];
    if (i > 0) {
      // The last item is the group of the piece before, so its real right edge counts here, not
      // its declared width. With that edge at 150, a spacing of 8 and a gap of 12, a piece 100
      // wide starts at 170, or at 300 when it goes to the end of a line that ends at 400. The half
      // pixel absorbs rounding.
      const float at = ImGui::GetItemRectMax().x + spacing + piece.gap;
      // Otherwise the toolkit starts the next line at the group's left edge.
      if (at + piece.width <= right + 0.5f) same_line_at(piece.at_end ? std::max(at, right - piece.width) : at);
    }
    ImGui::PushID(static_cast<int>(i));
    ImGui::BeginGroup();
    piece.draw();
    ImGui::EndGroup();
    ImGui::PopID();
  }
  ImGui::EndGroup();
}

// At a zoom of 1 a row 600 wide gives 192; from 750 on the cap of 240 holds.
float person_column_width(float row_width) { return std::min(0.32f * row_width, points(240)); }

void effective_row(const std::function<void(float label_width)>& label, const std::function<void()>& cells) {
  const float width = person_column_width(ImGui::GetContentRegionAvail().x), block = points(36);
  const ImVec2 top = ImGui::GetCursorScreenPos();
  // The label's height of the last frame centres it in this one.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  // The ID comes from the ID stack, so the caller must push one per row, or rows would share one
  // stored height.
  const ImGuiID height_id = ImGui::GetID("##label-height");
  const float last = storage->GetFloat(height_id, 0.f);
  ImGui::BeginGroup();
  // A label 20 high in a block of 36 starts 8 lower; in its first frame, or when as tall as the
  // block, it starts at the top.
  ImGui::SetCursorScreenPos({top.x, top.y + (last > 0 && last < block ? (block - last) / 2 : 0)});
  ImGui::BeginGroup();
  ImGui::PushItemWidth(width);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  // The label's own widths end at the block's edge.
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // These belong to the window, not to the group, so they are put back before the cells are drawn,
  // which would otherwise get the label's width.
  const float content_right = window->ContentRegionRect.Max.x, work_right = window->WorkRect.Max.x;
  window->ContentRegionRect.Max.x = window->WorkRect.Max.x = std::min(content_right, top.x + width);
  label(width);
  window->ContentRegionRect.Max.x = content_right;
  window->WorkRect.Max.x = work_right;
  ImGui::PopTextWrapPos();
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  // Read right after the inner group ends, while that is still the last item; the dummy below
  // would replace it.
  storage->SetFloat(height_id, ImGui::GetItemRectSize().y);
  ImGui::SetCursorScreenPos(top);
  // Laid from the row's top, it gives the outer group the full block even when the label is
  // smaller.
  ImGui::Dummy({width, block});
  ImGui::EndGroup();
  same_line_at(top.x + width);
  ImGui::BeginGroup();
  cells();
  ImGui::EndGroup();
}

void person_row_columns(const std::function<void()>& left, std::span<const std::size_t> group_sizes,
                        const std::function<void(std::size_t group, std::size_t total)>& group) {
  effective_row([&](float) { left(); },
                [&] {
                  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {points(6), points(6)});
                  const float font = ImGui::GetFontSize();
                  // Frames in the cells become 20 points high: a font of 14 gets 3 above and
                  // below, and one over 20 gets none.
                  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                                      {ImGui::GetStyle().FramePadding.x, std::max(0.f, (points(20) - font) / 2)});
                  // Sizes of 2, 0 and 3 give a total of 5, and the empty group is still called.
                  const std::size_t total = std::accumulate(group_sizes.begin(), group_sizes.end(), std::size_t{0});
                  for (std::size_t i = 0; i < group_sizes.size(); ++i) group(i, total);
                  ImGui::PopStyleVar(2);
                });
}

}  // namespace quorvel::desktop
