/*
 * Shows one terminal pane for a frame and turns the mouse over it into program reports, a
 * selection or scrolling. terminal_pane drives it: it settles the size, locks the screen, handles
 * the mouse, wheel and search, then paints the grid, the marks over it and the controls on top.
 * The grid comes as a picture from the raster with built-in shapes drawn over it, or cell by cell
 * from paint_grid when there is no picture. Requests such as closing or splitting are only
 * appended to the caller's action list. Rows count from the top of the live screen, negative in
 * the history, and a view row is that number plus the view offset.
 */
#include "desktop/terminal/terminal_pane.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cfloat>
#include <cmath>

#include <SDL_keycode.h>
#include <fmt/format.h>
#include <imgui_internal.h>

#include "base/code_points.hpp"
#include "desktop/terminal/terminal_glyphs.hpp"
#include "desktop/terminal/terminal_keys.hpp"
#include "desktop/terminal/terminal_raster.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/wide_glyphs.hpp"

namespace quorvel::desktop {
namespace {

// The eight basic colours keep xterm's contrast on each other and on the
// pane, whose background stands for xterm's black: red, blue and magenta
// are dark, so that programs' light names on them (a file manager's white,
// green and cyan on its blue panels) read as on xterm. The bright eight are
// light, for text on the pane.
constexpr Rgba base_colours[16] = {{14, 17, 21},    {201, 21, 34},   {90, 206, 115},  {234, 189, 113},
                                   {12, 77, 146},   {165, 80, 221},  {97, 207, 202},  {223, 227, 233},
                                   {111, 122, 143}, {255, 147, 154}, {157, 236, 174}, {251, 211, 141},
                                   {140, 196, 255}, {221, 179, 248}, {127, 230, 224}, {255, 255, 255}};
constexpr Rgba default_fg{terminal_default_fg.r, terminal_default_fg.g, terminal_default_fg.b};
static_assert(colour::dark == Rgba{terminal_default_bg.r, terminal_default_bg.g, terminal_default_bg.b},
              "a cell of the default background shows the pane's own");
// Painted over the finished text, so it has to stay translucent for the selected characters to be
// readable.
constexpr Rgba selection_fill{28, 67, 58, 88};

// The 256-colour palette: 16 basic colours, a 6 by 6 by 6 cube, then 24 greys. Index 110 is 94 in
// the cube, digits 2, 3 and 4, which gives 135, 175, 215. The greys run from 8 at index 232 to 238
// at index 255.
Rgba indexed_colour(std::uint8_t i) {
  if (i < 16) return base_colours[i];
  if (i < 232) {
    const int n = i - 16;
    auto level = [](int k) { return static_cast<std::uint8_t>(k == 0 ? 0 : 55 + 40 * k); };
    return {level(n / 36), level((n / 6) % 6), level(n % 6)};
  }
  const auto g = static_cast<std::uint8_t>(8 + 10 * (i - 232));
  return {g, g, g};
}

// An indexed colour keeps its palette index in r, so r is a red level only for the rgb kind. The
// default kind has no colour of its own and takes the caller's fallback.
Rgba colour_of(const TerminalColour& c, Rgba fallback) {
  switch (c.kind) {
    case TerminalColour::indexed:
      return indexed_colour(c.r);
    case TerminalColour::rgb:
      return {c.r, c.g, c.b};
    default:
      return fallback;
  }
}

// Decides where a double click stops. The right half of a wide character counts as part of the
// word, otherwise the selection would break after each such character. Among ASCII the punctuation
// of paths and addresses counts too; an empty cell ends the word.
bool word_character(const TerminalCell& cell) {
  if (cell.wide_continuation) return true;
  const auto text = cell.contents();
  if (text.empty()) return false;
  const char32_t c = first_code_point(text);
  if (c < 0x80)
    return std::isalnum(static_cast<int>(c)) ||
           std::string_view("-_./~:@+%=?&#").find(static_cast<char>(c)) != std::string_view::npos;
  return c >= 0xA0;
}

// A place in the view, row 0 at its top. Subtract the view offset from the row before storing it
// in a selection or asking the screen for it.
struct Cell {
  int row = 0;
  int col = 0;
};

// Takes the size as columns, then rows. The result is clamped to the grid, so a pointer dragged
// outside gives the nearest edge cell; the inner max keeps the clamp's bounds in order when a size
// is 0.
Cell cell_at(ImVec2 p, ImVec2 origin, const CellSize& cell, std::pair<std::uint16_t, std::uint16_t> size) {
  const int col = static_cast<int>(std::floor((p.x - origin.x) / cell.w));
  const int row = static_cast<int>(std::floor((p.y - origin.y) / cell.h));
  return {std::clamp(row, 0, std::max(0, size.second - 1)), std::clamp(col, 0, std::max(0, size.first - 1))};
}

// The cells as the toolkit's shapes and text, where the grid's picture
// cannot be had.
void paint_grid(ImDrawList* draw, const TerminalScreen& t, ImVec2 origin, const CellSize& cell, float ppp) {
  ImFont* regular = ui_fonts().mono;
  ImFont* bold = ui_fonts().mono_bold ? ui_fonts().mono_bold : regular;
  const int offset = static_cast<int>(t.view_offset());
  for (int v = 0; v < t.rows(); ++v) {
    // With an offset of 3 the top view row shows row -3, the third newest of the history. Rows
    // older than the history holds are skipped rather than asked for.
    const int index = v - offset;
    if (index < -static_cast<int>(t.scrollback_rows())) continue;
    const TerminalRow& row = t.row(index);
    const float y = origin.y + v * cell.h;
    // A row may hold fewer cells than the screen has columns, so the loops stop at the shorter of
    // the two.
    const int cols = std::min<int>(row.cells.size(), t.cols());
    // Backgrounds first, in runs of one colour.
    for (int c = 0; c < cols;) {
      // All of a row's backgrounds go down before its text, so a glyph that reaches into the next
      // cell is not painted over. Runs compare the colour alone: a default cell and one explicitly
      // set to the same dark colour may share a run, and either way the pane behind already shows
      // that colour.
      const CellColours cc = resolve_cell_colours(row.cells[c].pen);
      int end = c + 1;
      while (end < cols && resolve_cell_colours(row.cells[end].pen).bg == cc.bg) ++end;
      if (!cc.default_bg) draw->AddRectFilled({origin.x + c * cell.w, y}, {origin.x + end * cell.w, y + cell.h}, cc.bg);
      c = end;
    }
    for (int c = 0; c < cols; ++c) {
      const TerminalCell& tc = row.cells[c];
      if (tc.length == 0) continue;
      const CellColours cc = resolve_cell_colours(tc.pen);
      if (tc.pen.attrs & attr_hidden) continue;
      const float x = origin.x + c * cell.w;
      const float w = cell.w * (tc.wide ? 2 : 1);
      const auto text = tc.contents();
      const char32_t cp = first_code_point(text);
      if (draw_builtin_glyph(draw, {x, y}, {x + w, y + cell.h}, cp, cc.fg, ppp)) continue;
      // A space needs no glyph but still gets its underline or strike below, so it skips only the
      // font.
      if (!(text.size() == 1 && text[0] == ' ')) {
        ImFont* font = (tc.pen.attrs & attr_bold) ? bold : regular;
        const CellText placed = place_cell_text(font, cell, text, {x, y}, w, ppp);
        draw_cell_glyphs(draw, font, placed.size, placed.at, cc.fg, text);
      }
      if (tc.pen.attrs & attr_underline) draw->AddRectFilled({x, y + cell.h - 2}, {x + w, y + cell.h - 1}, cc.fg);
      if (tc.pen.attrs & attr_strike) draw->AddRectFilled({x, y + cell.h / 2}, {x + w, y + cell.h / 2 + 1}, cc.fg);
    }
  }
}

// Moves a rectangle drawn without rounding, whose four corners are the
// vertices from `first` on.
void place_rect(ImDrawList* draw, int first, ImVec2 a, ImVec2 c) {
  // AddRectFilled without rounding writes its corners clockwise from the top left, and this keeps
  // that order. `first` is an index and not a pointer because the vertex buffer can move as later
  // shapes make it grow.
  ImDrawVert* v = draw->VtxBuffer.Data + first;
  v[0].pos = a;
  v[1].pos = {c.x, a.y};
  v[2].pos = c;
  v[3].pos = {a.x, c.y};
}

// Box drawing, blocks and Braille over the grid's picture.
void paint_builtin_glyphs(ImDrawList* draw, const TerminalScreen& t, ImVec2 origin, const CellSize& cell, float ppp) {
  const int offset = static_cast<int>(t.view_offset());
  for (int v = 0; v < t.rows(); ++v) {
    const int index = v - offset;
    if (index < -static_cast<int>(t.scrollback_rows())) continue;
    const TerminalRow& row = t.row(index);
    const int cols = std::min<int>(row.cells.size(), t.cols());
    const float y = origin.y + v * cell.h;
    for (int c = 0; c < cols; ++c) {
      const TerminalCell& tc = row.cells[c];
      // Hidden text must be left out here as well, or its shapes would show over the picture.
      if (tc.length == 0 || (tc.pen.attrs & attr_hidden)) continue;
      const char32_t cp = first_code_point(tc.contents());
      if (!is_builtin_glyph(cp)) continue;
      const float x = origin.x + c * cell.w;
      const float w = cell.w * (tc.wide ? 2 : 1);
      // The foreground is the resolved one, so that inverse, bold and dim act on shapes just as
      // they do on font glyphs.
      draw_builtin_glyph(draw, {x, y}, {x + w, y + cell.h}, cp, resolve_cell_colours(tc.pen).fg, ppp);
    }
  }
}

// The cursor, where the view shows it.
void paint_cursor(ImDrawList* draw, const TerminalScreen& t, ImVec2 origin, const CellSize& cell, int cursor_mode,
                  Rgba cursor_colour, float ppp) {
  const auto box = cursor_box(t, cursor_mode);
  if (!box) return;
  // The row is looked up by the cursor's own row, not the view row in the box, since the two
  // differ by the view offset.
  const TerminalRow& row = t.row(t.cursor_row());
  const int col = box->col;
  const ImVec2 a{origin.x + col * cell.w, origin.y + box->v * cell.h};
  const ImVec2 b{a.x + cell.w * (box->wide ? 2 : 1), a.y + cell.h};
  switch (box->shape) {
    case CursorBox::Shape::outline:
      draw->AddRect(a, b, u32(colour::muted));
      break;
    case CursorBox::Shape::underline:
      draw->AddRectFilled({a.x, b.y - cursor_thickness}, b, u32(cursor_colour));
      break;
    case CursorBox::Shape::bar:
      draw->AddRectFilled(a, {a.x + cursor_thickness, b.y}, u32(cursor_colour));
      break;
    case CursorBox::Shape::block:
      draw->AddRectFilled(a, b, u32(cursor_colour));
      // The block covers the character already drawn, so it is drawn again on top. The length
      // check comes first because the cursor can stand beyond the cells the row holds.
      if (col < static_cast<int>(row.cells.size()) && row.cells[col].length > 0) {
        // The character again, dark on the cursor, where the grid drew it:
        // a box-drawing one as its shape, any other from the font.
        const TerminalCell& under = row.cells[col];
        const auto text = under.contents();
        if (draw_builtin_glyph(draw, a, b, first_code_point(text), u32(colour::dark), ppp)) break;
        ImFont* font = (under.pen.attrs & attr_bold) && ui_fonts().mono_bold ? ui_fonts().mono_bold : ui_fonts().mono;
        if (!font) break;
        const CellText placed = place_cell_text(font, cell, text, a, b.x - a.x, ppp);
        draw_cell_glyphs(draw, font, placed.size, placed.at, u32(colour::dark), text);
      }
      break;
  }
}

// Fills the cells from s to e in reading order, both included. From row 2, column 5 to row 4,
// column 3 that is row 2 from column 5 on, the whole of row 3, and columns 0 to 3 of row 4. Rows
// outside the view are skipped.
void highlight(ImDrawList* draw, const TerminalScreen& t, TerminalCellPosition s, TerminalCellPosition e, ImVec2 origin,
               const CellSize& cell, ImU32 fill) {
  // A selection's ends come in the order of the drag, so they may have to change places before the
  // loop, which only counts upwards.
  if (e.row < s.row || (e.row == s.row && e.col < s.col)) std::swap(s, e);
  const int offset = static_cast<int>(t.view_offset());
  for (int r = s.row; r <= e.row; ++r) {
    const int v = r + offset;
    if (v < 0 || v >= t.rows()) continue;
    const int from = r == s.row ? s.col : 0;
    const int to = r == e.row ? e.col : t.cols() - 1;
    draw->AddRectFilled({origin.x + from * cell.w, origin.y + v * cell.h},
                        {origin.x + (to + 1) * cell.w, origin.y + (v + 1) * cell.h}, fill);
  }
}

Rgba tone_colour(ShellNotice::Tone tone) {
  switch (tone) {
    case ShellNotice::Tone::accent:
      return colour::accent;
    case ShellNotice::Tone::amber:
      return colour::warning;
    case ShellNotice::Tone::muted:
      return colour::muted;
    case ShellNotice::Tone::red:
      return colour::error;
  }
  return colour::muted;
}

}  // namespace

// The empty space that centres a row of points(180) in the width, never negative and rounded to
// 1/32. With points(180) equal to 180, a width of 440 gives 130.
float retry_row_lead(float width) { return std::round(std::max((width - points(180)) / 2, 0.f) * 32) / 32; }

namespace {

// The notice under the grid (after output) or the card in its middle.
void draw_notice(TerminalPane& pane, const ShellNotice& notice, ImVec2 min, ImVec2 max, bool banner, bool focused,
                 std::vector<PaneAction>& actions) {
  // A banner fills min to max and starts at its left; a card is centred in that area and draws no
  // background. A busy notice has a spinner and no buttons.
  auto* draw = ImGui::GetWindowDrawList();
  const Rgba tone = tone_colour(notice.tone);
  float card_width = 0;
  ImGui::PushID("notice");
  if (banner) {
    draw->AddRectFilled(min, max, u32(colour::card));
    draw->AddRectFilled(min, max, u32(tone.at(0.07f)));
    draw->AddLine(min, {max.x, min.y}, u32(tone.at(0.6f)));
    ImGui::SetCursorScreenPos({min.x + points(14), min.y + (max.y - min.y) / 2 - points(16)});
  } else {
    card_width = std::min(max.x - min.x - 32, points(440));
    ImGui::SetCursorScreenPos(
        {min.x + (max.x - min.x - card_width) / 2, min.y + (max.y - min.y) / 2 - points(40)});
  }
  ImGui::BeginGroup();
  if (notice.busy) {
    spinner(16);
    ImGui::SameLine();
  } else {
    status_dot(tone);
    ImGui::SameLine();
  }
  plain_label(notice.title);
  if (!notice.detail.empty()) {
    ImGui::SameLine();
    muted_label(notice.detail);
  }
  if (!notice.busy) {
    if (banner) {
      ImGui::SameLine();
    } else {
      // The buttons in the middle of the card: both, or "Close" alone.
      const float alone = std::max((card_width - icon_button_size(std::nullopt, "Close").x) / 2, 0.f);
      // An item of this width and no height pushes the buttons to the middle; SameLine with zero
      // spacing then sets the first one directly after it.
      ImGui::Dummy({notice.new_shell ? retry_row_lead(card_width) : std::round(alone * 32) / 32, 0});
      ImGui::SameLine(0, 0);
    }
    // Where the machine refuses this device, a new shell would be refused
    // too: closing the pane is what is left to do.
    if (notice.new_shell) {
      if (accent_button(std::nullopt, banner ? "Start a new shell" : "Try again"))
        actions.push_back(PaneAction::new_shell);
      // IsItemHovered asks about the item submitted last, so this has to stay right behind the
      // button it explains.
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", focused ? "Or press Enter" : "Runs on the same machine");
      ImGui::SameLine();
    }
    if (plain_button(std::nullopt, "Close")) actions.push_back(PaneAction::close);
  }
  ImGui::EndGroup();
  ImGui::PopID();
}

// Scrolls the view so that the current match shows, in the middle when it
// was out of view or within the top rows.
void reveal_match(TerminalScreen& t, const FindState& f) {
  // A current index past the end also covers an empty result list. Without history the whole
  // screen is in view and there is nothing to scroll.
  if (f.current >= f.matches.size() || t.scrollback_rows() == 0) return;
  const int r = f.matches[f.current].start_row;
  const int rows = t.rows();
  // Three rows, or a third of a small grid. A match nearer to the top than this counts as out of
  // view, while one on the bottom row does not.
  const int margin = std::min(3, rows / 3);
  const int on_screen = r + static_cast<int>(t.view_offset());
  if (on_screen >= margin && on_screen < rows) return;
  // Puts the match on the middle row. With 24 rows and a match at row -100 the offset becomes 112,
  // which shows it at view row 12. A match in the lower half of the live screen would need a
  // negative offset and gets 0, the end of the output.
  const int offset = std::max(0, rows / 2 - r);
  t.set_view_offset(std::min<std::size_t>(offset, t.scrollback_rows()));
}

// The box at the grid's top right: close, newer, older, the count and the query.
void find_box(TerminalPane& pane, TerminalScreen& t, ImVec2 grid_min, ImVec2 grid_max,
              std::vector<PaneAction>& actions) {
  // The caller checks that pane.find is set. The reference is dead once the box closes, so the
  // reset below has to stay after the last use of f.
  FindState& f = *pane.find;
  ImGui::PushID("find");
  int step = 0;
  bool close = false;
  // keep_focus tells whether the query field was active in the frame before, because the field
  // itself is drawn only further down. Shift+Enter is tested before plain Enter, whose test would
  // accept it too.
  if (f.keep_focus) {
    const bool shift = ImGui::GetIO().KeyShift;
    if (key_pressed(ImGuiKey_Escape))
      close = true;
    else if ((key_pressed(ImGuiKey_Enter) && shift) || key_pressed(ImGuiKey_DownArrow))
      step = 1;
    else if (key_pressed(ImGuiKey_Enter) || key_pressed(ImGuiKey_UpArrow))
      step = -1;
  }
  const float w = std::min(grid_max.x - grid_min.x - 24, 370.f);
  const ImVec2 a{grid_max.x - 16 - w, grid_min.y + 8}, b{grid_max.x - 16, grid_min.y + 50};
  auto* draw = ImGui::GetWindowDrawList();
  ImGui::SetCursorScreenPos(a);
  // An item as large as the box lies under its controls and takes clicks that miss them, which
  // would otherwise reach the grid. Allowing overlap lets the buttons and the field submitted
  // after it take their own.
  ImGui::InvisibleButton("box", {std::max(1.f, w), 42});
  ImGui::SetItemAllowOverlap();
  draw->AddRectFilled(a, b, u32(colour::card), 7);
  draw->AddRect(a, b, u32(colour::border), 7);
  ImGui::SetCursorScreenPos({a.x + 6, a.y + 7});
  if (icon_only_button(Icon::close, "Close search (Esc)")) close = true;
  ImGui::SameLine(0, 0);
  if (icon_only_button(Icon::chevron_down, "Newer match (Shift+Enter)")) step = 1;
  ImGui::SameLine(0, 0);
  if (icon_only_button(Icon::chevron_up, "Older match (Enter)")) step = -1;
  ImGui::SameLine(0, 4);
  const std::string count = f.query.empty()     ? std::string()
                            : f.matches.empty() ? std::string("None")
                                                : fmt::format("{} of {}", f.current + 1, f.matches.size());
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 6);
  muted_label(count);
  ImGui::SameLine(0, 4);
  // The field gets what the buttons and the count leave, up to 6 short of the box's edge, and at
  // least 40.
  const float field_w = std::max(40.f, b.x - 6 - ImGui::GetCursorScreenPos().x);
  ImGui::SetCursorScreenPos({ImGui::GetCursorScreenPos().x, a.y + 7});
  ImGui::PushItemWidth(field_w);
  // A request for one frame: it is copied and cleared before the field is drawn, or the field
  // would take the focus and select its text again each frame.
  const bool focus = f.focus_and_select;
  f.focus_and_select = false;
  (void)text_field("##query", f.query, "Find in output", focus);
  // Must follow text_field directly, since IsItemActive speaks of the last item.
  f.keep_focus = ImGui::IsItemActive();
  ImGui::PopItemWidth();
  if (step != 0) {
    if (!f.matches.empty()) {
      const auto n = static_cast<long>(f.matches.size());
      // Matches run from oldest to newest, so step 1 means newer, and both ends wrap round. Adding
      // n first keeps the remainder from going negative: with 5 matches, going back from 0 gives
      // (0 + 5 - 1) % 5 = 4.
      f.current = static_cast<std::size_t>((static_cast<long>(f.current) + n + step) % n);
      reveal_match(t, f);
    }
    // The grid of this frame is already painted when the step is taken, so the new view and the
    // moved highlight need another frame.
    repaint_after(std::chrono::milliseconds(0));
  }
  if (close) {
    pane.find.reset();
    actions.push_back(PaneAction::focus);
  }
  ImGui::PopID();
}

// The pane's name, its state and its buttons, above the grid of a tab that
// shows several panes.
void draw_header(TerminalPane& pane, const PaneFrame& frame, const ShellStatus& status,
                 std::vector<PaneAction>& actions) {
  auto* draw = ImGui::GetWindowDrawList();
  const ImVec2 a = frame.min, b{frame.max.x, frame.min.y + 26};
  ImGui::SetCursorScreenPos(a);
  // The bar is one wide item for focus and zoom clicks. It allows overlap so that the two buttons
  // drawn on it later can still be pressed.
  ImGui::InvisibleButton("header", {std::max(1.f, b.x - a.x), 26});
  ImGui::SetItemAllowOverlap();
  const bool over = ImGui::IsItemHovered();
  // The first press of a double click has already asked for focus in its own frame; the second
  // press asks for the zoom alone.
  if (ImGui::IsItemClicked(0)) {
    actions.push_back(ImGui::GetMouseClickedCount(0) == 2 ? PaneAction::toggle_zoom : PaneAction::focus);
  }
  draw->AddRectFilled(a, b, u32(colour::bar));
  draw->AddLine({a.x, b.y - 0.5f}, {b.x, b.y - 0.5f}, u32(colour::border));
  if (status.state == ShellState::running && frame.broadcast) draw->AddRectFilled(a, b, u32(colour::warning.at(0.14f)));
  if (frame.focused) draw->AddRectFilled(a, {b.x, a.y + 2}, u32(frame.broadcast ? colour::warning : colour::accent));
  const float cy = a.y + 14;
  // The warning colour stays for states not named below, such as connecting.
  Rgba dot = colour::warning;
  if (status.state == ShellState::running) dot = colour::success;
  if (status.state == ShellState::exited) dot = colour::muted;
  if (status.state == ShellState::failed || status.state == ShellState::lost) dot = colour::error;
  draw->AddCircleFilled({a.x + 14, cy}, 3.5f, u32(dot));
  std::string title = pane.name;
  if (pane.session.run_as()) title += " as " + *pane.session.run_as();
  if (frame.broadcast && status.state != ShellState::running) title += " (not receiving)";
  if (frame.zoomed) title += " (other panes hidden)";
  const bool buttons = frame.focused || frame.zoomed || over || ImGui::IsItemHovered();
  ImFont* font = frame.focused ? ui_fonts().semibold14 : ui_fonts().text13;
  ImGui::PushFont(font);
  const float h = ImGui::GetTextLineHeight();
  // The title is cut off before the buttons, 56 from the right edge while they show and 10
  // otherwise.
  ImGui::PushClipRect({a.x + 26, a.y}, {b.x - (buttons ? 56 : 10), b.y}, true);
  draw->AddText({a.x + 26, cy - h / 2}, u32(frame.focused ? colour::text : colour::muted), title.c_str());
  ImGui::PopClipRect();
  ImGui::PopFont();
  if (buttons) {
    if (centred_icon_button("close", {b.x - 15, cy}, {22, 20}, Icon::close, "Close and stop the shell"))
      actions.push_back(PaneAction::close);
    if (centred_icon_button("zoom", {b.x - 39, cy}, {22, 20}, frame.zoomed ? Icon::shrink : Icon::expand,
                            frame.zoomed ? "Show all panes" : "Fill the tab"))
      actions.push_back(PaneAction::toggle_zoom);
  }
}

}  // namespace

