// The editor's Markdown preview, drawn from the blocks rendered once:
// paragraphs (headings and list items among them) as wrapping rows of
// styled spans, code blocks and tables that scroll sideways, and rules.
// The column is at most 860 points wide, the blocks 10 points apart.
//
// A long document (a large README in Chinese: thousands of different
// ideographs) is drawn in view only: a block out of view, once laid out,
// is passed over by its height, and of those in view only what shows is
// drawn and asks the fonts for its glyphs, each of the font that draws it.

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <functional>

#include "base/overload.hpp"
#include "desktop/pages/files_page.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/text_with_links.hpp"
#include "desktop/ui/wide_glyphs.hpp"

namespace quorvel::desktop::files {

namespace {

namespace mb = markdown_block;

constexpr float column_width = 860;
constexpr float block_gap = 10;
constexpr float heading_gap = 8;
constexpr Rgba white{255, 255, 255};

float font_size(std::uint8_t heading) {
  switch (heading) {
    case 0: return 14.5f;
    case 1: return 25;
    case 2: return 20;
    case 3: return 17;
    default: return 15;
  }
}

// One span: a line feed ends the line; heading and bold text is white in
// the semibold face, a quote's other text muted.
void markdown_span(TextFlow& flow, const MarkdownSpan& span, bool in_quote, float size, bool heading) {
  const TextSpan piece{span.text,
                       span.link ? std::optional<std::string_view>(*span.link) : std::nullopt,
                       span.bold,
                       span.italic,
                       span.strikethrough,
                       span.code};
  text_with_links(flow, piece, heading, in_quote, size, white);
}

// The spans left to right, wrapping within `width`, 4 points between lines.
void markdown_span_flow(const mb::Paragraph& p, float size, float width) {
  TextFlow flow(std::max(1.f, width), 4);
  for (const auto& span : p.spans) markdown_span(flow, span, p.in_quote, size, p.heading > 0);
}

// The glyphs of the lines of `text`, drawn with `font` from `top` down,
// that the clip rectangle shows.
void want_glyphs_in_view(std::string_view text, ImFont* font, float top) {
  auto* draw = ImGui::GetWindowDrawList();
  const float line = font->FontSize, from = draw->GetClipRectMin().y, to = draw->GetClipRectMax().y;
  float y = top;
  for (std::size_t at = 0; at <= text.size() && y < to; y += line) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (y + line > from) want_glyphs_of(text.substr(at, end - at), font);
    at = end + 1;
  }
}

// The code as one label in monospace, lines not wrapped: long lines
// scroll sideways.
void code_block(const mb::Code& c, std::size_t index) {
  ImFont* mono = ui_fonts().mono ? ui_fonts().mono : ImGui::GetFont();
  const ImVec2 text = mono->CalcTextSizeA(mono->FontSize, FLT_MAX, 0, c.text.c_str());
  const float inner = ImGui::GetContentRegionAvail().x - 24;
  const float bar = text.x > inner ? ImGui::GetStyle().ScrollbarSize : 0;
  ImGui::PushStyleColor(ImGuiCol_ChildBg, vec4(colour::dark));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 7);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {12, 9});
  ImGui::BeginChild(ImGui::GetID(fmt::format("code{}", index).c_str()), {0, text.y + 18 + bar}, false,
                    ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_AlwaysUseWindowPadding);
  ImGui::PushFont(mono);
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(colour::text));
  want_glyphs_in_view(c.text, mono, ImGui::GetCursorScreenPos().y);
  ImGui::TextUnformatted(c.text.c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  record_drawn_text(c.text, false);
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
}

void markdown_table_grid(std::size_t index, const mb::Table& t) {
  std::size_t columns = 0;
  for (const auto& row : t.rows) columns = std::max(columns, row.size());
  if (columns == 0) return;
  ImFont* body = ui_fonts().body ? ui_fonts().body : ImGui::GetFont();
  ImFont* semibold = ui_fonts().semibold14 ? ui_fonts().semibold14 : body;
  const float size = points(14.5f);
  // Columns 22 points apart, rows 8.
  const float column_gap = points(22), row_gap = points(8);
  const float row_h = std::round(size * 1.25f) + row_gap;
  float width = 0;
  std::vector<float> widths(columns, 0);
  for (std::size_t r = 0; r < t.rows.size(); ++r)
    for (std::size_t c = 0; c < t.rows[r].size(); ++c)
      widths[c] = std::max(widths[c], (r == 0 ? semibold : body)->CalcTextSizeA(size, FLT_MAX, 0,
                                                                                t.rows[r][c].c_str()).x);
  for (float w : widths) width += w + column_gap;
  const float bar = width > ImGui::GetContentRegionAvail().x ? ImGui::GetStyle().ScrollbarSize : 0;
  ImGui::BeginChild(ImGui::GetID(fmt::format("table{}", index).c_str()),
                    {0, row_h * static_cast<float>(t.rows.size()) + bar}, false, ImGuiWindowFlags_HorizontalScrollbar);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  auto* draw = ImGui::GetWindowDrawList();
  for (std::size_t r = 0; r < t.rows.size(); ++r) {
    const float top = at.y + row_h * static_cast<float>(r);
    if (!ImGui::IsRectVisible({at.x, top}, {at.x + width, top + row_h})) continue;
    // Every second row lies on the faint ground.
    if (r % 2 == 1)
      draw->AddRectFilled({at.x, top}, {at.x + width, top + row_h}, ImGui::GetColorU32(ImGuiCol_TableRowBgAlt));
    float x = at.x + column_gap / 2;
    for (std::size_t c = 0; c < columns; ++c) {
      if (c < t.rows[r].size()) {
        const std::string& cell = t.rows[r][c];
        ImFont* font = r == 0 ? semibold : body;
        want_glyphs_of(cell, font);
        draw->AddText(font, size, {x, top + row_gap / 2}, u32(colour::text), cell.c_str());
        ImGui::SetCursorScreenPos({x, top + row_gap / 2});
        ImGui::Dummy({std::max(1.f, widths[c]), row_h - row_gap});
        record_drawn_text(cell, false);
      }
      x += widths[c] + column_gap;
    }
  }
  ImGui::SetCursorScreenPos(at);
  ImGui::Dummy({width, row_h * static_cast<float>(t.rows.size())});
  ImGui::EndChild();
}

}  // namespace

