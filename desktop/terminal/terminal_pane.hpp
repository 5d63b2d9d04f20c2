#pragma once
// A terminal pane: draws one shell's screen model (cells with their colours
// and attributes, wide characters, box drawing and blocks as shapes, the
// cursor, the selection), keeps the shell's size equal to the room it has,
// and handles the mouse: reports to a program that asked for them, else
// selection and the history. It never turns typed keys into input: the
// page does that for the focused pane.

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "desktop/terminal/terminals_state.hpp"
#include "desktop/ui/ui_context.hpp"

namespace quorvel::desktop {

enum class Icon : std::uint8_t;

// An icon button of `size` centred on a point, with its hover text: the
// panes' headers and the tab strip draw them.
bool centred_icon_button(const char* id, ImVec2 centre, ImVec2 size, Icon icon, const char* tooltip);

struct CellSize {
  float w = 8, h = 16;
  // The font size in points at the window's zoom.
  float font = 13.5f;
};
// The monospace font's cell at `font_size` points, on whole physical pixels.
CellSize terminal_cell_size(float font_size, float pixels_per_point);

struct PaneFrame {
  ImVec2 min, max;
  CellSize cell;
  bool focused = false;
  // The tab shows two or more panes: each has a header.
  bool several_panes = false;
  bool zoomed = false;
  bool broadcast = false;
  // Keystrokes typed now reach this pane's shell.
  bool receiving = false;
};

// The identity of the pane's grid widget in the window it is drawn in: it
// holds the toolkit's keyboard focus while typing goes to the pane.
ImGuiID terminal_grid_id(const TerminalPane& pane);

void terminal_pane(TerminalPane& pane, UiContext& ui, const PaneFrame& frame, std::vector<PaneAction>& actions);
// The space before "Try again" and "Close" on the card of a pane whose
// shell ended, so that the two sit in the middle of a card `width` wide.
float retry_row_lead(float width);
// Before a frame: the shell's output since into the pane's picture, as
// TerminalRaster::paint_ahead; false when the frame must draw over it.
bool paint_pane_ahead(TerminalPane& pane, UiContext& ui);

// The colour of a cell's foreground and background, as drawn.
struct CellColours {
  ImU32 fg = 0, bg = 0;
  bool default_bg = true;
};
CellColours resolve_cell_colours(const TerminalPen& pen);

// The first code point of a cell's text (0 for none).
char32_t first_code_point(std::string_view text);

// Where a cell's text is drawn from `corner` (the cell's, `width` points
// wide) and at what size: at the font's size on the row's baseline, ASCII
// from the cell's left, anything else centred, made smaller only where far
// wider than the cell. Asks for the glyphs the fonts lack.
struct CellText {
  ImVec2 at;
  float size;
};
CellText place_cell_text(ImFont* font, const CellSize& cell, std::string_view text, ImVec2 corner, float width,
                         float ppp);

// Where a glyph of a cell's text goes, from the text's position: its box
// runs from (x + X0 x scale, y + Y0 x scale) to (x + X1 x scale, y + Y1 x
// scale) of the glyph's.
struct GlyphPlace {
  float x = 0, y = 0, scale = 1;
};
// The glyphs of a cell's text at `size`, as the cell shows them: its
// character from pen position 0, then each combining mark on it. A
// monospace face's mark has a cell's advance and is drawn within its own
// cell, a proportional face's has none and is drawn before its position:
// either way it goes where the character's advance ends less its own. A
// mark wider than the character (a colour face's keycap, two cells wide
// over a digit of one) is made as narrow and centred on it: a glyph stays
// within its character's cells. A mark that encloses its character (the
// keycap, a circle) comes first, the character over it. A mark that no
// face has is left out (not shown as "?"). `each` gets each glyph in the
// order drawn and its place; the result is the character's advance.
float for_each_cell_glyph(const ImFont* font, float size, std::string_view text,
                          const std::function<void(const ImFontGlyph&, const GlyphPlace&)>& each);

// Draws a cell's text with its top left at `at`, as for_each_cell_glyph
// places it.
void draw_cell_glyphs(ImDrawList* draw, ImFont* font, float size, ImVec2 at, ImU32 colour, std::string_view text);

// Where the cursor shows in the view, and how: none when the mode hides it
// (`mode` 0 focused, 1 unfocused, 2 hidden), the screen hides it or the
// view is scrolled away from it.
struct CursorBox {
  enum class Shape : std::uint8_t { block, underline, bar, outline };
  int v = 0, col = 0;
  bool wide = false;
  Shape shape = Shape::block;
  bool operator==(const CursorBox&) const = default;
};
std::optional<CursorBox> cursor_box(const TerminalScreen& t, int mode);
// Underline and bar cursors are this many points thick.
inline constexpr float cursor_thickness = 2;

}  // namespace quorvel::desktop
