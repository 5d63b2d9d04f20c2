/*
 * Paints the window's shared widgets, from buttons and labels to page headers, dialogs and machine
 * rows, on ImGui's draw lists. A typical widget places an invisible button or a dummy, reads back
 * its rectangle, paints into it and reports its label through note_item, which asks for missing
 * glyphs and records the item while recording is on. What must outlast a frame (copy times, the
 * width of header actions, the order of dialogs) is kept by ID in window memory or in statics
 * here. begin_dialogs_frame has to run before the frame's widgets, because it empties the recorded
 * items and turns over the list of dialogs.
 */
#include "desktop/ui/draw.hpp"

#include <fmt/format.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "desktop/ui/field_text.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/guide.hpp"
#include "desktop/ui/pick_row.hpp"
#include "desktop/ui/searchable_combo.hpp"
#include "desktop/ui/wide_glyphs.hpp"
#include "desktop/ui/ui_context.hpp"
#include "desktop/ui/window_memory.hpp"

namespace quorvel::desktop {

namespace {

// Not owned, and may be null: each use here checks it, and without a context repaint requests are
// dropped and copying goes to ImGui's clipboard.
UiContext* frame_ui = nullptr;
bool recording = false;
// Filled only while recording is on, and emptied at the start of each frame by begin_dialogs_frame
// as well as whenever recording is switched.
std::vector<DrawnItem> items_drawn;

// Every label drawn passes here: the glyphs of its text that the fonts
// still lack are asked for on the way.
void note_item(std::string_view label, bool clickable) {
  want_glyphs_of(label);
  // Takes the rectangle of ImGui's last item, so a widget has to report itself before it submits
  // another item.
  record_drawn_text(label, clickable);
}

// Mixes 12 % of white into each channel (30.6 is 0.12 of 255): 0 becomes 31, 100 becomes 119 and
// 255 stays. Alpha goes through the same formula, so a translucent colour also gets a little
// denser.
ImU32 lighter(Rgba c) {
  auto f = [](std::uint8_t v) {
    return static_cast<std::uint8_t>(std::clamp(std::round(v * 0.88 + 30.6), 0.0, 255.0));
  };
  return IM_COL32(f(c.r), f(c.g), f(c.b), f(c.a));
}

// The ground of a choice: tinted with the accent while it is the chosen
// one, the hover colour under the pointer.
void choice_ground(ImDrawList* draw, ImVec2 min, ImVec2 max, bool selected, bool hovered) {
  // Being chosen wins over being pointed at, so a chosen item does not change under the pointer.
  if (selected)
    draw->AddRectFilled(min, max, u32(colour::accent.at(0.14f)), points(7));
  else if (hovered)
    draw->AddRectFilled(min, max, u32(colour::hover), points(7));
}

// Asks about the last item, so it belongs before the next one is submitted.
void hand_when_hovered() {
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
}

// The window memory's entry of a widget's last copy: the input time.
ImGuiID copied_key(ImGuiID widget) { return ImHashStr("copied", 0, widget); }
// The window memory's entry of a page header's action row: its width.
ImGuiID header_actions_key(ImGuiID region) { return ImHashStr("page-header-actions", 0, region); }

// The dialogs' state across two frames: `drawn` collects this frame's IDs in drawing order,
// `topmost` is the last one of the frame before, and `escape_used` lets one press of Escape close
// one dialog at most.
struct DialogFrame {
  std::vector<ImGuiID> drawn;
  ImGuiID topmost = 0;
  bool escape_used = false;
};
DialogFrame& dialogs() {
  static DialogFrame frame;
  return frame;
}

// Wrapped text as ImGui lays it out, at the wrap position pushed last. A
// long text is drawn line by line and only where the window shows it: the
// toolkit would put four vertices in the draw list for every glyph of a
// wrapped text, seen or not, and a few thousand names (the machines that
// have not checked the rules yet) pass the 65,536 vertices a draw list holds.
void wrapped_text(std::string_view text) {
  constexpr std::size_t long_text = 2000;
  const char* s = text.data();
  const char* end = text.data() + text.size();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const float wrap_x = window->DC.TextWrapPos;
  // Short texts go to the toolkit, and so do those with a negative wrap position, which means no
  // wrapping in ImGui, and those in a window that skips its items.
  if (text.size() < long_text || wrap_x < 0.0f || window->SkipItems) {
    ImGui::TextUnformatted(s, end);
    return;
  }
  ImFont* font = ImGui::GetFont();
  const float size = ImGui::GetFontSize();
  const float wrap_width = ImGui::CalcWrapWidthForPos(window->DC.CursorPos, wrap_x);
  const float line_height = ImGui::GetTextLineHeight();
  // The base offset lines the text up with framed widgets on the same row, as ImGui does for its
  // own text.
  const ImVec2 pos{IM_FLOOR(window->DC.CursorPos.x),
                   IM_FLOOR(window->DC.CursorPos.y + window->DC.CurrLineTextBaseOffset)};
  const ImRect& clip = window->ClipRect;
  const ImU32 ink = ImGui::GetColorU32(ImGuiCol_Text);
  float y = pos.y, width = 0;
  while (s < end) {
    const char* eol = font->CalcWordWrapPositionA(size / font->FontSize, s, end, wrap_width);
    // If the break falls on the start itself, as when the width holds no glyph, the loop would
    // never move on.
    if (eol == s) ++eol;
    // The wrap position can lie beyond a line end, because ImGui carries on over it. The first
    // newline in the stretch ends the line instead.
    if (const void* newline = std::memchr(s, '\n', static_cast<std::size_t>(eol - s)))
      eol = static_cast<const char*>(newline);
    if (y + line_height >= clip.Min.y && y <= clip.Max.y)
      window->DrawList->AddText(font, size, {pos.x, y}, ink, s, eol);
    // Lines outside the clip rectangle are measured as well, so the item's size, and with it the
    // scroll range, does not depend on what is in view.
    width = std::max(width, font->CalcTextSizeA(size, FLT_MAX, 0.0f, s, eol).x);
    y += line_height;
    // As the toolkit wraps: the blanks after a break and one line end go.
    s = eol;
    while (s < end && (*s == ' ' || *s == '\t')) ++s;
    // One newline only, so blank lines survive: "a\n\nb" gives "a", an empty line and "b".
    if (s < end && *s == '\n') ++s;
  }
  // Rounds the width up to whole pixels: 12.3 becomes 13, while 12 stays 12.
  const ImRect bb(pos, {pos.x + IM_FLOOR(width + 0.99999f), y});
  ImGui::ItemSize(bb.GetSize(), 0.0f);
  // ID 0 makes this an item without interaction. It still becomes the last item, whose rectangle
  // the caller's note_item records.
  ImGui::ItemAdd(bb, 0);
}

// The lines of `text` wrapped at `width` in `font` at its own size, as the
// toolkit wraps: the blanks after a break and one line end go.
std::vector<std::string_view> verbatim_lines(std::string_view text, ImFont* font, float width) {
  // The views point into `text`, which must outlive them. An empty text gives no lines.
  std::vector<std::string_view> lines;
  const char* s = text.data();
  const char* end = text.data() + text.size();
  while (s < end) {
    // A scale of 1 measures the font at its own size, the size at which verbatim_text draws it.
    const char* eol = font->CalcWordWrapPositionA(1.0f, s, end, width);
    if (eol == s) ++eol;
    if (const void* newline = std::memchr(s, '\n', static_cast<std::size_t>(eol - s)))
      eol = static_cast<const char*>(newline);
    lines.emplace_back(s, static_cast<std::size_t>(eol - s));
    s = eol;
    while (s < end && (*s == ' ' || *s == '\t')) ++s;
    // Takes one newline and no more, so an empty line in the text stays a line of its own.
    if (s < end && *s == '\n') ++s;
  }
  return lines;
}

// The top of line `n` of a verbatim text whose first line is at `top`.
float verbatim_line_top(float top, std::size_t n, float line_height) {
  // Rounds the whole offset and not the height of each line, so errors do not add up: at 17.4
  // pixels a line the tops are 0, 17, 35 and 52.
  return IM_FLOOR(top + static_cast<float>(n) * line_height + 0.5f);
}

}  // namespace

// Moves the right edge of the current window for as long as the object lives. Both rectangles are
// changed, because ImGui takes widths from one or the other depending on the widget.
RightEdge::RightEdge(float right) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  work_ = window->WorkRect.Max.x;
  content_ = window->ContentRegionRect.Max.x;
  window->WorkRect.Max.x = window->ContentRegionRect.Max.x = right;
}

