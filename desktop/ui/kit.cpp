/*
 * Builds the interface's buttons, rows, avatars and shortened texts by painting them over plain
 * toolkit items. A widget first places an InvisibleButton or a Dummy, which reserves the space and
 * takes the input, then reads that item's rectangle and paints into it through the window's draw
 * list. Painting adds no item, so hover and focus can still be asked about afterwards, but another
 * item placed in between would change the answer. Sizes are written in points and pass through
 * points(), while widths handed in as `max_text_width` or `max_width` are already pixels. Painted
 * texts are reported through record_rect, and pressable widgets through record_item.
 */
#include "desktop/ui/kit.hpp"

#include "desktop/ui/action_row.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <vector>

#include "desktop/ui/fonts.hpp"
#include "desktop/ui/wide_glyphs.hpp"
#include "base/code_points.hpp"
#include "mesh/scrub/text_chars.hpp"

namespace quorvel::desktop {

namespace {

constexpr std::string_view ellipsis = "\u2026";

// The toolkit's fading of a disabled widget, for colours painted by hand.
Rgba faded(Rgba c) { return disabled_now() ? c.at(ImGui::GetStyle().DisabledAlpha) : c; }

// `size` is in pixels here, so callers scale it with points() first.
void icon_at(ImDrawList* draw, ImVec2 centre, float size, Icon icon, Rgba c) {
  paint_icon(draw, {centre.x - size / 2, centre.y - size / 2}, {centre.x + size / 2, centre.y + size / 2}, icon, u32(c));
}

// Lets widgets draw with the toolkit's current font while the wanted one is not loaded. The
// helpers below dereference their font, so a font that may be null goes through here first.
ImFont* font_or_current(ImFont* font) { return font ? font : ImGui::GetFont(); }

// Width in pixels on one line, without wrapping. Both ends are passed because a string_view need
// not end in a zero byte.
float text_width(ImFont* font, float size, std::string_view text) {
  return font->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size()).x;
}

// The byte length of the UTF-8 character that starts at `at`.
std::size_t char_bytes(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  // The lead byte gives the length: 0xE2 starts a character of 3 bytes. The minimum below keeps a
  // character cut off by the end of the text inside it, so the same byte with one byte after it
  // gives 2. `at` must be less than the text's size.
  const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  return std::min(n, text.size() - at);
}

// Returns the first character alone, in upper case, and drops the rest of the piece.
std::string upper_first_char(std::string_view piece) {
  if (piece.empty()) return {};
  std::size_t length = 0;
  const char32_t first = next_code_point(piece, 0, length);
  std::string out;
  // A byte that starts no character is kept as it came.
  if (first > 0x10FFFF || (length == 1 && static_cast<unsigned char>(piece[0]) >= 0x80))
    out.assign(piece.substr(0, length));
  else
    mesh::scrub::append_upper(out, first);
  return out;
}

}  // namespace

float points(float v) {
  // The body font is 14 points high, so its pixel size gives the scale: at 21 pixels, points(32)
  // is 48. Without a font the value comes back unscaled.
  const ImFont* body = ui_fonts().body;
  return body ? v * (body->FontSize / 14.f) : v;
}

void same_line_at(float screen_x) {
  // SameLine has to come first: it returns the cursor to the height of the last item's line and
  // sets x as well, which the next call then replaces. `screen_x` is a screen position, not one
  // within the window.
  ImGui::SameLine(0, 0);
  ImGui::SetCursorScreenPos({screen_x, ImGui::GetCursorScreenPos().y});
}

