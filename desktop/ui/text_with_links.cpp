#include "desktop/ui/text_with_links.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "desktop/ui/address_opening.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/ui_context.hpp"
#include "desktop/ui/wide_glyphs.hpp"

namespace quorvel::desktop {

namespace {

// Italics drawn by leaning the glyphs of the upright face.
constexpr float lean = 0.2f;
constexpr Rgba code_ground{33, 38, 50};

// The face of the family nearest in size to `size` (in points at the
// current zoom); the toolkit scales its glyphs to the size asked.
ImFont* face_for(bool strong, bool code, float size) {
  const FontSet& f = ui_fonts();
  std::vector<ImFont*> faces;
  if (code)
    faces = {f.mono};
  else if (strong)
    faces = {f.semibold12, f.semibold14, f.heading, f.title, f.tagline};
  else
    faces = {f.small, f.text13, f.body};
  ImFont* best = nullptr;
  for (ImFont* face : faces)
    if (face && (!best || std::abs(face->FontSize - size) < std::abs(best->FontSize - size))) best = face;
  return best ? best : ImGui::GetFont();
}

}  // namespace

TextFlow::TextFlow(float width, float line_gap)
    : origin_(ImGui::GetCursorScreenPos()),
      left_(origin_.x),
      right_(origin_.x + std::max(width, 1.f)),
      line_gap_(line_gap),
      x_(origin_.x),
      line_top_(origin_.y) {}

TextFlow::~TextFlow() {
  ImGui::SetCursorScreenPos(origin_);
  ImGui::Dummy({right_ - left_, std::max(0.f, bottom() - origin_.y)});
}

void TextFlow::new_line() {
  line_top_ += line_height_ + line_gap_;
  line_height_ = 0;
  x_ = left_;
}

ImVec2 TextFlow::place(float width, float height, bool may_break) {
  if (may_break && x_ > left_ && x_ + width > right_) new_line();
  const ImVec2 at{x_, line_top_};
  x_ += width;
  line_height_ = std::max(line_height_, height);
  return at;
}

bool is_openable_link(std::string_view target) {
  auto starts = [&](std::string_view scheme) {
    if (target.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(target[i])) != scheme[i]) return false;
    return true;
  };
  return starts("http://") || starts("https://") || starts("mailto:");
}

void text_with_links(TextFlow& flow, const TextSpan& span, bool strong_override, bool muted, float size,
                     std::optional<Rgba> strong_colour) {
  if (span.text == "\n") {
    flow.new_line();
    return;
  }
  const bool strong = strong_override || span.strong;
  const float px = points(span.code ? size - 1 : size);
  ImFont* font = face_for(strong, span.code, px);
  Rgba ink = muted ? colour::muted : colour::text;
  if (strong && strong_colour) ink = *strong_colour;
  if (span.link) ink = colour::accent;
  const bool opens = span.link && is_openable_link(*span.link);
  auto* draw = ImGui::GetWindowDrawList();
  const float height = std::round(px * 1.25f);
  const float scale = px / font->FontSize;
  auto width_of = [&](const char* from, const char* to) { return font->CalcTextSizeA(px, FLT_MAX, 0, from, to).x; };
  auto skip_blanks = [&](const char* at) {
    while (at < span.text.data() + span.text.size() && (*at == ' ' || *at == '\t')) ++at;
    return at;
  };

  ImGui::PushID(flow.next_piece());
  bool first = true;
  int piece = 0;
  const char* rest = span.text.data();
  const char* const end = span.text.data() + span.text.size();
  while (rest < end) {
    // A word that does not fit after what the line holds starts the next.
    const char* word_end = skip_blanks(rest);
    while (word_end < end && *word_end != ' ' && *word_end != '\t') ++word_end;
    if (!flow.line_empty() && width_of(rest, word_end) > flow.room()) {
      flow.new_line();
      rest = skip_blanks(rest);
      continue;
    }
    // As much as fits on this line, cut where the toolkit wraps (within a
    // word only when the word alone is wider than the line).
    const char* cut = font->CalcWordWrapPositionA(scale, rest, end, flow.room());
    while (cut < end && (static_cast<unsigned char>(*cut) & 0xC0) == 0x80) ++cut;
    if (cut <= rest) cut = word_end;
    const float width = width_of(rest, cut);
    const ImVec2 at = flow.place(width, height, false);
    const ImVec2 to{at.x + width, at.y + height};
    const std::string_view piece_text(rest, static_cast<std::size_t>(cut - rest));
    // A piece out of view is only laid out: nothing is drawn of it, and its
    // glyphs are not asked for. Those in view are asked of the font that
    // draws them alone.
    const bool shown = ImGui::IsRectVisible(at, to);
    const float text_top = at.y + (height - px) / 2;
    if (shown) {
      want_glyphs_of(piece_text, font);
      if (span.code) draw->AddRectFilled({at.x - 1, at.y}, {to.x + 1, to.y}, u32(code_ground), 3);
      const int first_vertex = draw->VtxBuffer.Size;
      draw->AddText(font, px, {at.x, text_top}, u32(ink), rest, cut);
      if (span.emphasis) {
        const float baseline = text_top + px * 0.8f;
        for (int v = first_vertex; v < draw->VtxBuffer.Size; ++v)
          draw->VtxBuffer[v].pos.x += (baseline - draw->VtxBuffer[v].pos.y) * lean;
      }
      if (span.struck) {
        const float y = text_top + px * 0.55f;
        draw->AddLine({at.x, y}, {to.x, y}, u32(ink), std::max(1.f, px / 14));
      }
      if (span.link) {
        const float y = text_top + px * 1.02f;
        draw->AddLine({at.x, y}, {to.x, y}, u32(ink), std::max(1.f, px / 16));
      }
    }
    if (span.link) {
      // Each piece of a link is a place to point at and click; the first
      // also takes the keyboard focus, so that the link opens from there
      // (also from out of view, which the keyboard scrolls to).
      ImGui::SetCursorScreenPos(at);
      ImGui::PushID(piece);
      if (!first) ImGui::PushItemFlag(ImGuiItemFlags_NoNav, true);
      const bool pressed = ImGui::InvisibleButton("##link", {std::max(width, 1.f), height});
      if (!first) ImGui::PopItemFlag();
      ImGui::PopID();
      if (ImGui::IsItemHovered()) {
        if (opens) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        ImGui::SetTooltip("%.*s", static_cast<int>(span.link->size()), span.link->data());
      }
      if (ImGui::IsItemFocused() && !GImGui->NavDisableHighlight)
        draw->AddRect({at.x - 2, at.y - 1}, {to.x + 2, to.y + 1}, u32(colour::accent), 4, 0, 1.5f);
      if (pressed && opens)
        if (UiContext* ui = frame_context()) open_address_or_explain(*ui, std::string(*span.link));
      if (shown) record_drawn_text(piece_text, opens);
    } else if (shown) {
      ImGui::SetCursorScreenPos(at);
      ImGui::Dummy({std::max(width, 1.f), height});
      record_drawn_text(piece_text, false);
    }
    first = false;
    ++piece;
    rest = cut;
    // What is left goes on the next line, without the blanks at the cut.
    if (rest < end) {
      flow.new_line();
      rest = skip_blanks(rest);
    }
  }
  ImGui::PopID();
}

}  // namespace quorvel::desktop