// Restores into whatever window is current now, so the object has to end in the window it was made
// in, and nested ones have to end in reverse order.
RightEdge::~RightEdge() {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  window->WorkRect.Max.x = work_;
  window->ContentRegionRect.Max.x = content_;
}

void verbatim_text(std::string_view text, ImFont* font) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  const ImVec2 pos{IM_FLOOR(window->DC.CursorPos.x), IM_FLOOR(window->DC.CursorPos.y)};
  // At least one pixel of width, so that wrapping has a width to work with when the column leaves
  // no room.
  const auto lines = verbatim_lines(text, font, std::max(ImGui::GetContentRegionAvail().x, 1.0f));
  const float line_height = font->FontSize;
  const ImRect& clip = window->ClipRect;
  const ImU32 ink = ImGui::GetColorU32(ImGuiCol_Text);
  float width = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const float y = verbatim_line_top(pos.y, i, line_height);
    const auto line = lines[i];
    if (y + line_height >= clip.Min.y && y <= clip.Max.y)
      window->DrawList->AddText(font, font->FontSize, {pos.x, y}, ink, line.data(), line.data() + line.size());
    width = std::max(width, font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, line.data(), line.data() + line.size()).x);
  }
  // The height comes from the same line breaking and rounding as in verbatim_text_height, so a
  // caller who measured first with the same width gets the height that is drawn here.
  const ImVec2 size{IM_FLOOR(width + 0.99999f), verbatim_line_top(0, lines.size(), line_height)};
  const ImRect bb(pos, {pos.x + size.x, pos.y + size.y});
  ImGui::ItemSize(size, 0.0f);
  ImGui::ItemAdd(bb, 0);
  note_item(text, false);
}

// Applies the same lower bound of one pixel as verbatim_text; the two have to change together.
float verbatim_text_height(std::string_view text, ImFont* font, float width) {
  return verbatim_line_top(0, verbatim_lines(text, font, std::max(width, 1.0f)).size(), font->FontSize);
}

void set_frame_context(UiContext* ui) { frame_ui = ui; }
UiContext* frame_context() { return frame_ui; }
// Switching either way empties the list, so items from before the switch do not mix with later
// ones.
void record_drawn_items(bool on) {
  recording = on;
  items_drawn.clear();
}
const std::vector<DrawnItem>& drawn_items() { return items_drawn; }
bool recording_drawn_items() { return recording; }
void record_item(std::string_view label, bool clickable) { note_item(label, clickable); }
// Records the last item without asking for glyphs; note_item does both.
void record_drawn_text(std::string_view label, bool clickable) {
  if (recording)
    items_drawn.push_back({std::string(label), ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), clickable});
}
// For parts painted by hand that are no ImGui item of their own. They are always recorded as not
// clickable, with the rectangle the caller gives.
void record_rect(std::string_view label, ImVec2 min, ImVec2 max) {
  want_glyphs_of(label);
  if (recording) items_drawn.push_back({std::string(label), min, max, false});
}
void plain_label(std::string_view text, float wrap_at) {
  // Follows ImGui's rule: 0 wraps at the edge of the content region, a positive value at that x in
  // the window, a negative one not at all. wrapped_text reads the position back, so the push has
  // to come first.
  ImGui::PushTextWrapPos(wrap_at);
  wrapped_text(text);
  ImGui::PopTextWrapPos();
  note_item(text, false);
}
void repaint_after(std::chrono::milliseconds delay) {
  if (frame_ui) frame_ui->request_repaint_after(delay);
}