// Decides whether, where and in which shape the cursor shows. Mode 0 follows the program's style,
// 1 draws an outline whatever the style, and 2 shows none. The raster and paint_cursor both work
// from this box, which keeps the two ways of drawing in agreement.
std::optional<CursorBox> cursor_box(const TerminalScreen& t, int mode) {
  if (mode == 2 || !t.modes().cursor_visible) return std::nullopt;
  // Scrolling back moves the cursor down the view and finally out of it: on 30 rows, a cursor at
  // row 25 with an offset of 10 would be at view row 35 and is not shown.
  const int v = t.cursor_row() + static_cast<int>(t.view_offset());
  if (v < 0 || v >= t.rows()) return std::nullopt;
  const TerminalRow& row = t.row(t.cursor_row());
  // A cursor standing past the last column is shown in the last one.
  int col = std::min<int>(t.cursor_col(), t.cols() - 1);
  // On the right half of a double-width character the cursor covers the
  // whole of it, as on xterm, and shows it dark on the block.
  if (col > 0 && col < static_cast<int>(row.cells.size()) && row.cells[col].wide_continuation) --col;
  CursorBox box{v, col, col < static_cast<int>(row.cells.size()) && row.cells[col].wide};
  const int style = t.cursor_style();
  box.shape = mode == 1                  ? CursorBox::Shape::outline
              : style == 3 || style == 4 ? CursorBox::Shape::underline
              : style == 5 || style == 6 ? CursorBox::Shape::bar
                                         : CursorBox::Shape::block;
  return box;
}