// Lays the actions out with the first at the right end, though they are submitted in the order
// given. Placing one needs its width before it is drawn, so the widths measured in the previous
// frame are used. With widths 60, 40 and 30 and a gap of 8 the row is 146 wide, and the actions
// start at 86, 38 and 0.
void right_to_left(std::span<const std::function<void()>> actions) {
  // The storage belongs to the current window and lasts between frames. The keys depend on the ID
  // stack, so two such rows in one window need different IDs pushed around them or they would
  // overwrite each other's widths.
  ImGuiStorage* memory = ImGui::GetStateStorage();
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  // The index counts empty actions too, so a width stays with its action when one before it is
  // switched off.
  const auto key = [](std::size_t i) {
    ImGui::PushID("right-to-left");
    ImGui::PushID(static_cast<int>(i));
    const ImGuiID id = ImGui::GetID("width");
    ImGui::PopID();
    ImGui::PopID();
    return id;
  };
  float total = 0;
  std::size_t shown = 0;
  // Empty functions take no room and no gap. A width not yet measured reads as 0, so a new row is
  // out of place for its first frame.
  for (std::size_t i = 0; i < actions.size(); ++i)
    if (actions[i]) total += memory->GetFloat(key(i)) + (shown++ > 0 ? gap : 0);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  float right = start.x + total;
  bool first = true, moved = false;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (!actions[i]) continue;
    const ImGuiID id = key(i);
    const float width = memory->GetFloat(id);
    const float x = right - width;
    // The first action starts the line. The others join it through same_line_at, as the cursor has
    // moved down after the group before them.
    if (first)
      ImGui::SetCursorScreenPos({x, start.y});
    else
      same_line_at(x);
    // The group turns whatever the action draws into one item, so that GetItemRectSize measures it
    // as a whole.
    ImGui::BeginGroup();
    actions[i]();
    ImGui::EndGroup();
    const float used = ImGui::GetItemRectSize().x;
    if (used != width) {
      memory->SetFloat(id, used);
      moved = true;
    }
    right = x - gap;
    first = false;
  }
  // Asks for another frame at once, so the corrected widths show without waiting for input. Steady
  // widths compare equal, which ends the repainting.
  if (moved) repaint_after(std::chrono::milliseconds(0));
}

// The 66 points are the 35 before the text and 31 after it, which hold the chevron. primary_button
// paints at these offsets, so the numbers must change together.
float primary_button_width(std::string_view text, float max_text_width) {
  ImFont* font = font_or_current(ui_fonts().semibold14);
  // A text cut short keeps the button at the maximum.
  return std::min(text_width(font, font->FontSize, text), std::max(max_text_width, 0.f)) + points(66);
}

bool primary_button(Icon icon, std::string_view text, float max_text_width) {
  ImFont* font = font_or_current(ui_fonts().semibold14);
  const float size = font->FontSize;
  const std::string shown = truncated_text(text, font, size, std::max(max_text_width, 0.f));
  // The ID comes from the whole text and not the shortened one, so the button stays the same item
  // when the room for its text changes in the middle of a press.
  ImGui::PushID(text.data(), text.data() + text.size());
  const bool clicked = ImGui::InvisibleButton("##primary", {primary_button_width(text, max_text_width), points(32)});
  ImGui::PopID();
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  auto* draw = ImGui::GetWindowDrawList();
  const bool enabled = !disabled_now();
  const bool hovered = enabled && ImGui::IsItemHovered();
  // The accent border appears while keyboard navigation shows its highlight; focus gained by a
  // mouse click leaves the border plain.
  const bool focused = ImGui::IsItemFocused() && !GImGui->NavDisableHighlight;
  draw->AddRectFilled(min, max, u32(faded(hovered ? Rgba{60, 64, 75} : colour::hover)), points(7));
  draw->AddRect(min, max, u32(faded(focused ? colour::accent : colour::border)), points(7), 0, 1);
  const float mid = (min.y + max.y) / 2;
  icon_at(draw, {min.x + points(20), mid}, points(16), icon, faded(colour::muted));
  icon_at(draw, {max.x - points(17), mid}, points(14), Icon::chevron_down, faded(colour::muted));
  const ImVec2 at{min.x + points(35), mid - font->FontSize / 2};
  draw->AddText(font, size, at, u32(faded(colour::text)), shown.data(), shown.data() + shown.size());
  record_rect(shown, at, {at.x + text_width(font, size, shown), at.y + size});
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  record_item(text, enabled);
  return clicked && enabled;
}