// Looks at ImGui's current item flags, so an enclosing BeginDisabled counts too, not only the
// widget's own.
bool disabled_now() { return (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0; }

void focus_ring(ImDrawList* draw, ImVec2 min, ImVec2 max) {
  // Shown only while ImGui displays its keyboard highlight, so a click with the mouse leaves no
  // ring. It reads the last item and lies two points outside its rectangle.
  if (!ImGui::IsItemFocused() || GImGui->NavDisableHighlight) return;
  draw->AddRect({min.x - points(2), min.y - points(2)}, {max.x + points(2), max.y + points(2)}, u32(colour::accent),
                points(9), 0, points(2));
}

// ---- buttons ------------------------------------------------------------------------

ImVec2 icon_button_size(std::optional<Icon> icon, std::string_view text) {
  ImGui::PushFont(ui_fonts().semibold14);
  const ImVec2 ts = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  ImGui::PopFont();
  // Thirteen points on each side, and 22 more for an icon. At scale 1 a text of 40 gives a width
  // of 66, or 88 with an icon; icon_button starts the text at 13 or 35, which leaves 13 at the
  // right either way.
  return {ts.x + points(26) + (icon ? points(22) : 0), points(32)};
}

bool icon_button(std::optional<Icon> icon, std::string_view text, const ButtonColours& colours) {
  const ImVec2 size = icon_button_size(icon, text);
  ImGui::PushFont(ui_fonts().semibold14);
  const ImVec2 ts = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  // The text is the button's ID, so two buttons with the same text in one scope need an ID pushed
  // around them.
  ImGui::PushID(text.data(), text.data() + text.size());
  const bool clicked = ImGui::InvisibleButton("##button", size);
  ImGui::PopID();
  const bool disabled = disabled_now();
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  auto* draw = ImGui::GetWindowDrawList();
  Rgba fill = colours.fill, border = colours.border, ink = colours.text;
  // A disabled button drops the caller's colours, so accent and plain buttons look the same while
  // they cannot be used.
  if (disabled) fill = colour::card, border = colour::border, ink = {114, 121, 134, 191};
  const bool hovered = ImGui::IsItemHovered() && !disabled;
  draw->AddRectFilled(min, max, hovered ? lighter(fill) : u32(fill), points(7));
  draw->AddRect(min, max, hovered ? lighter(border) : u32(border), points(7), 0, 1);
  focus_ring(draw, min, max);
  if (icon) {
    const float cx = min.x + points(20), cy = (min.y + max.y) / 2;
    paint_icon(draw, {cx - points(8), cy - points(8)}, {cx + points(8), cy + points(8)}, *icon, u32(ink));
  }
  draw->AddText({min.x + (icon ? points(35) : points(13)), (min.y + max.y - ts.y) / 2}, u32(ink), text.data(),
                text.data() + text.size());
  ImGui::PopFont();
  hand_when_hovered();
  note_item(text, !disabled);
  return clicked && !disabled;
}

bool accent_button(std::optional<Icon> icon, std::string_view text) { return icon_button(icon, text, accent_colours); }
bool plain_button(std::optional<Icon> icon, std::string_view text) { return icon_button(icon, text, plain_colours); }

ImVec2 text_button_size(std::string_view text) {
  ImGui::PushFont(ui_fonts().text13);
  const ImVec2 ts = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  ImGui::PopFont();
  // Six points at each side and four above and below, which is where text_button places its text;
  // the two have to agree.
  return {ts.x + points(12), ts.y + points(8)};
}

bool text_button(std::string_view text) {
  const ImVec2 size = text_button_size(text);
  ImGui::PushFont(ui_fonts().text13);
  ImGui::PushID(text.data(), text.data() + text.size());
  const bool clicked = ImGui::InvisibleButton("##text", size);
  ImGui::PopID();
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  auto* draw = ImGui::GetWindowDrawList();
  if (ImGui::IsItemHovered() || ImGui::IsItemFocused()) draw->AddRectFilled(min, max, u32(colour::hover), points(7));
  focus_ring(draw, min, max);
  Rgba ink = colour::accent;
  if (disabled_now()) ink = ink.at(0.5f);
  draw->AddText({min.x + points(6), min.y + points(4)}, u32(ink), text.data(), text.data() + text.size());
  ImGui::PopFont();
  hand_when_hovered();
  note_item(text, !disabled_now());
  return clicked && !disabled_now();
}

namespace {

// The toolkit's eased change of a truth value: 0 when off, 1 when on, and
// in between for a tenth of a second after it changed, frames asked for
// until it arrives. A value seen for the first time is where it is.
float eased_truth(ImGuiID id, bool on) {
  constexpr float seconds = 0.1f;
  ImGuiStorage* memory = ImGui::GetStateStorage();
  // Hashed with the widget's ID as seed, so the entry does not collide with other state kept under
  // the plain ID.
  const ImGuiID key = ImHashStr("eased", 0, id);
  const float target = on ? 1.f : 0.f;
  // The stored progress runs from 0 to 1, so -1 can stand for a value never seen. Such a value
  // jumps straight to its target instead of moving when the page opens.
  float* linear = memory->GetFloatRef(key, -1.f);
  if (*linear < 0.f) *linear = target;
  // The step follows the time since the last frame: at 16 ms it is 0.16, so a full change takes
  // seven frames.
  const float step = ImGui::GetIO().DeltaTime / seconds;
  *linear = *linear < target ? std::min(target, *linear + step) : std::max(target, *linear - step);
  // Asked for only while the value is under way, so a switch at rest causes no frames.
  if (*linear != target) repaint_after(std::chrono::milliseconds(16));
  // Eases the linear progress at both ends: 0.25 gives about 0.16, 0.5 gives 0.5 and 0.75 gives
  // about 0.84.
  return *linear * *linear * (3.f - 2.f * *linear);
}

// Blends each channel linearly, 100 towards 200 at 0.25 giving 125. The result is opaque whatever
// the alphas were; switch_row applies its fading afterwards with at().
Rgba mix(Rgba from, Rgba to, float t) {
  auto m = [t](std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>(std::lround(a * (1 - t) + b * t)); };
  return {m(from.r, to.r), m(from.g, to.g), m(from.b, to.b), 255};
}

}  // namespace

// Returns true on a click and leaves the value alone: the caller flips `on`, and the knob starts
// moving in the next frame that passes the new value.
bool switch_row(std::string_view title, std::string_view description, bool on, bool disabled) {
  ImGui::BeginDisabled(disabled);
  // Asked after BeginDisabled, so it is also false when the surrounding area is disabled while
  // `disabled` itself is not.
  const bool enabled = !disabled_now();
  const float k = enabled ? 1.f : 0.5f;
  // The row is as wide as the column: in a card that wraps its texts short
  // of the window's edge, as wide as those.
  float w = ImGui::GetContentRegionAvail().x;
  if (const float wrap_x = ImGui::GetCurrentWindow()->DC.TextWrapPos; wrap_x > 0.0f)
    w = std::min(w, ImGui::CalcWrapWidthForPos(ImGui::GetCursorScreenPos(), wrap_x));
  // Keeps 64 points free for the switch, whose track covers the stretch from 39 to 1 point before
  // the right edge. The texts never get less than 80 points, even in a very narrow column.
  const float wrap = std::max(w - points(64), points(80));
  ImFont* body = ui_fonts().body ? ui_fonts().body : ImGui::GetFont();
  const float title_size = points(14), text_size = points(12.5f);
  // Both texts are measured before the button is placed, because the row's height depends on how
  // they wrap. The drawing below has to use the same font, sizes and wrap width.
  const ImVec2 ts = body->CalcTextSizeA(title_size, FLT_MAX, wrap, title.data(), title.data() + title.size());
  const ImVec2 ds =
      body->CalcTextSizeA(text_size, FLT_MAX, wrap, description.data(), description.data() + description.size());
  const float height = points(7) + ts.y + points(3) + ds.y + points(7);
  ImGui::PushID(title.data(), title.data() + title.size());
  const bool clicked = ImGui::InvisibleButton("##switch", {std::max(w, 1.f), height});
  ImGui::PopID();
  const ImGuiID id = ImGui::GetItemID();
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  auto* draw = ImGui::GetWindowDrawList();
  const bool focused = ImGui::IsItemFocused() && !GImGui->NavDisableHighlight;
  if (enabled && (ImGui::IsItemHovered() || focused))
    draw->AddRectFilled({min.x - points(8), min.y}, {max.x + points(8), max.y}, IM_COL32(20, 23, 30, 153), points(7));
  // Repeats the spacing that went into the height: seven points above the title, three between the
  // texts.
  const ImVec2 title_at{min.x, min.y + points(7)}, text_at{min.x, title_at.y + ts.y + points(3)};
  draw->AddText(body, title_size, title_at, u32(colour::text.at(k)), title.data(), title.data() + title.size(), wrap);
  draw->AddText(body, text_size, text_at, u32(colour::muted.at(k)), description.data(),
                description.data() + description.size(), wrap);
  const float t = eased_truth(id, on);
  const ImVec2 centre{max.x - points(20), (min.y + max.y) / 2};
  const ImVec2 track_min{centre.x - points(19), centre.y - points(11)},
      track_max{centre.x + points(19), centre.y + points(11)};
  const Rgba track = mix(colour::border, colour::accent, t).at(k);
  draw->AddRectFilled(track_min, track_max, u32(track), points(11));
  if (focused) draw->AddRect(track_min, track_max, u32(colour::accent), points(11), 0, points(1.5f));
  // The knob's centre goes from 11 points inside the left end of the track to 11 inside the right
  // end, 16 points in all on a track of 38.
  const float knob_x = (track_min.x + points(11)) * (1 - t) + (track_max.x - points(11)) * t;
  const Rgba knob = mix(colour::muted, colour::on_accent, t).at(k);
  draw->AddCircleFilled({knob_x, centre.y}, points(7.5f), u32(knob));
  hand_when_hovered();
  note_item(title, enabled);
  // The parts are recorded apart from the row, so that the title, the description and the state of
  // the switch can each be found with a rectangle of their own.
  record_rect(fmt::format("{} (title)", title), title_at, {title_at.x + ts.x, title_at.y + ts.y});
  if (!description.empty()) record_rect(description, text_at, {text_at.x + ds.x, text_at.y + ds.y});
  record_rect(fmt::format("{} switch {}", title, on ? "on" : "off"), track_min, track_max);
  ImGui::EndDisabled();
  return clicked && enabled;
}

bool choice_combo(const char* id, std::string_view hint, std::span<const std::string> labels, std::size_t& current,
                  const ComboLook& look) {
  std::vector<ComboEntry<std::size_t>> entries;
  entries.reserve(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) entries.push_back({i, labels[i]});
  // An index past the end means that nothing is chosen, and the combo shows its hint.
  const std::string* shown = current < labels.size() ? &labels[current] : nullptr;
  ImGuiID search_id = 0;
  if (!combo_parts::begin(id, hint, shown, {look.width, look.caption, look.roomy}, search_id)) return false;
  std::size_t chosen = current;
  bool changed = false;
  searchable_combo_list<std::size_t>(search_id, entries, chosen, changed);
  // Belongs to a begin that returned true. The early return above must stay without it, since
  // ImGui asserts on an unmatched EndCombo.
  ImGui::EndCombo();
  if (!changed) return false;
  // Written only after a change, so `current` keeps even an index past the end until something is
  // chosen.
  current = chosen;
  return true;
}

bool choice_combo(const char* id, std::span<const ComboChoice> choices, std::uint64_t& value, const ComboLook& look) {
  std::vector<std::string> labels;
  // Starts one past the last choice, so a value that is none of the choices shows the hint.
  std::size_t current = choices.size();
  for (const auto& c : choices) {
    // The label is not in the list yet, so its size is this choice's index. Of several choices
    // with the same value the last one is shown.
    if (c.value == value) current = labels.size();
    labels.emplace_back(c.label);
  }
  if (!choice_combo(id, look.hint, labels, current, look)) return false;
  value = choices[current].value;
  return true;
}

bool icon_only_button(Icon icon, std::string_view tooltip) {
  // Both the icon and the tooltip go into the ID, so the same icon can stand twice in a scope as
  // long as the tooltips differ.
  ImGui::PushID(static_cast<int>(icon));
  ImGui::PushID(tooltip.data(), tooltip.data() + tooltip.size());
  const bool clicked = ImGui::InvisibleButton("##icon", {points(28), points(28)});
  ImGui::PopID();
  ImGui::PopID();
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  auto* draw = ImGui::GetWindowDrawList();
  const bool hot = ImGui::IsItemHovered() || ImGui::IsItemFocused();
  if (hot && !disabled_now()) draw->AddRectFilled(min, max, u32(colour::hover), points(7));
  focus_ring(draw, min, max);
  const Rgba ink = disabled_now() ? colour::muted.at(0.4f) : hot ? colour::text : colour::muted;
  paint_icon(draw, {min.x + points(6), min.y + points(6)}, {max.x - points(6), max.y - points(6)}, icon, u32(ink));
  // Shown for a disabled button too, since an icon alone does not say what it is for.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled) && !tooltip.empty()) solid_tooltip(tooltip);
  note_item(tooltip, !disabled_now());
  return clicked && !disabled_now();
}

bool nav_item(Icon icon, std::string_view label, std::optional<std::string_view> count, bool selected, bool compact) {
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::PushID(label.data(), label.data() + label.size());
  // The label serves as the ID and the row fills the column. Everything painted below is placed
  // from the row's middle, so it fits both heights.
  const bool clicked = ImGui::InvisibleButton("##nav", {width, points(compact ? 31 : 36)});
  ImGui::PopID();
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  auto* draw = ImGui::GetWindowDrawList();
  choice_ground(draw, min, max, selected, ImGui::IsItemHovered());
  focus_ring(draw, min, max);
  const float cy = (min.y + max.y) / 2;
  const float ink = disabled_now() ? 0.5f : 1.f;
  paint_icon(draw, {min.x + points(20) - points(9.5f), cy - points(9.5f)},
             {min.x + points(20) + points(9.5f), cy + points(9.5f)}, icon,
             u32((selected ? colour::accent : colour::muted).at(ink)));
  ImGui::PushFont(ui_fonts().body);
  const ImVec2 ts = ImGui::CalcTextSize(label.data(), label.data() + label.size());
  draw->AddText({min.x + points(40), cy - ts.y / 2}, u32((selected ? colour::accent : colour::text).at(ink)),
                label.data(), label.data() + label.size());
  ImGui::PopFont();
  if (count) {
    ImGui::PushFont(ui_fonts().small);
    const ImVec2 cs = ImGui::CalcTextSize(count->data(), count->data() + count->size());
    draw->AddText({max.x - points(12) - cs.x, cy - cs.y / 2}, u32(colour::muted), count->data(),
                  count->data() + count->size());
    ImGui::PopFont();
    // The count has no item of its own, so it is recorded with the rectangle of the whole row.
    note_item(*count, false);
  }
  hand_when_hovered();
  note_item(label, !disabled_now());
  return clicked && !disabled_now();
}

// ---- small pieces -------------------------------------------------------------------

ImVec2 badge_size(std::string_view text) {
  ImGui::PushFont(ui_fonts().semibold12);
  const ImVec2 ts = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  ImGui::PopFont();
  // Room for the text's offset in badge(), eight points from the left and three from the top, and
  // as much again on the other sides.
  return {ts.x + points(16), ts.y + points(6)};
}

void badge(std::string_view text, Rgba c) {
  const ImVec2 size = badge_size(text);
  ImGui::PushFont(ui_fonts().semibold12);
  ImGui::Dummy(size);
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  auto* draw = ImGui::GetWindowDrawList();
  // Half the height as corner radius makes the ends round.
  draw->AddRectFilled(min, max, u32(c.at(0.14f)), std::round(size.y / 2));
  draw->AddText({min.x + points(8), min.y + points(3)}, u32(c), text.data(), text.data() + text.size());
  ImGui::PopFont();
  note_item(text, false);
}

void coloured_label(std::string_view text, Rgba c) {
  // wrapped_text takes its ink from ImGui's text colour, also for the long texts it draws line by
  // line, so the colour is pushed and not passed.
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(c));
  ImGui::PushTextWrapPos(0.0f);
  wrapped_text(text);
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  note_item(text, false);
}