// The clickable area is `size` around the centre, while the icon keeps its 14 by 14 whatever that
// size is. The id must be unique within the current ID stack, as for any ImGui button.
bool centred_icon_button(const char* id, ImVec2 centre, ImVec2 size, Icon icon, const char* tooltip) {
  const ImVec2 a{centre.x - size.x / 2, centre.y - size.y / 2}, b{centre.x + size.x / 2, centre.y + size.y / 2};
  ImGui::SetCursorScreenPos(a);
  const bool clicked = ImGui::InvisibleButton(id, size);
  record_item(tooltip, true);
  const bool over = ImGui::IsItemHovered();
  auto* draw = ImGui::GetWindowDrawList();
  if (over) {
    draw->AddRectFilled(a, b, u32(colour::border), 5);
    ImGui::SetTooltip("%s", tooltip);
  }
  paint_icon(draw, {centre.x - 7, centre.y - 7}, {centre.x + 7, centre.y + 7}, icon,
             u32(over ? colour::text : colour::muted));
  return clicked;
}

// Opens the box or, when it is open already, gives its field the focus again. A finished selection
// within one line becomes the query, trimmed at both ends; with several lines or no selection the
// former query stays.
void open_find_box(TerminalPane& pane) {
  std::optional<std::string> candidate;
  if (pane.selection && !pane.selecting && !pane.selected_text.empty() &&
      pane.selected_text.find('\n') == std::string::npos) {
    std::string_view text = pane.selected_text;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    candidate = std::string(text);
  }
  if (!pane.find) pane.find.emplace();
  if (candidate) pane.find->query = *candidate;
  pane.find->focus_and_select = true;
  // The selection and its text are one state and are cleared together; terminal_pane compares the
  // two each frame.
  pane.selection.reset();
  pane.selected_text.clear();
}

