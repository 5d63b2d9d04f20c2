// The terminal's cells painted into one picture: what each cell shows in
// it, and that a frame paints, writes and reports as changed only the rows
// whose cells changed; the glyphs its output brings keep the fonts small.

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "desktop/terminal/terminal_pane.hpp"
#include "desktop/terminal/terminal_raster.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/wide_glyphs.hpp"
#include "desktop/window/headless.hpp"
#include "desktop/window/window_app.hpp"

namespace quorvel::desktop {
namespace {

const ImVec2 origin{10, 20};

std::uint32_t rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return 0xFF000000u | (std::uint32_t{b} << 16) | (std::uint32_t{g} << 8) | r;
}

struct RasterOnly final : WindowApp {
  RasterOnly(int cols, int rows) : screen(cols, rows) { rebuild_fonts(1.0f); }
  void logic_frame(UiContext&) override {}
  void ui_frame(UiContext& ui) override {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("raster", nullptr, ImGuiWindowFlags_NoDecoration);
    cell = terminal_cell_size(13.5f, ui.pixels_per_point());
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const int before = draw->CmdBuffer.Size;
    drew = raster.draw(draw, ui, screen, origin, cell, cursor_mode ? cursor_box(screen, *cursor_mode) : std::nullopt,
                       rgba(94, 224, 192));
    picture = nullptr;
    for (int i = before - 1; drew && i < draw->CmdBuffer.Size; ++i)
      if (i >= 0 && draw->CmdBuffer[i].TextureId != ImGui::GetIO().Fonts->TexID)
        picture = static_cast<const std::uint8_t*>(draw->CmdBuffer[i].TextureId);
    ImGui::End();
  }
  void on_exit() override {}
  std::array<float, 4> clear_color() const override { return {0, 0, 0, 1}; }
  void rebuild_fonts(float zoom) override { build_ui_fonts(find_ui_fonts(), zoom); }

  int cell_w() const { return static_cast<int>(cell.w); }
  int cell_h() const { return static_cast<int>(cell.h); }
  int width() const { return screen.cols() * cell_w(); }
  // The pixel at (x, y) of the picture, as 0xAABBGGRR.
  std::uint32_t at(int x, int y) const {
    std::uint32_t p;
    std::memcpy(&p, picture + (std::size_t(y) * width() + x) * 4, 4);
    return p;
  }
  // The pixels of one cell.
  std::vector<std::uint32_t> cell_pixels(int row, int col) const {
    std::vector<std::uint32_t> out;
    for (int y = row * cell_h(); y < (row + 1) * cell_h(); ++y)
      for (int x = col * cell_w(); x < (col + 1) * cell_w(); ++x) out.push_back(at(x, y));
    return out;
  }
  std::vector<std::uint8_t> copy() const {
    return {picture, picture + std::size_t(width()) * screen.rows() * cell_h() * 4};
  }