void muted_label(std::string_view text) { coloured_label(text, colour::muted); }

void heading_label(std::string_view text) {
  ImGui::PushFont(ui_fonts().heading);
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopFont();
  note_item(text, false);
}

// Takes points and not pixels. ImGui adds the style's item spacing around it, so the gap seen is
// larger than `height`.
void vspace(float height) { ImGui::Dummy({0, points(height)}); }

bool choice_chip(std::string_view label, bool selected) {
  const ImVec2 ts = ImGui::CalcTextSize(label.data(), label.data() + label.size());
  ImGui::PushID(label.data(), label.data() + label.size());
  // Ten points at each side and five above and below, matching where the label is drawn.
  const bool clicked = ImGui::InvisibleButton("##chip", {ts.x + points(20), ts.y + points(10)});
  ImGui::PopID();
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  auto* draw = ImGui::GetWindowDrawList();
  choice_ground(draw, min, max, selected, ImGui::IsItemHovered());
  focus_ring(draw, min, max);
  draw->AddText({min.x + points(10), min.y + points(5)}, u32(selected ? colour::accent : colour::text), label.data(),
                label.data() + label.size());
  hand_when_hovered();
  note_item(label, !disabled_now());
  return clicked && !disabled_now();
}

void refused_hover(std::optional<std::string_view> reason) {
  // Must follow the control directly, as it asks about the last item. Without the flag ImGui does
  // not count a disabled item as hovered, and the reason would never show on the very control it
  // explains.
  if (!reason || !ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
  solid_tooltip(*reason);
}

void solid_tooltip(const std::function<void()>& body) {
  // Inside BeginDisabled ImGui lowers the style's alpha, which would make the tooltip of a
  // disabled control see-through.
  ImGui::PushStyleVar(ImGuiStyleVar_Alpha, 1.0f);
  ImGui::BeginTooltip();
  body();
  ImGui::EndTooltip();
  ImGui::PopStyleVar();
}

void solid_tooltip(std::string_view text) {
  solid_tooltip([&] { ImGui::TextUnformatted(text.data(), text.data() + text.size()); });
}

void wrapped_hover(std::string_view text) {
  if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
  solid_tooltip([&] {
    // Wraps at 26 times the font size, so the width follows the font: 364 pixels at a size of 14.
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 26);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    record_item(text, false);
    ImGui::PopTextWrapPos();
  });
}

// Runs a control that is disabled while there is a reason, and shows that reason on hover.
// `control` should submit its main item last, because the hover check looks at the last item.
bool guarded(const std::optional<std::string_view>& reason, const std::function<bool()>& control) {
  ImGui::BeginDisabled(reason.has_value());
  const bool clicked = control();
  ImGui::EndDisabled();
  refused_hover(reason);
  return clicked && !reason;
}

void paint_status_dot(ImDrawList* draw, ImVec2 c, Rgba colour_) {
  // The colour also picks the shape: a filled dot with a halo for success and accent, an open ring
  // for muted, and a ring around a dot for the rest. States therefore differ in form as well as in
  // colour.
  if (colour_ == colour::success || colour_ == colour::accent) {
    draw->AddCircleFilled(c, points(5.5f), u32(colour_.at(0.14f)));
    draw->AddCircleFilled(c, points(3.5f), u32(colour_));
  } else if (colour_ == colour::muted) {
    draw->AddCircle(c, points(4), u32(colour_), 0, points(1.5f));
  } else {
    draw->AddCircle(c, points(5), u32(colour_), 0, points(1.2f));
    draw->AddCircleFilled(c, points(2.5f), u32(colour_));
  }
}

void status_dot(Rgba c) {
  ImGui::Dummy({points(12), points(12)});
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  paint_status_dot(ImGui::GetWindowDrawList(), {(min.x + max.x) / 2, (min.y + max.y) / 2}, c);
}