// Decodes the first UTF-8 character without checking that it is well formed; empty text gives 0.
// For the bytes C3 A9, n is 1, the lead byte leaves 3, and 3 << 6 | 0x29 is 0xE9. Text that ends
// too soon gives what was gathered so far.
char32_t first_code_point(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return b;
  int n = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
  char32_t c = b & (0x3F >> n);
  for (int i = 1; i <= n && i < static_cast<int>(s.size()); ++i)
    c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return c;
}

CellText place_cell_text(ImFont* font, const CellSize& cell, std::string_view text, ImVec2 corner, float width,
                         float ppp) {
  // Half the free height above the text, rounded to a whole pixel so that the baseline does not
  // fall between two.
  const float text_y = std::round((cell.h - cell.font) * 0.5f * ppp) / ppp;
  // Glyphs the fonts lack come with their next build.
  if (text.size() > 1) want_terminal_glyphs_of(text);
  // Text starting with ASCII stays at the cell's left edge at full size and needs no measuring.
  if (text.empty() || static_cast<unsigned char>(text[0]) < 0x80 || !font)
    return {{corner.x, corner.y + text_y}, cell.font};
  // The character's own advance: its marks stand on it. Centred in its
  // cells at the font's size on the row's baseline, as xterm draws a glyph
  // of a fallback face a little wider than its cell (𝐀, 🂡); made smaller
  // only where it would reach more than half a cell into each neighbour.
  const float advance = for_each_cell_glyph(font, cell.font, text, [](const ImFontGlyph&, const GlyphPlace&) {});
  // With cells 8 wide, an advance of 12 is kept and overhangs by 2 on each side. An advance of 20
  // is over the limit of 16, so the size shrinks to 0.4 and the glyph fills exactly its 8.
  const float fs = advance > width + cell.w ? cell.font * width / advance : cell.font;
  const float ascent = font->Ascent * cell.font / font->FontSize;
  const float shown = advance * fs / cell.font;
  // A smaller glyph is moved down by the ascent it lost, which keeps its baseline on the row's:
  // with an ascent of 12 at 0.4 of the size it starts 7.2 lower and has 4.8 left above the line.
  return {{corner.x + width / 2 - shown / 2, corner.y + text_y + ascent * (1 - fs / cell.font)}, fs};
}

namespace {

// The marks that enclose the character before them (Unicode's Me).
bool enclosing_mark(char32_t c) {
  return c == 0x0488 || c == 0x0489 || c == 0x1ABE || (c >= 0x20DD && c <= 0x20E0) || (c >= 0x20E2 && c <= 0x20E4) ||
         (c >= 0xA670 && c <= 0xA672);
}

}  // namespace