// One row of a popup menu, to be called while that popup is being drawn. It fills the width
// available but asks for at least its text plus 50 points: 36 before the text for the icon and 14
// after it.
bool menu_button(Icon icon, std::string_view text, Rgba colour_) {
  ImFont* font = font_or_current(ui_fonts().body);
  const float w = text_width(font, font->FontSize, text);
  ImGui::PushID(text.data(), text.data() + text.size());
  const bool clicked =
      ImGui::InvisibleButton("##menu", {std::max(ImGui::GetContentRegionAvail().x, w + points(50)), points(32)});
  ImGui::PopID();
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  auto* draw = ImGui::GetWindowDrawList();
  const bool enabled = !disabled_now();
  if (enabled && ImGui::IsItemHovered()) draw->AddRectFilled(min, max, u32(colour::hover), points(7));
  focus_ring(draw, min, max);
  // With the normal text colour the icon is muted; another colour tints text and icon alike. A
  // disabled row overrides both.
  Rgba ink = colour_, icon_ink = colour_ == colour::text ? colour::muted : colour_;
  if (!enabled) ink = icon_ink = colour::muted.at(0.5f);
  const float mid = (min.y + max.y) / 2;
  icon_at(draw, {min.x + points(18), mid}, points(16), icon, icon_ink);
  draw->AddText(font, font->FontSize, {min.x + points(36), mid - font->FontSize / 2}, u32(ink), text.data(),
                text.data() + text.size());
  record_item(text, enabled);
  if (!(clicked && enabled)) return false;
  // A choice ends the menu in the frame it is made.
  ImGui::CloseCurrentPopup();
  return true;
}

// `size` is in points. Returns whether the pointer is over the icon, so the caller can add a
// tooltip.
bool icon_square(Icon icon, Rgba c, float size) {
  ImGui::Dummy({points(size), points(size)});
  paint_icon(ImGui::GetWindowDrawList(), ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), icon, u32(c));
  return ImGui::IsItemHovered();
}

// Shortens by whole UTF-8 characters and adds an ellipsis when the text is wider than `max_width`.
// With 100 pixels, an ellipsis of 10 and characters of 8, the room is 90: eleven characters (88)
// stay and a twelfth (96) does not. When even the ellipsis does not fit, it is returned alone, so
// the result can be wider than asked.
std::string truncated_text(std::string_view text, ImFont* font, float size, float max_width) {
  font = font_or_current(font);
  if (text_width(font, size, text) <= max_width) return std::string(text);
  // GetCharAdvance measures at the font's own size, so its advances are scaled to the size asked
  // for.
  const float scale = size / font->FontSize;
  const float room = max_width - text_width(font, size, ellipsis);
  float width = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    const auto n = char_bytes(text, end);
    unsigned int c = 0;
    ImTextCharFromUtf8(&c, text.data() + end, text.data() + end + n);
    const float advance = font->GetCharAdvance(static_cast<ImWchar>(c)) * scale;
    if (width + advance > room) break;
    width += advance;
    end += n;
  }
  return std::string(text.substr(0, end)) + std::string(ellipsis);
}

// `x` is the left edge but `y` the vertical middle of the line. Returns the rectangle of the text
// as painted, which is narrower than `max_width` for a short text.
ImRect paint_text_truncated(ImDrawList* draw, std::string_view text, ImFont* font, Rgba c, float x, float y,
                            float max_width) {
  font = font_or_current(font);
  const float size = font->FontSize;
  const std::string shown = truncated_text(text, font, size, max_width);
  want_glyphs_of(shown);
  const ImVec2 min{x, y - size / 2};
  draw->AddText(font, size, min, u32(c), shown.data(), shown.data() + shown.size());
  const ImRect painted(min, {x + text_width(font, size, shown), min.y + size});
  record_rect(shown, painted.Min, painted.Max);
  return painted;
}

// Takes the first letters of the first and last pieces before any "@": "build.main.server@host"
// gives "BS" and "root" gives "R". A label with no piece, such as "--" or "@host", gives "?".
std::string avatar_initials(std::string_view label) {
  if (const auto at = label.find('@'); at != std::string_view::npos) label = label.substr(0, at);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Runs one step past the end so that the last piece is closed like the others. The test on
  // `start` drops the empty pieces between doubled separators.
  for (std::size_t i = 0; i <= label.size(); ++i) {
    if (i < label.size() && std::string_view(" .-_").find(label[i]) == std::string_view::npos) continue;
    if (i > start) pieces.push_back(label.substr(start, i - start));
    start = i + 1;
  }
  if (pieces.empty()) return "?";
  std::string out = upper_first_char(pieces.front());
  if (pieces.size() >= 2) out += upper_first_char(pieces.back());
  return out;
}