void spinner(float size) {
  const float s = points(size);
  ImGui::Dummy({s, s});
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 c{min.x + s / 2, min.y + s / 2};
  const float t = static_cast<float>(ImGui::GetTime());
  // Six radians a second is nearly one turn a second. The arc covers 4.2 of the circle's 6.28
  // radians, so a gap of about a third shows the motion.
  const float start = t * 6.0f;
  auto* draw = ImGui::GetWindowDrawList();
  draw->PathArcTo(c, s / 2 - points(1.5f), start, start + 4.2f, 24);
  draw->PathStroke(u32(colour::accent), ImDrawFlags_None, points(2));
  // A spinner moves only while frames are drawn.
  repaint_after(std::chrono::milliseconds(33));
}

void progress_bar(std::optional<float> fraction, std::string_view label, float width) {
  const float height = points(6);
  ImGui::Dummy({std::max(width, 1.f), height});
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  auto* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(min, max, u32(colour::hover), points(3));
  float from = min.x, to = min.x;
  if (fraction) {
    // Clamped, so a fraction outside 0 to 1 cannot paint past the bar: 0.25 of a width of 200
    // fills 50.
    to = min.x + width * std::clamp(*fraction, 0.f, 1.f);
  } else {
    // Nothing measured: a segment of 30 % sweeps from left to right, and
    // the bar asks for the next frame while it is shown.
    const float length = 0.3f * width;
    const double sweep = 0.7 * ImGui::GetTime();
    // The fractional part starts a new pass whenever the sweep reaches a whole number, about every
    // 1.4 seconds.
    const auto p = static_cast<float>(sweep - std::floor(sweep));
    // The segment enters from beyond the left end and leaves at the right, cut to the bar. With a
    // width of 200 and a length of 60 it covers 70 to 130 when p is 0.5, and nothing when p is 0.
    from = std::max(min.x, min.x - length + p * (width + length));
    to = std::min(max.x, min.x + p * (width + length));
    repaint_after(std::chrono::milliseconds(0));
  }
  // With nothing to fill there is neither a rectangle nor a "(done)" record.
  if (to > from) {
    draw->AddRectFilled({from, min.y}, {to, max.y}, u32(colour::accent), points(3));
    record_rect(fmt::format("{} (done)", label), {from, min.y}, {to, max.y});
  }
  // The percentage is rounded, so 0.256 reads as 26%. Without a fraction the label stands alone.
  note_item(fraction ? fmt::format("{}: {}%", label, std::lround(std::clamp(*fraction, 0.f, 1.f) * 100)) : std::string(label),
            false);
}

void error_notice(std::optional<std::string_view> problem) {
  // Takes no room at all while there is no problem, not even the gap above the box.
  if (!problem) return;
  vspace(4);
  notice_box(colour::error, *problem);
}

// The frame height is in pixels and spinner() scales its argument, so it is turned back into
// points first.
void page_spinner() { spinner(ImGui::GetFrameHeight() / points(1)); }

void notice_box(Rgba c, std::string_view text) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // Full width is the column's: a group (a card) ends where its text wraps,
  // short of the window's edge.
  float width = ImGui::GetContentRegionAvail().x;
  if (const float wrap_x = ImGui::GetCurrentWindow()->DC.TextWrapPos; wrap_x > 0.0f)
    width = std::min(width, ImGui::CalcWrapWidthForPos(start, wrap_x));
  auto* draw = ImGui::GetWindowDrawList();
  ImDrawListSplitter splitter;
  // The ground's height is known only once the text has wrapped. The text goes to the upper
  // channel first, the ground to the lower one afterwards, and the merge puts the ground beneath.
  splitter.Split(draw, 2);
  splitter.SetCurrentChannel(draw, 1);
  ImGui::SetCursorScreenPos({start.x + points(12), start.y + points(8)});
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(c));
  // The cursor is already 12 points in, so taking 24 off the width leaves 12 points free at the
  // right as well.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - points(24));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  const float bottom = ImGui::GetItemRectMax().y + points(8);
  splitter.SetCurrentChannel(draw, 0);
  draw->AddRectFilled(start, {start.x + width, bottom}, u32(c.at(0.14f)), points(7));
  splitter.Merge(draw);
  // Goes back to the start and claims the whole box as one item, so the layout goes on below it
  // and note_item records the box instead of the text.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy({width, bottom - start.y});
  // Recorded as the band a person sees, its text inside.
  note_item(text, false);
}

FieldResult text_field(const char* id, std::string& text, std::string_view hint, bool focus) {
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {points(10), points(7)});
  // A width the caller set (for this field or the area) holds; otherwise the
  // field runs to the edge, not the toolkit's two-thirds.
  const bool caller_width = (GImGui->NextItemData.Flags & ImGuiNextItemDataFlags_HasWidth) != 0 ||
                            ImGui::GetCurrentWindow()->DC.ItemWidthStack.Size > 0;
  // In ImGui a tiny negative width means up to the right edge.
  ImGui::SetNextItemWidth(caller_width ? ImGui::CalcItemWidth() : -FLT_MIN);
  // Applies to the next widget submitted, so it stands directly before the input.
  if (focus) ImGui::SetKeyboardFocusHere();
  const std::string hint_text(hint);
  FieldResult result;
  const auto field = input_text(id, text, {.hint = hint_text.c_str(), .flags = ImGuiInputTextFlags_EnterReturnsTrue});
  result.submitted = field.returned;
  result.changed = field.edited;
  // When the input reports that a text was not kept, hovering the field tells why.
  if (!field.kept) refused_hover(text_not_kept_reason);
  // What a person types can hold characters the fonts lack so far; they are asked for here, the
  // hint's by note_item.
  want_glyphs_of(text);
  note_item(hint, true);
  ImGui::PopStyleVar();
  return result;
}

FieldResult labelled_text_field(std::string_view label, const char* id, std::string& text, std::string_view hint,
                                bool focus) {
  // Pulls the label close to its field. Popped after the field, so the spacing around the pair
  // stays the caller's.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {points(8), points(4)});
  muted_label(label);
  auto result = text_field(id, text, hint, focus);
  ImGui::PopStyleVar();
  return result;
}

void copy_to_clipboard(ImGuiID id, const std::string& text) {
  if (frame_ui)
    frame_ui->copy_text(text);
  else
    ImGui::SetClipboardText(text.c_str());
  // Notes the time under the widget's ID, which is what copied_recently looks up; pass the same ID
  // to both.
  set_ui_memory_value<double>(copied_key(id), ImGui::GetTime());
}

// The false turns off key repeat, so a key held down counts once.
bool key_pressed(int imgui_key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(imgui_key), false); }

bool copied_recently(ImGuiID id) {
  const auto at = ui_memory_value<double>(copied_key(id));
  if (!at) return false;
  const double elapsed = ImGui::GetTime() - *at;
  if (elapsed >= 1.8) return false;
  // Asks for a frame just after the time is up, so the badge goes away even when nothing else
  // happens. Half a second after the copy that is 1301 ms; the extra millisecond makes up for the
  // fraction cut off.
  repaint_after(std::chrono::milliseconds(static_cast<long>((1.8 - elapsed) * 1000) + 1));
  return true;
}