// Places the glyphs of one cell relative to its text's corner and calls `each` for them once all
// are placed. The first printable character sets the advance, which is also the result; the rest
// are laid over it as marks. Text without a glyph for its first character returns 0.
float for_each_cell_glyph(const ImFont* font, float size, std::string_view text,
                          const std::function<void(const ImFontGlyph&, const GlyphPlace&)>& each) {
  const float scale = size / font->FontSize;
  struct Placed {
    const ImFontGlyph* glyph;
    GlyphPlace place;
    bool encloses;
  };
  // A cell holds a few code points (terminal_screen.hpp): no allocation
  // for each cell drawn.
  std::array<Placed, 32> glyphs;
  std::size_t count = 0;
  float advance = 0;
  bool first = true;
  // Stops at 32 glyphs, the size of the array; anything after that is left out. n is the byte
  // length that next_code_point reports for the character it read.
  for (std::size_t at = 0, n = 0; at < text.size() && count < glyphs.size(); at += n) {
    const char32_t c = next_code_point(text, at, n);
    if (c < 32) continue;
    // Beyond the basic plane, and from a face of colour pictures, the glyph
    // is the fonts' own picture of it, or the replacement character's until
    // the fonts have one.
    const ImFontGlyph* picture = c >= 0x80 ? picture_glyph(font, c) : nullptr;
    const auto basic = static_cast<ImWchar>(c > 0xFFFF ? 0xFFFD : c);
    if (first) {
      first = false;
      const ImFontGlyph* g = picture ? picture : font->FindGlyph(basic);
      if (!g) continue;
      advance = g->AdvanceX * scale;
      glyphs[count++] = {g, {0, 0, scale}, false};
      continue;
    }
    // A mark the font lacks is dropped. The fallback glyph would be drawn right over the character
    // it belongs to.
    const ImFontGlyph* g = picture ? picture : c > 0xFFFF ? nullptr : font->FindGlyphNoFallback(basic);
    if (!g) continue;
    // Lines up the end of the mark's advance with the end of the character's. Over an advance of
    // 8, a mark with no advance starts at 8 and reaches back through its own bearing, while one
    // that is also 8 wide starts at 0.
    GlyphPlace place{advance - g->AdvanceX * scale, 0, scale};
    const float box = (g->X1 - g->X0) * scale;
    // With an advance of 8 and a mark from -4 to 12, the box is 16 and the scale halves. x becomes
    // 4 - 4 * 0.5 = 2, so the mark covers 0 to 8.
    if (advance > 0 && box > advance) {
      // As narrow as the character, on its middle, around the same height.
      place.scale = scale * advance / box;
      place.x = advance / 2 - (g->X0 + g->X1) / 2 * place.scale;
      place.y = (g->Y0 + g->Y1) / 2 * (scale - place.scale);
    }
    glyphs[count++] = {g, place, enclosing_mark(c)};
  }
  for (const bool enclosing : {true, false})
    for (std::size_t i = 0; i < count; ++i)
      if (glyphs[i].encloses == enclosing) each(*glyphs[i].glyph, glyphs[i].place);
  return advance;
}

void draw_cell_glyphs(ImDrawList* draw, ImFont* font, float size, ImVec2 at, ImU32 colour, std::string_view text) {
  // As the toolkit draws a character, from its glyph rather than its code
  // point, which would be of the basic plane.
  (void)for_each_cell_glyph(font, size, text, [&](const ImFontGlyph& g, const GlyphPlace& p) {
    if (!g.Visible) return;
    // x is rounded down after the placement is added, y before it, so the vertical shift that
    // centres a narrowed mark is kept unrounded.
    const float x0 = std::floor(at.x + p.x), y0 = std::floor(at.y) + p.y;
    // Room for two triangles: 6 indices and 4 vertices. The quad uses the texture bound to the
    // list at that moment, which must be the atlas these glyphs' texture coordinates refer to.
    draw->PrimReserve(6, 4);
    // A colour picture keeps its colours, as the toolkit draws it.
    draw->PrimRectUV({x0 + g.X0 * p.scale, y0 + g.Y0 * p.scale}, {x0 + g.X1 * p.scale, y0 + g.Y1 * p.scale},
                     {g.U0, g.V0}, {g.U1, g.V1}, g.Colored ? colour | ~IM_COL32_A_MASK : colour);
  });
}

// The order of the steps matters. Bold brightens before inverse swaps, so the bright colour can
// become the background; dim comes last and so mixes towards the background really shown. A
// foreground level of 223 on 14 dims to 144.
CellColours resolve_cell_colours(const TerminalPen& pen) {
  Rgba fg = colour_of(pen.fg, default_fg);
  Rgba bg = colour_of(pen.bg, colour::dark);
  bool default_bg = pen.bg.kind == TerminalColour::default_colour;
  // Only the eight basic palette colours have a bright partner, 8 places further on: 1 becomes 9.
  // Default and RGB foregrounds keep their colour.
  if ((pen.attrs & attr_bold) && pen.fg.kind == TerminalColour::indexed && pen.fg.r < 8)
    fg = base_colours[pen.fg.r + 8];
  if (pen.attrs & attr_inverse) {
    std::swap(fg, bg);
    // After the swap the background is a former foreground and has to be painted, even when the
    // pen itself names no background.
    default_bg = false;
  }
  if (pen.attrs & attr_dim) {
    auto mix = [](std::uint8_t f, std::uint8_t b) {
      return static_cast<std::uint8_t>(std::clamp(0.62f * f + 0.38f * b + 0.5f, 0.f, 255.f));
    };
    fg = {mix(fg.r, bg.r), mix(fg.g, bg.g), mix(fg.b, bg.b), mix(fg.a, bg.a)};
  }
  return {u32(fg), u32(bg), default_bg};
}

// Both sides are whole numbers of pixels, so every column and row begins on a pixel when the
// origin does. With a font of 14 at 1.5 pixels per point, an advance of 8.43 is 12.6 pixels and
// becomes 13, and the height of 22.26 becomes 23.
CellSize terminal_cell_size(float font_size, float ppp) {
  CellSize out;
  out.font = points(font_size);
  ImFont* font = ui_fonts().mono;
  // Ten characters measured together and divided even out any rounding of a single one; without a
  // font the width is taken as 0.6 of the size.
  const float advance = font ? font->CalcTextSizeA(out.font, FLT_MAX, 0, "MMMMMMMMMM").x / 10 : 0.6f * out.font;
  out.w = std::max(std::round(advance * ppp), 1.f) / ppp;
  out.h = std::ceil(1.06f * out.font * ppp) / ppp;
  return out;
}

// Repeats the PushID and the "grid" label that terminal_pane uses. The ids agree only when this is
// called in the same window with the same outer ID stack, and a change of label has to be made in
// both places.
ImGuiID terminal_grid_id(const TerminalPane& pane) {
  ImGui::PushID(static_cast<int>(pane.id));
  const ImGuiID id = ImGui::GetID("grid");
  ImGui::PopID();
  return id;
}

// Gives the raster a chance to draw this pane's rows before the frame itself. It returns true
// where there is nothing to do ahead, otherwise the raster's own answer. The cursor mode is the
// one terminal_pane stored last.
bool paint_pane_ahead(TerminalPane& pane, UiContext& ui) {
  // A pane scrolled back, or with a notice over its grid, moves its rows
  // in the frame.
  if (!pane.raster || pane.session.status().state != ShellState::running) return true;
  ShellSession& s = pane.session.session();
  std::lock_guard lock(s.terminal_mutex);
  const TerminalScreen& t = s.terminal;
  if (t.view_offset() != 0) return true;
  return pane.raster->paint_ahead(ui, t, cursor_box(t, pane.cursor_mode));
}