// The same key gives the same colour on each run. For "a" the hash is 7 × 31 + 97 = 314, and 314 %
// 6 = 2 picks the third entry; an empty key leaves 7 and picks the second.
Rgba avatar_colour(std::string_view key) {
  static constexpr Rgba table[] = {colour::accent,  {138, 180, 248}, {197, 163, 245},
                                   {242, 166, 198}, {240, 191, 108}, {154, 209, 139}};
  std::uint64_t h = 7;
  // The cast keeps bytes above 0x7F positive where char is signed, so the colour does not depend
  // on the platform. Overflow wraps, as the type is unsigned.
  for (const char b : key) h = h * 31 + static_cast<unsigned char>(b);
  return table[h % 6];
}

// The letters come from `label` and the colour from `key`, so a new label keeps its colour while
// the key stays. The circle and the text size follow the width alone, so the rectangle should be
// square.
void paint_avatar(ImDrawList* draw, ImVec2 min, ImVec2 max, std::string_view label, std::string_view key) {
  const Rgba c = avatar_colour(key);
  const float width = max.x - min.x;
  const ImVec2 centre{(min.x + max.x) / 2, (min.y + max.y) / 2};
  draw->AddCircleFilled(centre, width / 2, u32(c.at(0.2f)));
  ImFont* font = font_or_current(ui_fonts().semibold14);
  const float size = 0.38f * width;
  const std::string initials = avatar_initials(label);
  want_glyphs_of(initials);
  const ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, 0, initials.c_str());
  draw->AddText(font, size, {centre.x - ts.x / 2, centre.y - ts.y / 2}, u32(c), initials.c_str());
  record_rect(initials, {centre.x - ts.x / 2, centre.y - ts.y / 2}, {centre.x + ts.x / 2, centre.y + ts.y / 2});
}

bool avatar(float size, std::string_view label, std::string_view key) {
  ImGui::Dummy({points(size), points(size)});
  paint_avatar(ImGui::GetWindowDrawList(), ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), label, key);
  return ImGui::IsItemHovered();
}

