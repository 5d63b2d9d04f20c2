// The window's fonts built from this computer's faces: text in any script
// or sign that the faces hold gets its glyphs once it is asked for, in
// every family and at every zoom (those beyond the basic plane in the
// terminal's), also from an installed face that the fonts do not load,
// looked up once for each such code point, and the atlas stays within a
// texture that every graphics card takes. The terminal's cells draw a
// fallback face's glyph at the cell's size on its baseline, and a colour
// face's in colour, scaled to the font.

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "desktop/terminal/terminal_pane.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/wide_glyphs.hpp"
#include "desktop/window/headless.hpp"

namespace quorvel::desktop {
namespace {

// The fonts built again until nothing that was asked for waits: the faces
// are read on their own thread, a few code points a round.
void build_what_was_asked_for(const FontFiles& files, float zoom) {
  for (int round = 0; round < 100 && wide_glyphs_pending(); ++round) {
    wait_for_faces_read();
    if (wide_glyphs_pending() && wide_glyphs_to_build()) build_ui_fonts(files, zoom);
  }
  EXPECT_FALSE(wide_glyphs_pending());
}

TEST(Fonts, TextInAnyScriptTheFacesHoldGetsItsGlyphs) {
  if (!std::filesystem::exists("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"))
    GTEST_SKIP() << "the DejaVu faces are not installed";
  HeadlessUi ui;
  const FontFiles files = find_ui_fonts();
  build_ui_fonts(files, 1);
  // A person's name in Cyrillic, Greek, Hebrew, mathematics, ticks and
  // stars, a combining accent, box drawing and Chinese.
  const std::string text =
      "\u0416\u0430\u043d\u043d\u0430 \u03a9\u03b1 \u05e9\u05dc\u05d5\u05dd \u2200\u2208\u2264\u2260\u221e "
      "\u2713\u2717\u2605 e\u0301 \u2500\u2502\u250c \u4e2d";
  std::vector<ImWchar> glyphs = {0x0416, 0x043D, 0x03A9, 0x05E9, 0x2200, 0x2208, 0x2264, 0x2260, 0x221E,
                                 0x2713, 0x2717, 0x2605, 0x0301, 0x2500, 0x2502, 0x250C, 0x4E2D};
  // Beyond the basic plane, for the terminal: 𝔸, 😀 and 🂡; the pages' toolkit
  // draws each of them as U+FFFD, whose glyph they get too.
  std::vector<char32_t> beyond = {0x1D538, 0x1F600, 0x1F0A1};
  glyphs.push_back(0xFFFD);
  std::string more = " \U0001D538\U0001F600\U0001F0A1";
  // Glyphs that none of the faces the fonts load holds, from the installed
  // face that does: ⤀ (U+2900) on the pages and in the terminal, 𝐀
  // (U+1D400) in the terminal.
  const struct {
    char32_t cp;
    const char* text;
    const char* face;  // that holds it where the listed packages are installed
  } elsewhere[] = {
      {0x2900, "\u2900", "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf"},
      {0x1D400, "\U0001D400", "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf"},
  };
  std::string left_out;
  for (const auto& e : elsewhere) {
    if (!std::filesystem::exists(e.face)) {
      left_out += std::string(" ") + e.text + " (no installed face holds it: " + e.face + " is missing)";
      continue;
    }
    more += e.text;
    if (e.cp > 0xFFFF)
      beyond.push_back(e.cp);
    else
      glyphs.push_back(static_cast<ImWchar>(e.cp));
  }
  const std::size_t look_ups = system_face_look_ups();
  want_glyphs_of(text + more);
  build_what_was_asked_for(files, 1);
  // Only the code points that no loaded face holds were looked up.
  EXPECT_LE(system_face_look_ups() - look_ups, std::size(elsewhere));
  const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  const int width = atlas.TexWidth, height = atlas.TexHeight;
  for (float zoom : {1.0f, 2.5f}) {
    if (zoom != 1.0f) build_ui_fonts(files, zoom);
    const FontSet& f = ui_fonts();
    for (ImFont* font : {f.body, f.semibold14, f.heading, f.mono, f.mono_bold})
      for (ImWchar g : glyphs) EXPECT_TRUE(font->FindGlyphNoFallback(g)) << std::hex << g << " at zoom " << zoom;
    for (ImFont* font : {f.mono, f.mono_bold})
      for (char32_t c : beyond) {
        const ImFontGlyph* g = picture_glyph(font, c);
        EXPECT_TRUE(g && g->Visible && g->X1 - g->X0 > 3 * zoom) << std::hex << static_cast<unsigned>(c) << " at zoom " << zoom;
      }
    EXPECT_LE(std::max(atlas.TexWidth, atlas.TexHeight), 4096) << "at zoom " << zoom;
  }
  // Only what was asked for: all that the faces hold would take 4096 and
  // more at zoom 1.
  EXPECT_LE(std::max(width, height), 2048) << width << "x" << height;
  // A code point that no face holds (one Unicode leaves free) brings no build.
  const std::uint64_t builds = ui_fonts().build;
  EXPECT_FALSE(want_glyph(0x2FE0));
  build_what_was_asked_for(files, 1);
  // Drawn again, nothing is looked up again, whatever the answer was.
  const std::size_t looked_up = system_face_look_ups();
  want_glyphs_of(text + more + "\u2FE0");
  build_what_was_asked_for(files, 1);
  EXPECT_EQ(system_face_look_ups(), looked_up);
  EXPECT_EQ(ui_fonts().build, builds);
  if (!left_out.empty()) GTEST_SKIP() << "left out:" << left_out;
}

// A glyph of a face after the terminal's own, a little wider than its
// cell (the bold mathematical letters, a playing card), stands at the
// cell's size on the row's baseline, as its letters do, in a cell of one
// column and of two; one far wider than its cells is made smaller, still
// on the baseline.
TEST(Fonts, AFallbackFacesGlyphStandsAtTheCellsSizeOnItsBaseline) {
  if (!std::filesystem::exists("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"))
    GTEST_SKIP() << "the DejaVu faces are not installed";
  HeadlessUi ui;
  const FontFiles files = find_ui_fonts();
  build_ui_fonts(files, 1);
  const struct {
    const char* text;
    int columns;
    bool smaller;
  } cases[] = {
      {"\U0001F0A1", 1, false},  // 🂡, DejaVu Sans
      {"\U0001F0AE", 2, false},
      {"\u2605", 1, false},  // ★
      {"\u1672", 1, true},   // ᙲ, DejaVu Sans, some two and a half cells wide
  };
  std::string all;
  for (const auto& c : cases) all += c.text;
  want_terminal_glyphs_of(all);
  build_what_was_asked_for(files, 1);
  ImFont* font = ui_fonts().mono;
  const CellSize cell = terminal_cell_size(13, 1);
  auto baseline = [&](const CellText& placed) { return placed.at.y + font->Ascent * placed.size / font->FontSize; };
  const CellText letter = place_cell_text(font, cell, "A", {100, 200}, cell.w, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const CellText placed = place_cell_text(font, cell, c.text, {100, 200}, cell.w * c.columns, 1);
    if (c.smaller)
      EXPECT_LT(placed.size, cell.font);
    else
      EXPECT_EQ(placed.size, cell.font);
    EXPECT_NEAR(baseline(placed), baseline(letter), 0.01);
  }
}

// Emoji that only a colour face holds come into the terminal's fonts as
// pictures in colour, at every zoom as high as the font's line, no higher.
TEST(Fonts, AColourFacesEmojiComeInColourScaledToTheFont) {
  const std::filesystem::path emoji_face = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";
  if (!std::filesystem::exists(emoji_face)) GTEST_SKIP() << emoji_face << " is not installed";
  HeadlessUi ui;
  const FontFiles files = find_ui_fonts();
  build_ui_fonts(files, 1);
  // 🎉 🚀 beyond the basic plane, ✅ ✨ within it.
  const char32_t emoji[] = {0x1F389, 0x1F680, 0x2705, 0x2728};
  want_terminal_glyphs_of("\U0001F389\U0001F680\u2705\u2728");
  build_what_was_asked_for(files, 1);
  for (float zoom : {1.0f, 2.0f}) {
    if (zoom != 1.0f) build_ui_fonts(files, zoom);
    const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    ASSERT_TRUE(atlas.TexPixelsRGBA32);
    for (ImFont* font : {ui_fonts().mono, ui_fonts().mono_bold})
      for (char32_t cp : emoji) {
        SCOPED_TRACE(::testing::Message() << std::hex << static_cast<unsigned>(cp) << " at zoom " << zoom);
        const ImFontGlyph* g = picture_glyph(font, cp);
        ASSERT_TRUE(g && g->Visible && g->Colored);
        EXPECT_LE(g->Y1 - g->Y0, font->FontSize + 1);
        EXPECT_GE(g->Y1 - g->Y0, 0.7f * font->FontSize);
        // Its texels hold colours, not the white of a tinted glyph.
        int coloured = 0;
        for (int y = static_cast<int>(g->V0 * atlas.TexHeight); y < static_cast<int>(g->V1 * atlas.TexHeight); ++y)
          for (int x = static_cast<int>(g->U0 * atlas.TexWidth); x < static_cast<int>(g->U1 * atlas.TexWidth); ++x) {
            const unsigned t = atlas.TexPixelsRGBA32[std::size_t(y) * atlas.TexWidth + x];
            const int r = t & 0xFF, gr = t >> 8 & 0xFF, b = t >> 16 & 0xFF;
            if ((t >> 24) > 128 && std::max({r, gr, b}) - std::min({r, gr, b}) > 80) ++coloured;
          }
        EXPECT_GT(coloured, 10);
      }
  }
}

}  // namespace
}  // namespace quorvel::desktop