bool code_box(const std::string& command, std::string_view what) {
  // The draw list is filled at fixed places and the cursor is moved by hand, so the box stays 36
  // points high whatever the command.
  auto* draw = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = std::max(ImGui::GetContentRegionAvail().x, points(80));
  const ImVec2 end{start.x + width, start.y + points(36)};
  draw->AddRectFilled(start, end, u32(colour::dark), points(7));
  draw->AddRect(start, end, u32(colour::border), points(7), 0, 1);
  ImGui::PushID(command.c_str());
  ImGui::SetCursorScreenPos({start.x + points(10), start.y + points(4)});
  ImGui::PushFont(ui_fonts().mono);
  // What is left for the text after ten points of padding at each side and 40 for the copy button:
  // 240 of a width of 300 at scale 1.
  const float room = std::max(0.f, width - points(20) - points(40));
  std::string shown = command;
  // Shortened until it fits together with the ellipsis. Only the shown text is cut; the tooltip,
  // the record and the button below use the whole command.
  if (ImGui::CalcTextSize(shown.c_str()).x > room) {
    while (!shown.empty() && ImGui::CalcTextSize((shown + "\u2026").c_str()).x > room) shown.pop_back();
    shown += "\u2026";
  }
  const ImVec2 ts = ImGui::CalcTextSize(shown.c_str());
  ImGui::Dummy({room, points(28)});
  draw->AddText({start.x + points(10), start.y + points(4) + (points(28) - ts.y) / 2}, u32(colour::text),
                shown.c_str());
  ImGui::PopFont();
  if (shown != command && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", command.c_str());
  note_item(command, false);
  // A button of 28 points, four from the top of a box of 36, sits in its middle.
  ImGui::SetCursorScreenPos({end.x - points(10) - points(28), start.y + points(4)});
  const bool copied = copy_button("##copy", command, what);
  ImGui::PopID();
  ImGui::SetCursorScreenPos({start.x, end.y});
  // Moving the cursor alone does not tell ImGui how far the content reaches; an empty item at the
  // lower edge does.
  ImGui::Dummy({width, 0});
  return copied;
}

bool choice_card(Icon icon, std::string_view title, std::string_view text, bool selected, float width) {
  // A dialog's first frame, before it has its size, leaves no room.
  if (width <= 0) width = std::max(ImGui::GetContentRegionAvail().x, points(60));
  ImGui::PushID(title.data(), title.data() + title.size());
  const bool clicked = ImGui::InvisibleButton("##choice", {width, points(50)});
  ImGui::PopID();
  // Reported right after the button, while that is still the last item.
  note_item(title, true);
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  auto* draw = ImGui::GetWindowDrawList();
  const bool hovered = ImGui::IsItemHovered();
  const bool focused = ImGui::IsItemFocused() && !GImGui->NavDisableHighlight;
  const Rgba fill = selected ? Rgba{13, 31, 27, 36} : colour::hover;
  const Rgba border = selected || focused ? colour::accent : hovered ? Rgba{56, 134, 115, 153} : colour::border;
  draw->AddRectFilled(min, max, u32(fill), points(7));
  // Keyboard focus shows as a thicker border of the card itself, where most widgets here use
  // focus_ring.
  draw->AddRect(min, max, u32(border), points(7), 0, focused ? points(2) : points(1));
  const float cy = (min.y + max.y) / 2;
  const float ix = min.x + points(22);
  paint_icon(draw, {ix - points(9), cy - points(9)}, {ix + points(9), cy + points(9)}, icon,
             u32(selected ? colour::accent : colour::muted));
  // Each text keeps to one row, cut with an ellipsis.
  ImFont* bold = ui_fonts().semibold14 ? ui_fonts().semibold14 : ImGui::GetFont();
  ImFont* small = ui_fonts().small ? ui_fonts().small : ImGui::GetFont();
  // The title starts 42 points in and ends 28 before the right edge, clear of the check mark,
  // which covers the stretch from 22 to 8. The text below runs under the mark and may go up to 8
  // points from the edge.
  const ImRect title_rect =
      paint_text_truncated(draw, title, bold, colour::text, min.x + points(42), cy - points(9), width - points(70));
  paint_text_truncated(draw, text, small, colour::muted, min.x + points(42), cy + points(10), width - points(50));
  if (selected) {
    const ImVec2 c{max.x - points(15), min.y + points(15)};
    paint_icon(draw, {c.x - points(7), c.y - points(7)}, {c.x + points(7), c.y + points(7)}, Icon::check,
               u32(colour::accent));
    record_rect(fmt::format("{} (selected)", title), {c.x - points(7), c.y - points(7)},
                {c.x + points(7), c.y + points(7)});
  }
  hand_when_hovered();
  // The rectangle the title really covers after cutting, recorded next to that of the whole card.
  record_rect(fmt::format("{} (painted)", title), title_rect.Min, title_rect.Max);
  return clicked;
}

bool copy_button(const char* id, const std::string& text, std::string_view what) {
  const bool clicked = ImGui::InvisibleButton(id, {points(28), points(28)});
  // Kept at once: both the time of the copy and the question whether it is recent go by this ID.
  const ImGuiID widget = ImGui::GetItemID();
  // Copies before asking what is recent, so the check mark appears in the frame of the click.
  if (clicked) copy_to_clipboard(widget, text);
  const bool recent = copied_recently(widget);
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  auto* draw = ImGui::GetWindowDrawList();
  const bool hot = ImGui::IsItemHovered() || ImGui::IsItemFocused();
  if (hot) draw->AddRectFilled(min, max, u32(colour::hover), points(7));
  focus_ring(draw, min, max);
  if (recent) {
    paint_icon(draw, {min.x + points(6), min.y + points(6)}, {max.x - points(6), max.y - points(6)}, Icon::check,
               u32(colour::success));
    ImGui::PushFont(ui_fonts().semibold12);
    const ImVec2 ts = ImGui::CalcTextSize("Copied");
    const float w = ts.x + points(14), h = ts.y + points(6);
    // The pill ends four points left of the button and is only painted, so it lies over whatever
    // is there and moves nothing.
    const ImVec2 pmax{min.x - points(4), (min.y + max.y) / 2 + h / 2}, pmin{pmax.x - w, pmax.y - h};
    draw->AddRectFilled(pmin, pmax, u32(colour::hover), std::round(h / 2));
    draw->AddRect(pmin, pmax, u32(colour::success), std::round(h / 2));
    draw->AddText({pmin.x + points(7), pmin.y + points(3)}, u32(colour::success), "Copied");
    ImGui::PopFont();
  } else {
    const Rgba ink = disabled_now() ? colour::muted.at(0.4f) : ImGui::IsItemHovered() ? colour::text : colour::muted;
    paint_icon(draw, {min.x + points(6), min.y + points(6)}, {max.x - points(6), max.y - points(6)}, Icon::copy,
               u32(ink));
  }
  // The tooltip and the spoken label say the same.
  const std::string label = recent ? "Copied" : what.empty() ? "Copy" : "Copy " + std::string(what);
  if (ImGui::IsItemHovered()) {
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(label.c_str());
    ImGui::EndTooltip();
  }
  note_item(label, true);
  hand_when_hovered();
  return clicked;
}

// ---- frame pieces -------------------------------------------------------------------

namespace {

void title_block(std::string_view title, std::string_view subtitle, float width) {
  // The group turns title, help button and subtitle into one item, which page_header can put the
  // actions beside.
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {points(8), points(3)});
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  ImGui::PushFont(ui_fonts().title);
  ImGui::TextUnformatted(title.data(), title.data() + title.size());
  note_item(title, false);
  ImGui::PopFont();
  // A title the guide explains has its help button beside it.
  if (guide_topic_from_name(title)) {
    ImGui::SameLine(0, points(6));
    guide_help_button(title);
  }
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(colour::muted));
  ImGui::TextUnformatted(subtitle.data(), subtitle.data() + subtitle.size());
  note_item(subtitle, false);
  ImGui::PopStyleColor();
  ImGui::PopTextWrapPos();
  ImGui::PopStyleVar();
  // Widens the group to `width` even when both texts are short.
  ImGui::Dummy({width, 0});
  ImGui::EndGroup();
}

}  // namespace

// Empty until a header in this region has been drawn, then the width of its actions, with 0 for a
// header that has none.
std::optional<float> page_header_actions_width(ImGuiID region) {
  return ui_memory_value<float>(header_actions_key(region));
}