  TerminalScreen screen;
  TerminalRaster raster;
  CellSize cell;
  // The pane's cursor mode (0 focused, 1 unfocused, 2 hidden); none: no cursor.
  std::optional<int> cursor_mode;
  bool drew = false;
  const std::uint8_t* picture = nullptr;
};

const std::uint32_t dark = rgba(13, 15, 20);

int count(const std::vector<std::uint32_t>& pixels, std::uint32_t colour) {
  int n = 0;
  for (auto p : pixels) n += p == colour;
  return n;
}

TEST(TerminalRaster, EachCellShowsItsBackgroundItsCharacterAndItsLines) {
  HeadlessUi ui;
  RasterOnly app(12, 3);
  // Red background under "A", a blank, a plain "X", an underlined "u", a
  // hidden "H", a box-drawing line (drawn over the picture, not in it), a
  // wide character, and a 24-bit foreground.
  app.screen.feed("\x1b[41mA\x1b[0m X\x1b[4mu\x1b[0m\x1b[8mH\x1b[0m\xe2\x94\x80\xe4\xb8\xad\x1b[38;2;0;255;0mg");
  ASSERT_TRUE(ui.frame(app));
  // The wide character's face comes with the next frame's fonts.
  ASSERT_TRUE(ui.frame(app));
  ASSERT_TRUE(app.drew);
  ASSERT_NE(app.picture, nullptr);
  const int cells = app.cell_w() * app.cell_h();

  const auto red = app.cell_pixels(0, 0);
  const std::uint32_t red_bg = rgba(201, 21, 34);
  EXPECT_GT(count(red, red_bg), cells / 2) << "the background fills the cell";
  EXPECT_LT(count(red, red_bg), cells) << "the A is drawn over it";
  EXPECT_EQ(count(app.cell_pixels(0, 1), dark), cells) << "a blank cell is the pane's background";
  EXPECT_LT(count(app.cell_pixels(0, 2), dark), cells - 4) << "the X";
  for (int x = 3 * app.cell_w(); x < 4 * app.cell_w(); ++x)
    EXPECT_EQ(app.at(x, app.cell_h() - 2), rgba(217, 222, 232)) << "the underline at " << x;
  EXPECT_EQ(count(app.cell_pixels(0, 4), dark), cells) << "a hidden character is not drawn";
  EXPECT_EQ(count(app.cell_pixels(0, 5), dark), cells) << "box drawing is drawn over the picture";
  const auto wide_left = app.cell_pixels(0, 6), wide_right = app.cell_pixels(0, 7);
  EXPECT_LT(count(wide_left, dark), cells - 4);
  EXPECT_LT(count(wide_right, dark), cells - 4) << "the wide character spans two cells";
  // The glyph in the colour asked for.
  int green = 0;
  for (auto p : app.cell_pixels(0, 8)) {
    const int r = p & 0xFF, g = (p >> 8) & 0xFF, b = (p >> 16) & 0xFF;
    green += g > 150 && r < 40 && b < 40;
  }
  EXPECT_GT(green, 2);
  EXPECT_EQ(count(app.cell_pixels(1, 0), dark), cells) << "an empty row";
}

// Characters beyond the basic plane that the faces hold (𝔸, 🂡, the wide
// 😀) show their glyphs, each its own, not the replacement character.
TEST(TerminalRaster, CharactersBeyondTheBasicPlaneShowTheirGlyphs) {
  HeadlessUi ui;
  RasterOnly app(12, 1);
  app.screen.feed("\xef\xbf\xbd \xf0\x9d\x94\xb8 \xf0\x9f\x82\xa1 \xf0\x9f\x98\x80");
  // Their glyphs come with the next frame's fonts.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ui.frame(app));
  ASSERT_TRUE(app.drew);
  const int cells = app.cell_w() * app.cell_h();
  const auto replacement = app.cell_pixels(0, 0);
  std::vector<std::vector<std::uint32_t>> seen = {replacement};
  for (const auto& [col, name] : {std::pair{2, "U+1D538"}, {4, "U+1F0A1"}, {6, "U+1F600"}}) {
    const auto glyph = app.cell_pixels(0, col);
    EXPECT_LT(count(glyph, dark), cells - 4) << name << " is not drawn";
    for (const auto& other : seen) EXPECT_NE(glyph, other) << name << " is drawn as another";
    seen.push_back(glyph);
  }
}

TEST(TerminalRaster, OnlyTheRowsWhoseCellsChangedArePaintedAndReported) {
  HeadlessUi ui;
  RasterOnly app(20, 4);
  app.screen.feed("one\r\ntwo\r\nthree");
  ASSERT_TRUE(ui.frame(app));
  ASSERT_TRUE(app.drew);
  const float row_h = app.cell.h;
  ASSERT_EQ(ui.changed.size(), 1u) << "the first frame paints every row at once";
  EXPECT_FLOAT_EQ(ui.changed[0].y0, origin.y);
  EXPECT_FLOAT_EQ(ui.changed[0].y1, origin.y + 4 * row_h);

  ASSERT_TRUE(ui.frame(app));
  EXPECT_TRUE(ui.changed.empty()) << "nothing changed";

  auto before = app.copy();
  app.screen.feed("\x1b[2;1HTWO");
  ASSERT_TRUE(ui.frame(app));
  ASSERT_EQ(ui.changed.size(), 1u);
  // The three letters, and the cell after them that a glyph may reach into.
  EXPECT_FLOAT_EQ(ui.changed[0].x0, origin.x);
  EXPECT_FLOAT_EQ(ui.changed[0].x1, origin.x + 4 * app.cell.w);
  EXPECT_FLOAT_EQ(ui.changed[0].y0, origin.y + row_h);
  EXPECT_FLOAT_EQ(ui.changed[0].y1, origin.y + 2 * row_h);
  auto after = app.copy();
  const std::size_t row_bytes = std::size_t(app.width()) * app.cell_h() * 4;
  for (int r = 0; r < 4; ++r)
    EXPECT_EQ(std::memcmp(before.data() + r * row_bytes, after.data() + r * row_bytes, row_bytes) != 0, r == 1)
        << "row " << r;

  // Two rows apart: two writes, each reported.
  app.screen.feed("\x1b[1;1Hx\x1b[4;1Hy");
  ASSERT_TRUE(ui.frame(app));
  ASSERT_EQ(ui.changed.size(), 2u);
  EXPECT_FLOAT_EQ(ui.changed[0].y0, origin.y);
  EXPECT_FLOAT_EQ(ui.changed[1].y1, origin.y + 4 * row_h);

  // A letter in the middle of a row: the cells beside it too.
  app.screen.feed("\x1b[3;3HR");
  ASSERT_TRUE(ui.frame(app));
  ASSERT_EQ(ui.changed.size(), 1u);
  EXPECT_FLOAT_EQ(ui.changed[0].x0, origin.x + app.cell.w);
  EXPECT_FLOAT_EQ(ui.changed[0].x1, origin.x + 4 * app.cell.w);

  // Scrolled: every row shows other cells.
  app.screen.feed("\r\n\r\n");
  ASSERT_TRUE(ui.frame(app));
  ASSERT_EQ(ui.changed.size(), 1u);
  EXPECT_FLOAT_EQ(ui.changed[0].y1 - ui.changed[0].y0, 4 * row_h);

  // New fonts (the zoom changed): everything is painted again, larger.
  ui.set_zoom(1.5f);
  ASSERT_TRUE(ui.frame(app));
  ASSERT_EQ(ui.changed.size(), 1u);
  EXPECT_GT(app.cell.h, row_h);
  EXPECT_FLOAT_EQ(ui.changed[0].y1 - ui.changed[0].y0, 4 * app.cell.h);
}

// The cursor is in the picture, so that an echo changes the picture alone:
// it moves with the typing (the cells it left and came to painted again and
// reported), takes the screen's shape and the pane's focus, and is left to
// the caller over a box-drawing character, which is drawn over the picture.
TEST(TerminalRaster, TheCursorIsPaintedWithItsCellsAndMovesWithTheTyping) {
  HeadlessUi ui;
  RasterOnly app(10, 2);
  app.cursor_mode = 0;
  app.screen.feed("ab");
  ASSERT_TRUE(ui.frame(app));
  ASSERT_TRUE(app.drew);
  EXPECT_TRUE(app.raster.cursor_in_picture());
  const int cells = app.cell_w() * app.cell_h();
  const std::uint32_t accent = rgba(94, 224, 192), muted = rgba(152, 161, 179);
  EXPECT_EQ(count(app.cell_pixels(0, 2), accent), cells) << "a block over a blank cell";

  // A letter typed: it shows dark on the cursor's colour until the cursor
  // moves on, and the report holds the cell the cursor left and the one it came to.
  app.screen.feed("c");
  ASSERT_TRUE(ui.frame(app));
  ASSERT_EQ(ui.changed.size(), 1u);
  EXPECT_FLOAT_EQ(ui.changed[0].x0, origin.x + app.cell.w);
  EXPECT_FLOAT_EQ(ui.changed[0].x1, origin.x + 5 * app.cell.w);
  EXPECT_EQ(count(app.cell_pixels(0, 2), accent), 0) << "the cell the cursor left";
  EXPECT_EQ(count(app.cell_pixels(0, 3), accent), cells);
  app.screen.feed("\x1b[1D");
  ASSERT_TRUE(ui.frame(app));
  const auto under = app.cell_pixels(0, 2);
  EXPECT_GT(count(under, accent), cells / 2);
  EXPECT_LT(count(under, accent), cells - 4) << "the letter under the block, in the dark colour";
  EXPECT_TRUE(std::any_of(under.begin(), under.end(), [](std::uint32_t p) { return ((p >> 8) & 0xFF) < 120; }))
      << "drawn darker than the cursor";
  EXPECT_EQ(count(app.cell_pixels(0, 3), dark), cells);

  // An underline cursor (style 4): its bottom pixels only.
  app.screen.feed("\x1b[4 q\x1b[1C");
  ASSERT_TRUE(ui.frame(app));
  const auto line = app.cell_pixels(0, 3);
  EXPECT_EQ(count(line, accent), 2 * app.cell_w());
  EXPECT_EQ(line.back(), accent);
  EXPECT_EQ(line.front(), dark);

  // Unfocused: an outline in the muted colour; hidden: nothing.
  app.cursor_mode = 1;
  ASSERT_TRUE(ui.frame(app));
  const auto outline = app.cell_pixels(0, 3);
  EXPECT_EQ(outline.front(), muted);
  EXPECT_EQ(outline[std::size_t(app.cell_h() / 2) * app.cell_w() + app.cell_w() / 2], dark);
  app.cursor_mode = 2;
  ASSERT_TRUE(ui.frame(app));
  EXPECT_FALSE(app.raster.cursor_in_picture());
  EXPECT_EQ(count(app.cell_pixels(0, 3), dark), cells);

  // On a box-drawing character: not in the picture.
  app.cursor_mode = 0;
  app.screen.feed("\xe2\x94\x80\x1b[1D");
  ASSERT_TRUE(ui.frame(app));
  EXPECT_FALSE(app.raster.cursor_in_picture());
  EXPECT_EQ(count(app.cell_pixels(0, 3), dark), cells);
}

// A block cursor on either half of a double-width character covers the
// whole character and shows it dark on the block, as xterm draws it.
TEST(TerminalRaster, ABlockCursorCoversAWideCharacterFromEitherHalf) {
  HeadlessUi ui;
  const std::uint32_t accent = rgba(94, 224, 192);
  for (const char* back : {"\x1b[2D", "\x1b[D"}) {
    SCOPED_TRACE(back + 2);
    RasterOnly app(10, 2);
    app.cursor_mode = 0;
    app.screen.feed(std::string("\xe4\xb8\xad") + back);
    // The wide character's face comes with the next frame's fonts.
    ASSERT_TRUE(ui.frame(app));
    ASSERT_TRUE(ui.frame(app));
    ASSERT_TRUE(app.drew);
    ASSERT_TRUE(app.raster.cursor_in_picture());
    const int cells = app.cell_w() * app.cell_h();
    for (int col = 0; col < 2; ++col) {
      const auto pixels = app.cell_pixels(0, col);
      EXPECT_GT(count(pixels, accent), cells / 2) << "the block over cell " << col;
      EXPECT_LT(count(pixels, accent), cells - 4) << "the glyph dark on the block in cell " << col;
    }
    EXPECT_EQ(count(app.cell_pixels(0, 2), accent), 0);
  }
}

// The kept coverages of characters are let go between frames, never while a
// frame still paints with them: two screens of 5,000 different characters
// each (a letter and two combining marks) go past the most that is kept
// halfway through the second, whose picture is still the one a new picture
// of that screen shows. The monospace faces lack some of the marks, which
// come from a face read off the window's thread while frames go on showing
// their fallback: both screens' glyphs are read and built first, so that
// both pictures are drawn with the same fonts.
TEST(TerminalRaster, ACharacterCacheLetGoDuringAFrameLeavesItsPictureWhole) {
  auto screenful = [](int from) {
    std::string out = "\x1b[H";
    auto put = [&out](char32_t c) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    };
    for (int i = from; i < from + 5000; ++i) {
      out += static_cast<char>('a' + i % 26);
      put(0x300 + (i / 26) % 112);
      put(0x300 + (i / (26 * 112)) % 112);
    }
    return out;
  };
  {
    HeadlessUi ui;
    RasterOnly app(100, 50);
    for (int from : {0, 5000}) {
      app.screen.feed(screenful(from));
      ASSERT_TRUE(ui.frame(app));
    }
    for (int frame = 0; frame < 120 && wide_glyphs_pending(); ++frame) ASSERT_TRUE(ui.frame(app));
    ASSERT_FALSE(wide_glyphs_pending());
  }
  HeadlessUi ui;
  RasterOnly app(100, 50);
  app.screen.feed(screenful(0));
  ASSERT_TRUE(ui.frame(app));
  app.screen.feed(screenful(5000));
  ASSERT_TRUE(ui.frame(app));
  ASSERT_TRUE(app.drew);
  const auto painted = app.copy();