void markdown_item_row(bool quoted, std::uint64_t depth, float size, std::string_view marker,
                       const std::function<void()>& content) {
  const ImVec2 row = ImGui::GetCursorScreenPos();
  // Nothing between the marker cell and the content; the space under the
  // row is the caller's, given by the last item below.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {0, 0});
  float x = row.x;
  if (quoted) x += points(16);
  if (depth >= 2) x += points(22) * static_cast<float>(depth - 1);
  if (depth >= 1) {
    // The cell stays for an empty marker too: later paragraphs of an item
    // line up with its first.
    ImFont* body = ui_fonts().body ? ui_fonts().body : ImGui::GetFont();
    const float font_px = points(size);
    if (!marker.empty())
      ImGui::GetWindowDrawList()->AddText(body, font_px, {x, row.y}, u32(colour::muted), marker.data(),
                                          marker.data() + marker.size());
    ImGui::SetCursorScreenPos({x, row.y});
    ImGui::Dummy({points(24), 1.35f * font_px});
    if (!marker.empty()) record_item(marker, false);
    x += points(24);
  }
  ImGui::SetCursorScreenPos({x, row.y});
  ImGui::BeginGroup();
  content();
  ImGui::EndGroup();
  const float bottom = std::max(ImGui::GetItemRectMax().y, row.y);
  if (quoted)
    ImGui::GetWindowDrawList()->AddRectFilled({row.x + points(3), row.y}, {row.x + points(3 + 2), bottom},
                                              u32(colour::border));
  ImGui::PopStyleVar();
  ImGui::SetCursorScreenPos({row.x, row.y});
  ImGui::Dummy({1, bottom - row.y});
}

namespace {

// The heights of the blocks of the document last shown, each with the gap
// after it, as they were last laid out (0: not yet) at that width and zoom.
struct LaidOut {
  const MarkdownBlock* blocks = nullptr;
  std::size_t count = 0;
  float width = 0, zoom = 0;
  std::vector<float> heights;
};
LaidOut laid_out;

}  // namespace

void show_markdown_blocks(const std::vector<MarkdownBlock>& blocks) {
  if (blocks.empty()) {
    coloured_label("This file is empty", colour::muted);
    return;
  }
  const float width = std::min(ImGui::GetContentRegionAvail().x, column_width);
  if (laid_out.blocks != blocks.data() || laid_out.count != blocks.size() || laid_out.width != width ||
      laid_out.zoom != points(1)) {
    laid_out = {blocks.data(), blocks.size(), width, points(1), std::vector<float>(blocks.size(), 0.f)};
  }
  ImGui::BeginGroup();
  ImGui::PushItemWidth(width);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, block_gap});
  const float left = ImGui::GetCursorPosX();
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    ImGui::SetCursorPosX(left);
    float& height = laid_out.heights[i];
    const float top = ImGui::GetCursorPosY();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // Out of view, and laid out before: only its room.
    if (height > 0 && !ImGui::IsRectVisible(at, {at.x + width, at.y + height})) {
      ImGui::Dummy({width, std::max(0.f, height - block_gap)});
      continue;
    }
    ImGui::PushID(static_cast<int>(i));
    std::visit(Overload{
                   [&](const mb::Paragraph& p) {
                     if (p.heading != 0 && i > 0) vspace(heading_gap);
                     const float size = font_size(p.heading);
                     const float right = ImGui::GetCursorScreenPos().x + width;
                     markdown_item_row(p.in_quote, p.list_depth, size, p.prefix, [&] {
                       markdown_span_flow(p, size, right - ImGui::GetCursorScreenPos().x);
                     });
                   },
                   [&](const mb::Code& c) { code_block(c, i); },
                   [&](const mb::Rule&) {
                     const ImVec2 at = ImGui::GetCursorScreenPos();
                     ImGui::GetWindowDrawList()->AddLine({at.x, at.y + 0.5f}, {at.x + width, at.y + 0.5f},
                                                         ImGui::GetColorU32(ImGuiCol_Separator));
                     ImGui::Dummy({width, 1});
                   },
                   [&](const mb::Table& t) { markdown_table_grid(i, t); },
               },
               blocks[i]);
    ImGui::PopID();
    height = ImGui::GetCursorPosY() - top;
  }
  ImGui::PopStyleVar();
  ImGui::PopItemWidth();
  ImGui::EndGroup();
}

}  // namespace quorvel::desktop::files
