#pragma once
// A terminal's cells drawn on this computer into one picture, which the
// window shows as a single rectangle. Drawn as the toolkit's triangles, a
// full screen of text is two triangles a character, and software OpenGL
// spends most of a frame on tens of thousands of such small triangles;
// here a row is painted again only when its cells changed, the written rows
// go to the picture, and the window is told that only they changed.
//
// The picture holds the backgrounds, the characters from the fonts (the
// same glyphs the toolkit would draw, sampled as its renderer samples
// them), underlines, strike-throughs and the cursor. The built-in glyphs
// (box drawing, blocks, Braille), the cursor over one of them, the
// selection and find's matches are drawn over it as before. A typed
// letter's echo then changes the picture alone, which the window can show
// without drawing anything.

#include <imgui.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "desktop/terminal/terminal_pane.hpp"
#include "desktop/terminal/terminal_screen.hpp"
#include "desktop/ui/ui_context.hpp"
#include "desktop/window/frame_damage.hpp"

namespace quorvel::desktop {

class TerminalRaster {
 public:
  // Paints the rows of the screen's view that changed since the last call
  // and draws the picture with its top left corner at `origin` (on a whole
  // physical pixel). False, drawing nothing, when there is no picture to be
  // had (no graphics, or larger than the graphics allow): the caller draws
  // the cells itself.
  bool draw(ImDrawList* draw, UiContext& ui, const TerminalScreen& t, ImVec2 origin, const CellSize& cell,
            const std::optional<CursorBox>& cursor = std::nullopt, ImU32 cursor_colour = 0);
  // Before a frame: paints what changed since the last draw into the
  // picture, laid out as that draw had it, and tells `ui` where. False when
  // the frame must draw over what it painted (a built-in glyph, the
  // cursor). Nothing is painted when the frame will show another picture
  // (none before, another size or font): the frame paints it all.
  bool paint_ahead(UiContext& ui, const TerminalScreen& t, const std::optional<CursorBox>& cursor);
  // The last picture drawn holds the cursor: the caller draws it otherwise.
  bool cursor_in_picture() const { return cursor_.has_value(); }
  // The size of the picture drawn, in points.
  ImVec2 size() const { return {cols_ * cell_w_ / ppp_, rows_ * cell_h_ / ppp_}; }

 private:
  // The coverage of one cell's text, in the cell's own pixels, and its
  // colours where it is a colour picture (an emoji).
  struct Coverage {
    int x0 = 0, y0 = 0, w = 0, h = 0;
    std::vector<std::uint8_t> alpha;
    std::vector<std::uint32_t> rgba;
  };
  // What one row of the picture is painted with: its cells' backgrounds,
  // the coverages of their text, and their lines.
  struct Stamp {
    int cx;
    ImU32 fg;
    const Coverage* coverage;
  };
  struct Bar {
    int x0, x1, y0, y1;
    ImU32 fg;
  };
  struct RowPlan {
    int v = 0;
    // A built-in glyph, drawn over the picture, lies in the row.
    bool builtin = false;
    // The columns whose pixels may differ from the row painted before.
    int c0 = 0, c1 = 0;
    std::vector<ImU32> bg;
    std::vector<Stamp> stamps;
    std::vector<Bar> bars;
    // The cursor's rectangles over all that, and a block's character again
    // (`cover`, dark on the cursor's colour).
    std::vector<Bar> cursor;
    std::optional<Stamp> cover;
  };
  // Paints the changed rows and reports them to `ui`, cut to the clip;
  // `ahead` of a frame, only rows the screen says output touched.
  bool update(UiContext& ui, const TerminalScreen& t, ImVec2 origin, const CellSize& cell,
              const std::optional<CursorBox>& cursor, ImU32 cursor_colour, ImVec2 clip_min, ImVec2 clip_max,
              bool ahead);
  // Plans the columns [plan.c0, plan.c1) of a row, which paint() paints.
  void plan_row(const TerminalScreen& t, const TerminalRow* row, int v, ImVec2 origin, const CellSize& cell, float ppp,
                RowPlan& plan);
  void plan_cursor(RowPlan& plan) const;
  // Any thread; each row's pixels are its own.
  void paint(const RowPlan& plan);
  const Coverage& coverage(ImFont* font, float size, ImVec2 offset, std::string_view text, float ppp);

  std::unique_ptr<Texture> texture_;
  int cols_ = 0, rows_ = 0, cell_w_ = 0, cell_h_ = 0;
  float font_ = 0, ppp_ = 0;
  ImVec2 fraction_{0, 0};
  std::uint64_t fonts_ = 0;
  std::vector<std::uint8_t> pixels_;
  // The cells each row of the view was painted with.
  std::vector<std::vector<TerminalCell>> painted_;
  std::vector<bool> known_;
  std::unordered_map<std::string, Coverage> coverages_;
  // One character in a cell of the usual place: the coverage without a
  // look-up by its text.
  struct Quick {
    ImFont* font = nullptr;
    ImVec2 offset{0, 0};
    const Coverage* coverage = nullptr;
  };
  std::vector<Quick> quick_;
  std::vector<CellColours> colours_;
  std::vector<RowPlan> plans_;
  // The cursor as the picture shows it, and its colour.
  std::optional<CursorBox> cursor_;
  ImU32 cursor_colour_ = 0;
  // The last draw: its frame, where the picture went, and the clip it was
  // drawn in.
  std::optional<std::uint64_t> drawn_frame_;
  ImVec2 origin_{0, 0}, clip_min_{0, 0}, clip_max_{0, 0};
  CellSize cell_;
  // Pixels painted ahead of a frame, not yet in the texture.
  PixelRect unsent_;
  // Of the last painting: how many rows, and whether with built-in glyphs.
  std::size_t planned_ = 0;
  bool builtin_planned_ = false;
};

}  // namespace quorvel::desktop