std::string copy_row_name(std::string_view label) {
  std::string out(label);
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  const auto lower_ = [](char c) { return c >= 'a' && c <= 'z'; };
  // Lowers the first letter when a small one follows, so the label reads well inside a phrase:
  // "Address" becomes "address", while "IP address" keeps its capitals. Labels beginning with the
  // application's name are left alone.
  if (out.size() >= 2 && upper(out[0]) && lower_(out[1]) && !label.starts_with("Quorvel"))
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

namespace {

// The label cell, 124 points wide, and the value cut to `value_width`
// with its whole text on hover: both on one line of 28 points, never
// wrapped.
void label_and_value(std::string_view label, const std::string& value, bool monospace, float value_width) {
  auto* draw = ImGui::GetWindowDrawList();
  ImFont* body = font_or_current(ui_fonts().body);
  ImGui::Dummy({points(124), points(28)});
  const ImVec2 label_min = ImGui::GetItemRectMin();
  paint_text_truncated(draw, label, body, colour::muted, label_min.x, label_min.y + points(14), points(124));
  // Puts one ItemSpacing.x between the cells, which the callers subtract when they work out
  // `value_width`.
  ImGui::SameLine();
  ImGui::Dummy({value_width, points(28)});
  const ImVec2 value_min = ImGui::GetItemRectMin();
  ImFont* value_font = monospace ? font_or_current(ui_fonts().mono) : body;
  paint_text_truncated(draw, value, value_font, colour::text, value_min.x, value_min.y + points(14), value_width);
  // The hover still refers to the value's Dummy, as painting adds no item. The tooltip appears
  // when the value was cut, and "%s" keeps percent signs in it from being read as a format.
  if (ImGui::IsItemHovered() && truncated_text(value, value_font, value_font->FontSize, value_width) != value)
    ImGui::SetTooltip("%s", value.c_str());
}

}  // namespace

bool copy_row(std::string_view label, const std::string& value, bool monospace) {
  ImGui::PushID(label.data(), label.data() + label.size());
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // What remains after the label (124), the copy button (28) and two gaps: 400 pixels with a
  // spacing of 8 at scale 1 leave 232. Below 60 points the value stops shrinking and the row runs
  // past the edge instead.
  const float value_width =
      std::max(ImGui::GetContentRegionAvail().x - points(124) - points(28) - 2 * spacing, points(60));
  label_and_value(label, value, monospace, value_width);
  // The value's whole cell, as a reader of the screen finds it.
  record_item(value, false);
  ImGui::SameLine();
  const bool copied = copy_button("##copy", value, copy_row_name(label));
  ImGui::PopID();
  return copied;
}

// The same row without a button, so one gap is subtracted; its value starts in the same column as
// in copy_row.
void value_row(std::string_view label, const std::string& value) {
  ImGui::PushID(label.data(), label.data() + label.size());
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  label_and_value(label, value, false, std::max(ImGui::GetContentRegionAvail().x - points(124) - spacing, points(60)));
  ImGui::PopID();
}

// Paints the action at the left and its keys as caps at the right. Keys are separated by single
// spaces and "/" stands for "or": "Ctrl K / F1" shows two caps, the word, then one cap. A doubled
// space would give an empty cap.
void shortcut_row(std::string_view keys, std::string_view action) {
  ImGui::Dummy({points(340), points(26)});
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  const float mid = (min.y + max.y) / 2;
  auto* draw = ImGui::GetWindowDrawList();
  ImFont* body = font_or_current(ui_fonts().body);
  ImFont* small = font_or_current(ui_fonts().small);
  const float action_size = points(13.5f), key_size = points(12);
  draw->AddText(body, action_size, {min.x, mid - action_size / 2}, u32(colour::text), action.data(),
                action.data() + action.size());
  record_rect(action, {min.x, mid - action_size / 2},
              {min.x + text_width(body, action_size, action), mid + action_size / 2});
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= keys.size(); ++i) {
    if (i < keys.size() && keys[i] != ' ') continue;
    pieces.push_back(keys.substr(start, i - start));
    start = i + 1;
  }
  // Goes through the pieces backwards from the right edge, so rows end flush whatever the widths
  // of their caps. `pen` is the right edge of the next piece.
  float pen = max.x;
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    const std::string_view piece = *it;
    if (piece == "/") {
      const float w = text_width(small, key_size, "or");
      const ImVec2 at{pen - points(2) - w, mid - key_size / 2};
      draw->AddText(small, key_size, at, u32(colour::muted), "or");
      record_rect("or", at, {at.x + w, at.y + key_size});
      pen -= points(20);
      continue;
    }
    const float w = text_width(small, key_size, piece);
    // At least 22 points wide, so a single letter still gets a full cap.
    const float cap = std::max(w + points(12), points(22));
    const ImVec2 cap_min{pen - cap, mid - points(10)}, cap_max{pen, mid + points(10)};
    draw->AddRectFilled(cap_min, cap_max, u32(colour::hover), points(5));
    draw->AddRect(cap_min, cap_max, u32(colour::border), points(5), 0, 1);
    draw->AddText(small, key_size, {cap_min.x + (cap - w) / 2, mid - key_size / 2}, u32(colour::text), piece.data(),
                  piece.data() + piece.size());
    record_rect(piece, cap_min, cap_max);
    pen -= cap + points(4);
  }
}

std::vector<std::pair<std::string, std::filesystem::path>> app_log_files(const std::filesystem::path& log) {
  std::filesystem::path older = log;
  // Replaces the last extension and adds the dot itself: "app.log" becomes "app.old.log" in the
  // same folder. Neither file is checked for existence, so the caller must allow for a missing
  // one.
  older.replace_extension("old.log");
  return {{"app", log}, {"app (older)", older}};
}

}  // namespace quorvel::desktop