  HeadlessUi fresh_ui;
  RasterOnly fresh(100, 50);
  fresh.screen.feed(screenful(5000));
  ASSERT_TRUE(fresh_ui.frame(fresh));
  ASSERT_TRUE(fresh.drew);
  EXPECT_TRUE(painted == fresh.copy());
}

// Output painted into the picture ahead of its frame (a typed letter's
// echo, put into the window at once) looks only at the rows the screen
// says output wrote: whatever the output did, the picture then is the one
// a new picture of that screen shows, the frame after finds nothing left
// to paint, and only a built-in glyph in what was painted needs the frame.
TEST(TerminalRaster, OutputPaintedAheadOfItsFrameIsWhatTheFrameWouldPaint) {
  struct Case {
    const char* what;
    const char* output;
    bool alone;
  };
  const Case cases[] = {
      {"a letter", "s", true},
      {"a letter rubbed out", "ab\b \b", true},
      {"the line erased", "\x1b[K", true},
      {"characters erased", "\x1b[2X", true},
      {"a wide character", "\xe4\xb8\xad", true},
      {"a combining mark", "e\xcc\x81", true},
      {"the cursor moved", "\x1b[1;1H", true},
      {"characters inserted", "\x1b[2@", true},
      {"characters deleted", "\x1b[2P", true},
      {"a character repeated", "x\x1b[3b", true},
      {"the screen erased below", "\x1b[2;2H\x1b[J", true},
      {"the screen erased above", "\x1b[2;2H\x1b[1J", true},
      {"the screen erased", "\x1b[2J", true},
      {"a line scrolled up", "\r\n\r\nfour", true},
      {"a line scrolled down", "\x1b[H\x1bM", true},
      {"a line inserted", "\x1b[2;1H\x1b[L", true},
      {"a line deleted", "\x1b[2;1H\x1b[M", true},
      {"the other screen", "\x1b[?1049hx", true},
      {"the screen filled for alignment", "\x1b#8", true},
      {"a reset",
       "\x1b"
       "c",
       true},
      {"box drawing", "\xe2\x94\x80", false},
  };
  // The cursor at the start of the last line: output that leaves it there
  // changes no row the cursor's moves would have painted anyway.
  const std::string before = "one\r\ntwo \xe4\xb8\xad e\xcc\x81\r\nthree\r";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> painted;
    {
      HeadlessUi ui;
      RasterOnly app(20, 4);
      app.cursor_mode = 0;
      app.screen.feed(before);
      // The glyphs of the wide character and the mark come with the second
      // frame's fonts.
      ASSERT_TRUE(ui.frame(app));
      ASSERT_TRUE(ui.frame(app));
      ASSERT_TRUE(app.drew);
      app.screen.feed(c.output);
      ui.changed.clear();
      EXPECT_EQ(app.raster.paint_ahead(ui, app.screen, cursor_box(app.screen, 0)), c.alone);
      ASSERT_TRUE(ui.frame(app));
      EXPECT_TRUE(ui.changed.empty()) << "the frame found rows painted ahead of it missing";
      painted = app.copy();
    }
    HeadlessUi ui;
    RasterOnly fresh(20, 4);
    fresh.cursor_mode = 0;
    fresh.screen.feed(before + c.output);
    ASSERT_TRUE(ui.frame(fresh));
    ASSERT_TRUE(ui.frame(fresh));
    EXPECT_TRUE(painted == fresh.copy());
  }
}