// One frame of one pane, called inside an ImGui window. The steps depend on each other: the
// selection is moved with the history before the mouse changes it, the wheel and search set the
// view offset before the grid is painted, and the controls come last to lie on top.
void terminal_pane(TerminalPane& pane, UiContext& ui, const PaneFrame& frame, std::vector<PaneAction>& actions) {
  ImGuiIO& io = ImGui::GetIO();
  auto* draw = ImGui::GetWindowDrawList();
  const float ppp = ui.pixels_per_point();
  // One copy for the whole frame, so the notice, cursor, header and border all go by the same
  // state even if the shell ends meanwhile.
  const ShellStatus status = pane.session.status();
  const bool running = status.state == ShellState::running;
  ShellSession& s = pane.session.session();
  draw->PushClipRect(frame.min, frame.max, true);
  // The pane's background, four rectangles placed around the grid's
  // picture once it is drawn: under the opaque picture it would be drawn
  // for nothing.
  const int background = draw->VtxBuffer.Size;
  for (int i = 0; i < 4; ++i) draw->AddRectFilled(frame.min, frame.max, u32(colour::dark));

  // Layout and size.
  const float px = 1 / ppp;
  const float top = frame.min.y + (frame.several_panes ? 26 : 0);
  // The cells are whole pixels in size, so snapping the origin puts all of them on the pixel grid,
  // which the built-in shapes rely on.
  ImVec2 origin{std::round((frame.min.x + 10) / px) * px, std::round((top + 6) / px) * px};
  const float width = frame.max.x - 12 - origin.x, height = frame.max.y - 4 - origin.y;
  // The small addition absorbs floating-point error: room for 80 columns that divides to 79.9999
  // still gives 80. At least one column and one row remain, however small the pane.
  const auto cols = static_cast<std::uint16_t>(std::clamp(std::floor(width / frame.cell.w + 0.001f), 1.f, 1000.f));
  const auto rows = static_cast<std::uint16_t>(std::clamp(std::floor(height / frame.cell.h + 0.001f), 1.f, 1000.f));
  if (auto delay = pane.session.request_size(cols, rows)) ui.request_repaint_after(*delay);
  if (pane.session.flush()) ui.request_repaint_after(std::chrono::milliseconds(16));
  const auto wanted = s.wanted_size();

  // Held to the end of the function. All reading and scrolling of the screen below happens under
  // it, so the rows cannot change between finding a cell and painting it.
  std::lock_guard lock(s.terminal_mutex);
  TerminalScreen& t = s.terminal;
  const std::uint64_t generation = s.output_generation.load();
  const auto scrollback = static_cast<std::uint32_t>(std::min<std::size_t>(t.scrollback_rows(), INT32_MAX));
  if (scrollback != pane.seen_scrollback || generation != pane.seen_generation) {
    // Lines that go into the history take lower row numbers, and the selection follows them: when
    // the history grows by 3, a selected row 5 becomes row 2. Where rows scroll while the history
    // keeps its size, the text comparison below decides whether the selection stays.
    const int moved = static_cast<int>(scrollback) - static_cast<int>(pane.seen_scrollback);
    if (pane.selection && moved != 0) {
      pane.selection->a.row -= moved;
      pane.selection->b.row -= moved;
    }
    pane.seen_scrollback = scrollback;
    pane.seen_generation = generation;
  }
  // Text under the selection that changed takes the selection away.
  if (!pane.selecting && pane.selection && selection_text(*pane.selection, t) != pane.selected_text) {
    pane.selection.reset();
    pane.selected_text.clear();
  }

  // The notice: a banner under the grid once there was output, a card before.
  std::optional<ShellNotice> notice = shell_notice(status, pane.name, pane.machine);
  const float banner_h = generation != 0 && notice ? points(frame.max.x - frame.min.x < 480 ? 86.f : 48.f) : 0;
  // On the alternate screen or scrolled back every row matters. Otherwise only the rows down to
  // the cursor count, and empty ones below it may disappear behind the banner.
  const int rows_in_use =
      t.alternate_active() || t.view_offset() > 0 ? wanted.second : std::min<int>(t.cursor_row() + 1, wanted.second);
  if (banner_h > 0) {
    const float overlap =
        std::clamp(origin.y + rows_in_use * frame.cell.h + 4 - (frame.max.y - banner_h), 0.f, banner_h);
    // The grid moves up only as far as the banner would cover used rows. When the last one ends,
    // with its margin, 30 into a banner of 48, the shift is 30; with few rows of output it is 0.
    origin.y -= std::ceil(overlap / px) * px;
  }
  const ImVec2 grid_min{frame.min.x, top}, grid_max{frame.max.x, frame.max.y - banner_h};

  // The grid widget.
  ImGui::PushID(static_cast<int>(pane.id));
  ImGui::SetCursorScreenPos(grid_min);
  ImGui::InvisibleButton(
      "grid", {std::max(1.f, grid_max.x - grid_min.x), std::max(1.f, grid_max.y - grid_min.y)},
      ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight | ImGuiButtonFlags_MouseButtonMiddle);
  // The scrollbar, the jump button and the card's buttons lie over the grid.
  ImGui::SetItemAllowOverlap();
  // Both are read here because later items replace the grid as the last item.
  const bool hovered = ImGui::IsItemHovered();
  const bool active = ImGui::IsItemActive();
  if (ImGui::IsItemClicked(0) || ImGui::IsItemClicked(1) || ImGui::IsItemClicked(2))
    actions.push_back(PaneAction::focus);

  // The mouse: reported to a program that asked, else selection.
  const int offset = static_cast<int>(t.view_offset());
  // Holding Shift keeps the mouse for selecting even when the program wants it. The same goes for
  // a view scrolled back, whose cells are not where the program thinks they are.
  const bool reporting = t.modes().mouse != MouseMode::none && running && offset == 0 && !io.KeyShift;
  std::string reports;
  if (reporting) {
    pane.selecting = false;
    const auto encoding = t.modes().mouse_encoding;
    // Goes through the events and not the mouse's state at the end of the frame, so a press and
    // release within one frame are both reported, each at its own cell.
    for (const auto& e : ui.frame_events()) {
      const ImVec2 at{e.x, e.y};
      const Cell c = cell_at(at, origin, frame.cell, wanted);
      const std::pair<std::uint16_t, std::uint16_t> here{static_cast<std::uint16_t>(c.col),
                                                         static_cast<std::uint16_t>(c.row)};
      if (e.kind == InputEvent::Kind::pointer) {
        // Movement within a cell is not reported; a report goes out only when the cell changes.
        if (here == pane.last_cell) continue;
        const bool motion = (t.modes().mouse == MouseMode::drag && pane.button_held) ||
                            (t.modes().mouse == MouseMode::motion && (hovered || pane.button_held));
        if (!motion) continue;
        pane.last_cell = here;
        // Motion adds 32 to the button's code, so the held middle button gives 33; 35 is 32 + 3,
        // where 3 stands for no button.
        reports +=
            encode_mouse_report(encoding, pane.button_held ? pane.held_button + 32 : 35, true, here.first, here.second);
      } else if (e.kind == InputEvent::Kind::button && (e.button == 0 || e.button == 2)) {
        // Event button 2 is sent as code 1, xterm's middle button.
        const std::uint8_t code = e.button == 0 ? 0 : 1;
        // A press counts only over the grid, but its release is reported wherever it happens,
        // since the program would otherwise believe the button is still down.
        if (e.pressed && hovered) {
          pane.button_held = true;
          pane.held_button = code;
          pane.last_cell = here;
          reports += encode_mouse_report(encoding, code, true, here.first, here.second);
        } else if (!e.pressed && pane.button_held && pane.held_button == code) {
          pane.button_held = false;
          pane.last_cell = here;
          reports += encode_mouse_report(encoding, code, false, here.first, here.second);
        }
      }
    }
  } else {
    // Once reporting stops, a button still held is forgotten, so that no motion is reported with
    // it later.
    pane.button_held = false;
    const int n = static_cast<int>(t.scrollback_rows());
    if (active && ImGui::IsMouseDragging(0) && !pane.selecting) {
      // The drag is recognised only after the pointer has moved some way, so the anchor is the
      // place of the press and not the present one.
      const Cell a = cell_at(io.MouseClickedPos[0], origin, frame.cell, wanted);
      pane.selection = TerminalSelection{{a.row - offset, static_cast<std::uint16_t>(a.col)},
                                         {a.row - offset, static_cast<std::uint16_t>(a.col)}};
      pane.selecting = true;
      actions.push_back(PaneAction::focus);
    }
    if (pane.selecting && pane.selection) {
      // Dragging past the top or bottom scrolls one row each frame. The repaint request keeps this
      // going while the pointer rests there and sends no events.
      if (io.MousePos.y < grid_min.y && t.view_offset() < static_cast<std::size_t>(n)) {
        t.set_view_offset(t.view_offset() + 1);
        ui.request_repaint_after(std::chrono::milliseconds(16));
      } else if (io.MousePos.y > grid_max.y && t.view_offset() > 0) {
        t.set_view_offset(t.view_offset() - 1);
        ui.request_repaint_after(std::chrono::milliseconds(16));
      }
      const Cell b = cell_at(io.MousePos, origin, frame.cell, wanted);
      // Uses the offset as it is after the scroll step, so the moving end stays under the pointer.
      pane.selection->b = {b.row - static_cast<int>(t.view_offset()), static_cast<std::uint16_t>(b.col)};
    }
    if (pane.selecting && !io.MouseDown[0]) {
      pane.selecting = false;
      // A drag that ends in the cell where it began selects nothing.
      const bool kept = pane.selection && (pane.selection->a.row != pane.selection->b.row ||
                                           pane.selection->a.col != pane.selection->b.col);
      if (!kept) pane.selection.reset();
      pane.selected_text = pane.selection ? selection_text(*pane.selection, t) : std::string();
    }
    if (hovered && ImGui::IsMouseClicked(0)) {
      const int clicks = ImGui::GetMouseClickedCount(0);
      const Cell c = cell_at(io.MousePos, origin, frame.cell, wanted);
      const int view_offset = static_cast<int>(t.view_offset());
      // The row is held at the oldest one in the history, so the lookup never asks for a row
      // before it.
      const TerminalRow& row = t.row(std::max(c.row - view_offset, -static_cast<int>(t.scrollback_rows())));
      if (clicks >= 3) {
        // Three clicks or more take the full row of the grid. On a grid one column wide this is
        // dropped again.
        pane.selection = TerminalSelection{{c.row - view_offset, 0},
                                           {c.row - view_offset, static_cast<std::uint16_t>(t.cols() - 1)}};
        if (t.cols() - 1 == 0) pane.selection.reset();
      } else if (clicks == 2) {
        pane.selection.reset();
        auto is_word = [&](int col) {
          return col >= 0 && col < static_cast<int>(row.cells.size()) && word_character(row.cells[col]);
        };
        // Grows from the clicked cell to both sides while word characters follow. A word of a
        // single cell is not selected, the same rule as for a drag.
        if (is_word(c.col)) {
          int first = c.col, last = c.col;
          while (is_word(first - 1)) --first;
          while (is_word(last + 1)) ++last;
          if (first != last)
            pane.selection = TerminalSelection{{c.row - view_offset, static_cast<std::uint16_t>(first)},
                                               {c.row - view_offset, static_cast<std::uint16_t>(last)}};
        }
      } else {
        pane.selection.reset();
      }
      pane.selected_text = pane.selection ? selection_text(*pane.selection, t) : std::string();
    }
  }
  // The wheel: reports, arrow keys in a full-screen program, else history.
  if (!hovered) {
    // Part of a step left over from earlier scrolling must not add to the next time the pointer
    // enters.
    pane.wheel_remainder = 0;
  } else {
    float acc = pane.wheel_remainder;
    for (const auto& e : ui.frame_events())
      if (e.kind == InputEvent::Kind::wheel) acc += points((e.x + e.y) * 40);
    const float step = reporting ? points(40) : std::min(frame.cell.h, 13.333333f);
    // Only whole steps count, and the rest is carried over, so slow touchpad movement adds up.
    // With a step of 13.33, 50 gives 3 rows and leaves 10.
    const int n = static_cast<int>(std::clamp(acc / step, -2147483647.f, 2147483647.f));
    if (n == 0) {
      pane.wheel_remainder = acc;
    } else {
      pane.wheel_remainder = acc - n * step;
      if (reporting) {
        // At the pointer: a program with windows side by side scrolls the
        // one under it, not the one clicked last.
        const Cell c = cell_at(io.MousePos, origin, frame.cell, wanted);
        pane.last_cell = {static_cast<std::uint16_t>(c.col), static_cast<std::uint16_t>(c.row)};
        // 64 is wheel up and 65 wheel down. Several steps are sent as that many equal reports.
        const std::string one = encode_mouse_report(t.modes().mouse_encoding, n > 0 ? 64 : 65, true,
                                                    pane.last_cell.first, pane.last_cell.second);
        for (int i = 0; i < std::abs(n); ++i) reports += one;
      } else if (t.alternate_active()) {
        if (running) {
          // The alternate screen has no history to scroll here, so the wheel is sent as arrow
          // keys, in the form the program's cursor key mode asks for.
          const auto key = encode_terminal_key(n > 0 ? SDLK_UP : SDLK_DOWN, {}, t.modes().application_cursor);
          for (int i = 0; i < std::abs(n) && key; ++i) reports += *key;
        }
      } else {
        const long next =
            std::clamp<long>(static_cast<long>(t.view_offset()) + n, 0, static_cast<long>(t.scrollback_rows()));
        t.set_view_offset(static_cast<std::size_t>(next));
      }
    }
  }
  // Mouse and wheel reports leave together, in the order they were gathered.
  pane.session.send(reports);
  if (hovered && !reporting) ImGui::SetMouseCursor(ImGuiMouseCursor_TextInput);
  // Remembers the newest output seen at the end of the view; the jump button compares with it to
  // tell whether something new has come below.
  if (t.scrollback_rows() == 0 || t.view_offset() == 0) pane.bottom_generation = generation;

  // Find: search again when the query or the output changed (the output
  // at most four times a second), and show the current match.
  bool searched_new_query = false;
  if (pane.find) {
    FindState& f = *pane.find;
    const auto now = std::chrono::steady_clock::now();
    std::chrono::milliseconds remaining{0};
    if (f.searched_query) {
      const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - f.searched_at);
      if (since < std::chrono::milliseconds(250)) remaining = std::chrono::milliseconds(250) - since;
      // When new output arrives 100 ms after the last search, a frame is requested for 150 ms
      // later. Without it the matches would stay old if nothing else caused a repaint.
      if (generation != f.searched_generation && remaining.count() > 0) ui.request_repaint_after(remaining);
    }
    const bool query_changed = !f.searched_query || *f.searched_query != f.query;
    if (query_changed || (generation != f.searched_generation && remaining.count() == 0)) {
      std::optional<TerminalMatch> was;
      // Copied before the list is replaced, to find the same match again in the new one.
      if (f.current < f.matches.size()) was = f.matches[f.current];
      f.matches = find_in_terminal(t, f.query);
      f.searched_query = f.query;
      f.searched_generation = generation;
      f.searched_at = now;
      if (query_changed) {
        // The lowest row in view: with 24 rows and an offset of 10 that is row 13. A new query
        // starts at the newest match ending there or above; if all lie below, the newest of all
        // stays chosen.
        const int last_visible = t.rows() - 1 - static_cast<int>(t.view_offset());
        f.current = f.matches.empty() ? 0 : f.matches.size() - 1;
        for (std::size_t i = f.matches.size(); i-- > 0;)
          if (f.matches[i].end_row <= last_visible) {
            f.current = i;
            break;
          }
        reveal_match(t, f);
        searched_new_query = true;
      } else {
        // After new output the match at the same cells stays current, otherwise the newest becomes
        // so. The view is not moved here, so output arriving during a search does not scroll it.
        auto it = was ? std::find(f.matches.begin(), f.matches.end(), *was) : f.matches.end();
        f.current = it != f.matches.end() ? static_cast<std::size_t>(it - f.matches.begin())
                                          : (f.matches.empty() ? 0 : f.matches.size() - 1);
      }
    }
  }

  // The grid.
  draw->PushClipRect(grid_min, grid_max, true);
  const int cursor_mode = !running ? 2 : frame.receiving ? 0 : 1;
  // Kept for paint_pane_ahead, which has no frame data to work it out from.
  pane.cursor_mode = cursor_mode;
  if (!pane.raster) pane.raster = std::make_shared<TerminalRaster>();
  const Rgba cursor_colour = frame.broadcast ? colour::warning : colour::accent;
  const bool pictured =
      pane.raster->draw(draw, ui, t, origin, frame.cell, cursor_box(t, cursor_mode), u32(cursor_colour));
  const ImVec2 size = pictured ? pane.raster->size() : ImVec2{0, 0};
  const ImVec2 a{std::max(origin.x, grid_min.x), std::max(origin.y, grid_min.y)};
  const ImVec2 b{std::min(origin.x + size.x, grid_max.x), std::min(origin.y + size.y, grid_max.y)};
  if (a.x < b.x && a.y < b.y) {
    // The four background rectangles become the bands above, below, left and right of the visible
    // picture. Each has four vertices, hence the steps of 4.
    place_rect(draw, background, frame.min, {frame.max.x, a.y});
    place_rect(draw, background + 4, {frame.min.x, b.y}, frame.max);
    place_rect(draw, background + 8, {frame.min.x, a.y}, {a.x, b.y});
    place_rect(draw, background + 12, {b.x, a.y}, {frame.max.x, b.y});
  } else {
    // Without a visible picture the first rectangle still covers the whole pane, and the other
    // three shrink to nothing so the same area is not filled four times.
    for (int i = 1; i < 4; ++i) place_rect(draw, background + 4 * i, frame.min, frame.min);
  }
  if (pictured)
    paint_builtin_glyphs(draw, t, origin, frame.cell, ppp);
  else
    paint_grid(draw, t, origin, frame.cell, ppp);
  // The raster may have the cursor in its picture already; it is drawn here only when it has not.
  if (!pictured || !pane.raster->cursor_in_picture())
    paint_cursor(draw, t, origin, frame.cell, cursor_mode, cursor_colour, ppp);
  if (pane.find)
    for (std::size_t i = 0; i < pane.find->matches.size(); ++i) {
      const auto& m = pane.find->matches[i];
      highlight(draw, t, {m.start_row, m.start_col}, {m.end_row, m.end_col}, origin, frame.cell,
                u32(colour::warning.at(i == pane.find->current ? 0.55f : 0.22f)));
    }
  if (pane.selection && !pane.selected_text.empty() || (pane.selection && pane.selecting))
    highlight(draw, t, pane.selection->a, pane.selection->b, origin, frame.cell, u32(selection_fill));
  draw->PopClipRect();

  // The scrollbar and the way back to the end.
  const auto history = t.scrollback_rows();
  if (history > 0) {
    const float top = frame.min.y + 4, bottom = grid_max.y - 4;
    const float track = std::max(bottom - top, 1.f);
    // The thumb shows the share of the rows in view: a track of 500 with 25 rows and 475 of
    // history gives 25. It is at least 24 long, or the whole track when that is shorter.
    const float thumb = std::clamp(track * t.rows() / float(t.rows() + history), std::min(24.f, track), track);
    // At least 1, because the pointer's position is divided by it below.
    const float travel = std::max(track - thumb, 1.f);
    ImGui::SetCursorScreenPos({frame.max.x - 11, top});
    ImGui::InvisibleButton("scrollbar", {10, track});
    const bool bar_hovered = ImGui::IsItemHovered() || ImGui::IsItemActive();
    if (ImGui::IsItemActive()) {
      // The offset counts from the end, so the share is measured from the bottom: 0 there and 1 at
      // the top, with the thumb's middle under the pointer. The grid is already painted, so the
      // new offset moves its rows in the next frame.
      const float f = std::clamp((bottom - thumb / 2 - io.MousePos.y) / travel, 0.f, 1.f);
      t.set_view_offset(std::min<std::size_t>(static_cast<std::size_t>(std::lround(f * history)), history));
    }
    const float thumb_bottom = bottom - travel * t.view_offset() / float(history);
    const float w = bar_hovered ? 8 : 5;
    const Rgba c = bar_hovered                                 ? colour::muted
                   : t.view_offset() > 0 || searched_new_query ? colour::muted.at(0.7f)
                                                               : colour::border;
    draw->AddRectFilled({frame.max.x - 2 - w, thumb_bottom - thumb}, {frame.max.x - 2, thumb_bottom}, u32(c),
                        std::round(w / 2));
  }
  if (t.view_offset() > 0 && grid_max.y - grid_min.y >= 80) {
    const bool fresh = generation != pane.bottom_generation;
    const char* label = fresh ? "New output below" : "Jump to the end";
    ImGui::PushFont(ui_fonts().text13);
    const ImVec2 text = ImGui::CalcTextSize(label);
    ImGui::PopFont();
    const ImVec2 size{text.x + 40, 30};
    const ImVec2 at{frame.max.x - 20 - size.x, grid_max.y - 12 - size.y};
    ImGui::SetCursorScreenPos(at);
    const bool clicked = ImGui::InvisibleButton("jump", size);
    record_item(label, true);
    const bool over = ImGui::IsItemHovered();
    draw->AddRectFilled(at, {at.x + size.x, at.y + size.y}, u32(over ? colour::hover : colour::card), 15);
    draw->AddRect(at, {at.x + size.x, at.y + size.y}, u32(fresh ? colour::accent.at(0.6f) : colour::border), 15);
    const Rgba lc = fresh ? colour::accent : colour::text;
    paint_icon(draw, {at.x + 11, at.y + 8}, {at.x + 25, at.y + 22}, Icon::chevron_down, u32(lc));
    ImGui::PushFont(ui_fonts().text13);
    draw->AddText({at.x + 29, at.y + (size.y - text.y) / 2}, u32(lc), label);
    ImGui::PopFont();
    if (over) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (clicked) t.set_view_offset(0);
  }
  // A copy of what the context menu may copy, taken under the lock.
  const std::string copyable = pane.selection && !pane.selecting ? pane.selected_text : std::string();
  const bool alternate = t.alternate_active();
  (void)alternate;

  // The context menu.
  bool open_find = false;
  if (ImGui::BeginPopupContextItem("pane-menu")) {
    if (ImGui::MenuItem("Copy", nullptr, false, !copyable.empty())) ui.copy_text(copyable);
    if (ImGui::MenuItem("Find…")) open_find = true;
    if (ImGui::MenuItem("Paste")) {
      // Goes through the same encoder as a paste event, so line ends and bracketing come out
      // alike. The cursor key mode does not matter for a paste, hence the plain false.
      pane.session.send(
          encode_terminal_input(std::vector<InputEvent>{{.kind = InputEvent::Kind::paste, .text = ui.clipboard_text()}},
                                false, t.modes().bracketed_paste, false)
              .bytes);
      actions.push_back(PaneAction::focus);
    }
    ImGui::Separator();
    if (ImGui::MenuItem("Split right")) actions.push_back(PaneAction::split_right);
    if (ImGui::MenuItem("Split down")) actions.push_back(PaneAction::split_down);
    if (frame.several_panes && ImGui::MenuItem(frame.zoomed ? "Show all panes" : "Fill the tab"))
      actions.push_back(PaneAction::toggle_zoom);
    ImGui::Separator();
    if (ImGui::MenuItem("Close and stop the shell")) actions.push_back(PaneAction::close);
    ImGui::EndPopup();
  }
  // Done after the menu has ended because it clears the selection; Copy works from the text taken
  // before.
  if (open_find) open_find_box(pane);
  if (frame.several_panes) draw_header(pane, frame, status, actions);
  if (pane.find) find_box(pane, t, grid_min, grid_max, actions);
  ImGui::PopID();

  // Notices.
  if (notice) {
    // The banner has its own strip, which the grid already ends above. A pane without output has
    // its full area free, for the spinner while connecting or else the card.
    if (banner_h > 0)
      draw_notice(pane, *notice, {frame.min.x, frame.max.y - banner_h}, frame.max, true, frame.focused, actions);
    else if (status.state == ShellState::connecting) {
      const float w = std::min(frame.max.x - frame.min.x - 32, points(440));
      ImGui::SetCursorScreenPos({frame.min.x + (frame.max.x - frame.min.x - w) / 2,
                                 frame.min.y + (frame.max.y - frame.min.y) / 2 - points(30)});
      ImGui::BeginGroup();
      spinner(22);
      muted_label(fmt::format("Connecting to {}…", pane.name));
      ImGui::EndGroup();
    } else {
      draw_notice(pane, *notice, frame.min, frame.max, false, frame.focused, actions);
    }
  }
  if (frame.broadcast)
    draw->AddRect(frame.min, frame.max, u32(status.state == ShellState::running ? colour::warning : colour::border), 0,
                  0, 2);
  draw->PopClipRect();
}

}  // namespace quorvel::desktop