void page_header(std::string_view title, std::string_view subtitle, const std::function<void()>& actions) {
  // The innermost ID on the stack names the region, so headers drawn under the same ID share one
  // remembered width.
  const ImGuiID region = ImGui::GetCurrentWindow()->IDStack.back();
  const auto found = page_header_actions_width(region);
  const float remembered = found.value_or(0.f);
  const float available = ImGui::GetContentRegionAvail().x;
  float measured = 0;
  // The title keeps at least 360 points beside the actions; otherwise the actions go below it.
  // With 700 available, actions of 300 leave 376 and stay beside, while actions of 320 leave 356
  // and move down.
  if (remembered != 0 && available - remembered - points(24) < points(360)) {
    title_block(title, subtitle, available);
    vspace(6);
    if (actions) {
      ImGui::BeginGroup();
      actions();
      ImGui::EndGroup();
      measured = ImGui::GetItemRectSize().x;
    }
  } else {
    // A header known to have no actions gives its title the full width. Otherwise the title gets
    // what the actions and a gap of 24 leave: 676 of 1000 with actions of 300.
    const float title_width = (found && remembered == 0)
                                  ? available
                                  : std::max(available - remembered - points(24), std::min(available, points(360)));
    const float row_x = ImGui::GetCursorPosX();
    title_block(title, subtitle, title_width);
    if (actions) {
      // Puts the actions against the right edge by their remembered width. In the first frame that
      // width is 0, so they start at the edge itself until the measured width is used.
      ImGui::SameLine(row_x + std::max(available - remembered, title_width + points(24)), 0);
      ImGui::BeginGroup();
      actions();
      ImGui::EndGroup();
      measured = ImGui::GetItemRectSize().x;
    }
  }
  // Actions that drew nothing count as no actions, so the title can take the whole row.
  if (measured < 1) measured = 0;
  // An empty optional differs from every number, so the first frame stores its result even when it
  // is 0. Later frames store and repaint only on a change, which lets the header come to rest.
  if (found != measured) {
    set_ui_memory_value<float>(header_actions_key(region), measured);
    if (frame_ui) frame_ui->request_repaint();
  }
  vspace(14);
}

bool network_tabs(std::span<const std::string_view> tabs, std::size_t& current) {
  ImFont* font = ui_fonts().body;
  const float size = points(14.5f);
  // The labels sit in a band as tall as a button, so that the page below
  // starts where it always did.
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float band = ImGui::GetFrameHeight();
  bool changed = false;
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    const auto text = tabs[i];
    const ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
    if (i > 0) ImGui::SameLine(0, points(22));
    // SameLine has set the x; the y is worked out from the band's top for each tab, so every label
    // is centred in the band by its own height.
    ImGui::SetCursorScreenPos({ImGui::GetCursorScreenPos().x, top.y + std::max(0.f, (band - ts.y) / 2)});
    // The position is the ID, so tabs may carry equal labels.
    ImGui::PushID(static_cast<int>(i));
    const bool clicked = ImGui::InvisibleButton("##tab", ts);
    ImGui::PopID();
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    auto* draw = ImGui::GetWindowDrawList();
    const bool selected = i == current;
    draw->AddText(font, size, min, u32(selected ? colour::text : colour::muted), text.data(),
                  text.data() + text.size());
    const float line_y = max.y + points(6);
    const ImVec2 from{min.x, line_y}, to{max.x, line_y};
    if (selected) {
      draw->AddLine(from, to, u32(colour::accent), points(2));
      record_rect("current tab " + std::string(text), from, to);
    } else if (ImGui::IsItemHovered()) {
      draw->AddLine(from, to, u32(colour::border), points(2));
      record_rect("pointed tab " + std::string(text), from, to);
    }
    focus_ring(draw, min, max);
    hand_when_hovered();
    note_item(text, true);
    // A click on the tab already open is no change, so the caller does not switch pages for it.
    if (clicked && !selected) {
      current = i;
      changed = true;
    }
  }
  // Goes back to the band's top and claims its height with one item, so the page below does not
  // depend on the tabs' text height or on the line under them.
  ImGui::SetCursorScreenPos(top);
  ImGui::Dummy({0, band});
  vspace(7 + 20);
  return changed;
}

void empty_state(Icon icon, std::string_view title, std::string_view text, const std::function<void()>& actions) {
  const float height = ImGui::GetContentRegionAvail().y;
  // About a fifth of the height is left above the icon, rounded to 1/32 pixel and held between 24
  // and 160 points: 500 gives 110 at scale 1, while 1000 stops at 160. Where no height is left, it
  // is 160.
  const float space =
      height > 0 ? std::clamp(std::round(0.22f * height * 32) / 32, points(24), points(160)) : points(160);
  // The space is in pixels by now and vspace takes points, so it is divided by the scale.
  vspace(space / points(1));
  const float width = ImGui::GetContentRegionAvail().x;
  const float x0 = ImGui::GetCursorPosX();
  // Centres on the column's start and width taken above, and never starts left of the column when
  // something is wider than it.
  auto centred = [&](float w) { ImGui::SetCursorPosX(x0 + std::max(0.f, (width - w) / 2)); };
  centred(points(64));
  ImGui::Dummy({points(64), points(64)});
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  const ImVec2 c{(min.x + max.x) / 2, (min.y + max.y) / 2};
  auto* draw = ImGui::GetWindowDrawList();
  draw->AddCircleFilled(c, points(32), u32(colour::accent.at(0.14f)));
  paint_icon(draw, {min.x + points(18), min.y + points(18)}, {max.x - points(18), max.y - points(18)}, icon,
             u32(colour::accent));
  vspace(8);
  const float wrap = std::min(width, points(520));
  ImGui::PushFont(ui_fonts().heading);
  // Measured with the same wrap width as it is drawn with. A title of several lines is centred as
  // one block, its lines starting at the same x.
  const ImVec2 th = ImGui::CalcTextSize(title.data(), title.data() + title.size(), false, wrap);
  centred(th.x);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
  ImGui::TextUnformatted(title.data(), title.data() + title.size());
  note_item(title, false);
  ImGui::PopTextWrapPos();
  ImGui::PopFont();
  const ImVec2 tt = ImGui::CalcTextSize(text.data(), text.data() + text.size(), false, wrap);
  centred(tt.x);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(colour::muted));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  note_item(text, false);
  ImGui::PopStyleColor();
  ImGui::PopTextWrapPos();
  vspace(8);
  if (actions) {
    // The actions are measured in the frame before and centred from then on.
    static std::unordered_map<ImGuiID, float> action_widths;
    // The ID depends on the current scope, so empty states in different scopes keep separate
    // widths.
    const ImGuiID key = ImGui::GetID("empty-state-actions");
    centred(action_widths[key]);
    ImGui::BeginGroup();
    actions();
    ImGui::EndGroup();
    const float w = ImGui::GetItemRectSize().x;
    // Repaints only when the width changed: the first frame centres with a width of 0, the next
    // one with the real width, and then it rests.
    if (action_widths[key] != w) {
      action_widths[key] = w;
      if (frame_ui) frame_ui->request_repaint();
    }
  }
}

void begin_dialogs_frame() {
  items_drawn.clear();
  auto& frame = dialogs();
  // The last dialog drawn lay on top. It has to be read before the list is emptied for the new
  // frame.
  frame.topmost = frame.drawn.empty() ? 0 : frame.drawn.back();
  frame.drawn.clear();
  frame.escape_used = false;
}