TEST(TerminalRaster, APictureLargerThanTheGraphicsAllowIsLeftToTheCaller) {
  HeadlessUi ui;
  ui.max_side = 100;
  RasterOnly app(80, 24);
  app.screen.feed("text");
  ASSERT_TRUE(ui.frame(app));
  EXPECT_FALSE(app.drew);
  EXPECT_TRUE(ui.changed.empty());
}

// Output that shows every ideograph there is, a screenful after the other
// (a log of Chinese text, a binary file shown by mistake): the fonts hold
// what the screen shows now, not all that it ever showed.
TEST(TerminalRaster, EveryIdeographShownKeepsTheFontsWithinABound) {
  HeadlessUi ui;
  constexpr std::uint32_t ideographs = 20992, per_row = 60, rows = 49;
  RasterOnly app(150, rows);
  std::vector<char32_t> last;
  for (std::uint32_t n = 0; n * per_row < ideographs + rows * per_row; n += rows) {
    std::string out;
    last.clear();
    for (std::uint32_t r = n; r < n + rows; ++r) {
      out += "\r\n";
      for (std::uint32_t i = 0; i < per_row; ++i) {
        const char32_t c = 0x4E00 + (r * per_row + i) % ideographs;
        last.push_back(c);
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    app.screen.feed(out);
    ASSERT_TRUE(ui.frame(app));
  }
  // The fonts are built again at their pace, a few times a second of the
  // window's time (a 60th of a second a frame).
  for (int frame = 0; frame < 60 && wide_glyphs_pending(); ++frame) ASSERT_TRUE(ui.frame(app));
  EXPECT_FALSE(wide_glyphs_pending());
  const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  EXPECT_LE(std::int64_t{atlas.TexWidth} * atlas.TexHeight, std::int64_t{2048} * 2048)
      << atlas.TexWidth << " x " << atlas.TexHeight;
  // What the screen shows is drawn from the fonts.
  std::size_t missing = 0;
  for (char32_t c : last) missing += !ui_fonts().mono->FindGlyphNoFallback(static_cast<ImWchar>(c));
  EXPECT_EQ(missing, 0u);
}

}  // namespace
}  // namespace quorvel::desktop