// Draws the dialog for one frame and returns false once it is to close, through the backdrop,
// Escape or the body setting its flag. It keeps no open state, so the caller has to stop calling
// it after that.
bool modal_dialog(std::string_view key, std::string_view title, float width, const std::function<void(bool&)>& body) {
  auto& frame = dialogs();
  const std::string key_text(key);
  const ImGuiID id = ImHashStr(key_text.c_str());
  // The order of the calls is the order of the dialogs: the last one called lies on top and gets
  // Escape in the next frame.
  frame.drawn.push_back(id);
  bool close = false;
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  // A drop-down or menu opened from the dialog stays over it: brought in
  // front of its list, the dialog would take its clicks.
  const bool popup_over = GImGui->OpenPopupStack.Size > 0;

  // The backdrop: everything behind the dialog is dimmed and takes no input.
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 100 / 255.f));
  ImGui::Begin(("##backdrop-" + key_text).c_str(), nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoFocusOnAppearing);
  // Raised before the panel, which is raised after it, so the pair ends up as backdrop below and
  // panel above, over the dialogs called earlier.
  if (!popup_over) ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  // Covers the whole viewport, so a click anywhere outside the panel closes the dialog.
  if (ImGui::InvisibleButton("##dim", viewport->Size)) close = true;
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);

  // The panel.
  ImGui::SetNextWindowPos({viewport->Pos.x + viewport->Size.x / 2, viewport->Pos.y + viewport->Size.y / 2},
                          ImGuiCond_Always, {0.5f, 0.5f});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {points(22), points(22)});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  // A dialog taller than the window keeps a margin and scrolls.
  ImGui::SetNextWindowSizeConstraints({0, 0}, {FLT_MAX, std::max(viewport->Size.y - points(32), points(120))});
  ImGui::Begin(("##dialog-" + key_text).c_str(), nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize |
                   ImGuiWindowFlags_NoBackground);
  // Begin has taken over the padding and border by now; popping here keeps them from tooltips and
  // windows opened by the body.
  ImGui::PopStyleVar(2);
  if (!popup_over) ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  if (ImGui::IsWindowAppearing()) ImGui::SetWindowFocus();
  auto* draw = ImGui::GetWindowDrawList();
  ImDrawListSplitter splitter;
  // The panel fits itself to its content, so its ground can be painted only after the body. The
  // body goes to the upper channel, shadow and ground to the lower one.
  splitter.Split(draw, 2);
  splitter.SetCurrentChannel(draw, 1);
  const float w = points(width);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + w);
  ImGui::PushItemWidth(w);
  // An item of the full width keeps the self-sizing panel from shrinking to a narrow body.
  ImGui::Dummy({w, 0});
  heading_label(title);
  vspace(6);
  body(close);
  ImGui::PopItemWidth();
  ImGui::PopTextWrapPos();
  const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
  splitter.SetCurrentChannel(draw, 0);
  // The shadow reaches outside the panel, where the window's own clip rectangle would cut it off.
  draw->PushClipRectFullScreen();
  const ImVec2 max{pos.x + size.x, pos.y + size.y};
  // A soft shadow 12 points down, blurred over 40.
  for (int i = 10; i >= 1; --i) {
    // Ten rectangles from the largest to the smallest, each faint, add up towards the panel: the
    // one for i = 5 grows by 10 points with an alpha of 3, the one for i = 1 by 2 points with an
    // alpha of 6.
    const float grow = points(40) * i / 10.f / 2;
    const auto alpha = static_cast<int>(120.f / 10.f * (1.f - i / 11.f) * 0.6f);
    draw->AddRectFilled({pos.x - grow, pos.y + points(12) - grow}, {max.x + grow, max.y + points(12) + grow},
                        IM_COL32(0, 0, 0, alpha), points(12) + grow);
  }
  draw->AddRectFilled(pos, max, u32(colour::card), points(12));
  draw->AddRect(pos, max, u32(colour::border), points(12), 0, 1);
  draw->PopClipRect();
  splitter.Merge(draw);

  const ImGuiIO& io = ImGui::GetIO();
  // When no dialog was drawn in the frame before, `topmost` is 0, and a dialog that has just
  // opened may take Escape at once.
  const bool topmost = frame.topmost == id || frame.topmost == 0;
  // While a drop-down or menu is open Escape is left to it. The used mark keeps a second dialog in
  // the same frame from closing on the same press.
  if (!close && topmost && !popup_over && !frame.escape_used && !io.KeyCtrl && !io.KeySuper &&
      ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
    frame.escape_used = true;
    close = true;
  }
  ImGui::End();
  return !close;
}

void paint_logo(ImDrawList* draw, ImVec2 min, float s) {
  // The mark is laid out on a grid of 26 units, so every coordinate scales with `s`: at 52 pixels
  // a unit is two.
  const float u = s / 26.f;
  draw->AddRectFilled(min, {min.x + s, min.y + s}, u32(colour::accent), std::clamp(std::round(0.28f * s), 0.f, 255.f));
  const ImU32 ink = u32(colour::on_accent);
  const ImVec2 a{min.x + 6.2f * u, min.y + 7.2f * u}, b{min.x + 12.2f * u, min.y + 13 * u},
      c{min.x + 6.2f * u, min.y + 18.8f * u};
  // The circles' radius is half the stroke's width of 3.1, so they round off the ends and the
  // corner of the line drawn through the same points.
  for (auto p : {a, b, c}) draw->AddCircleFilled(p, 1.55f * u, ink);
  if (3.1f * u > 0) {
    draw->PathLineTo(a);
    draw->PathLineTo(b);
    draw->PathLineTo(c);
    draw->PathStroke(ink, ImDrawFlags_None, 3.1f * u);
  }
  draw->AddCircleFilled({min.x + 18.6f * u, min.y + 13 * u}, 3 * u, ink);
}

void brand_row() {
  ImGui::Dummy({points(6), 0});
  ImGui::SameLine(0, 0);
  ImGui::Dummy({points(26), points(26)});
  paint_logo(ImGui::GetWindowDrawList(), ImGui::GetItemRectMin(), points(26));
  ImGui::SameLine();
  ImGui::PushFont(ui_fonts().heading);
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (points(26) - ImGui::GetTextLineHeight()) / 2);
  ImGui::TextUnformatted("Quorvel");
  ImGui::PopFont();
}

}  // namespace quorvel::desktop

// ---- machine pick rows --------------------------------------------------------------

namespace quorvel::desktop {

bool machine_pick_row(const MachinePickRow& row, float height) {
  const float width = std::max(ImGui::GetContentRegionAvail().x, points(120));
  // A reason means the machine cannot be picked: it replaces the detail at the right, greys the
  // name and takes away the click.
  const bool enabled = !row.reason;
  // The name is the ID, so rows with equal names in one list need an ID of their own around them.
  ImGui::PushID(row.name.data(), row.name.data() + row.name.size());
  bool clicked = false;
  if (enabled) {
    clicked = ImGui::InvisibleButton("##pick", {width, points(height)});
  } else {
    // Hovering only: no click and no keyboard focus.
    ImGui::Dummy({width, points(height)});
  }
  ImGui::PopID();
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  const bool hovered = ImGui::IsItemHovered();
  auto* draw = ImGui::GetWindowDrawList();
  // A refused row can still be marked as selected, but it does not light up under the pointer.
  choice_ground(draw, min, max, row.selected, enabled && hovered);
  if (enabled) focus_ring(draw, min, max);
  const float cy = (min.y + max.y) / 2;
  paint_status_dot(draw, {min.x + points(16), cy}, row.online ? colour::success : colour::muted);

  const std::string_view right = row.reason ? *row.reason : row.detail;
  ImFont* small = ui_fonts().small ? ui_fonts().small : ImGui::GetFont();
  const float small_size = points(12.5f);
  // The text at the right wraps within half the row, so a long reason leaves the other half to the
  // name.
  const float right_wrap = width / 2;
  const ImVec2 right_size =
      small->CalcTextSizeA(small_size, FLT_MAX, right_wrap, right.data(), right.data() + right.size());
  if (!right.empty())
    draw->AddText(small, small_size, {max.x - points(12) - right_size.x, cy - right_size.y / 2}, u32(colour::muted),
                  right.data(), right.data() + right.size(), right_wrap);

  ImFont* name_font = ui_fonts().semibold14 ? ui_fonts().semibold14 : ImGui::GetFont();
  // Of the 58 points, 32 lie left of the name, 12 right of the detail and 14 between them. In a
  // row of 400 with a detail of 100 the name gets 242, ending at 274 where the detail starts at
  // 288. It never gets less than 40.
  const float name_wrap = std::max(width - points(58) - right_size.x, points(40));
  const ImVec2 name_size = name_font->CalcTextSizeA(name_font->FontSize, FLT_MAX, name_wrap, row.name.data(),
                                                    row.name.data() + row.name.size());
  draw->AddText(name_font, name_font->FontSize, {min.x + points(32), cy - name_size.y / 2},
                u32(enabled ? colour::text : colour::muted), row.name.data(), row.name.data() + row.name.size(),
                name_wrap);
  if (enabled) hand_when_hovered();
  // Says in words what the dot shows by colour alone, followed by the reason or detail, and is
  // marked clickable only when the row can be picked.
  note_item(fmt::format("{}, {}, {}", row.name, row.online ? "online" : "offline", right), enabled);
  return clicked;
}

}  // namespace quorvel::desktop
