// A terminal pane drawn frame by frame without a screen, read from its
// drawing commands: what it puts over a block cursor, with the grid's
// picture and without one (where the graphics cannot hold it), the
// characters beyond the basic plane, drawn from the faces that hold them
// (also installed faces that the fonts do not load), output that brings
// new glyphs on every screen, and the contrast of its colours against
// xterm's.

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/code_points.hpp"
#include "desktop/terminal/shell_session.hpp"
#include "desktop/terminal/terminal_pane.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/wide_glyphs.hpp"
#include "desktop/window/headless.hpp"
#include "desktop/window/window_app.hpp"

namespace quorvel::desktop {
namespace {
// The test files of a folder share units: these names are kept apart.
namespace pane_drawing {

ImU32 rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return IM_COL32(r, g, b, 255); }
const ImU32 accent = rgb(94, 224, 192), dark = rgb(13, 15, 20), default_fg = rgb(217, 222, 232);

// One running shell's pane, its grid at (10, 6), as the page lays it out.
struct PaneOnly final : WindowApp {
  PaneOnly(int cols, int rows) : cols(cols), rows(rows) {
    pane.id = 1;
    pane.name = "nas";
    auto session = std::make_shared<ShellSession>();
    session->set_status({ShellState::running});
    session->set_wanted_size(cols, rows);
    session->terminal = TerminalScreen(cols, rows, 100);
    session->output_generation = 1;
    pane.session = ShellHandle(std::move(session), Channel<proto::ShellInput>(16), std::nullopt);
    rebuild_fonts(1.0f);
  }
  void logic_frame(UiContext&) override {}
  void ui_frame(UiContext& ui) override {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("pane", nullptr, ImGuiWindowFlags_NoDecoration);
    cell = terminal_cell_size(13.5f, ui.pixels_per_point());
    const ImVec2 max{22 + cols * cell.w, 10 + rows * cell.h};
    std::vector<PaneAction> actions;
    terminal_pane(pane, ui, {.min = {0, 0}, .max = max, .cell = cell, .focused = true, .receiving = true}, actions);
    ImGui::End();
  }
  void on_exit() override {}
  std::array<float, 4> clear_color() const override { return {0, 0, 0, 1}; }
  void rebuild_fonts(float zoom) override { build_ui_fonts(find_ui_fonts(), zoom); }

  void feed(const std::string& bytes) {
    ShellSession& s = pane.session.session();
    std::lock_guard lock(s.terminal_mutex);
    s.terminal.feed(bytes);
  }
  ImVec2 corner(int row, int col) const { return {10 + col * cell.w, 6 + row * cell.h}; }

  int cols, rows;
  TerminalPane pane;
  CellSize cell;
};

bool inside(ImVec2 p, ImVec2 a, ImVec2 b) { return p.x >= a.x && p.x <= b.x && p.y >= a.y && p.y <= b.y; }

// The vertices of the frame's window, in drawing order.
std::vector<ImDrawVert> drawn_vertices() {
  std::vector<ImDrawVert> out;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int i = 0; data && i < data->CmdListsCount; ++i)
    for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) out.push_back(v);
  return out;
}

TEST(TerminalPane, ABlockCursorShowsTheCharacterUnderItInDark) {
  struct Case {
    const char* what;
    std::uint32_t max_side;  // of a texture: too small for the grid's picture
    std::string output;
  };
  const Case cases[] = {
      {"a line, without a picture", 64, "\xe2\x94\x82\b"},
      {"a line, over the picture", 8192, "\xe2\x94\x82\b"},
      {"a corner, without a picture", 64, "\xe2\x94\x8c\b"},
      {"a letter, without a picture", 64, "x\b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeadlessUi ui;
    ui.max_side = c.max_side;
    PaneOnly app(20, 4);
    app.feed(c.output);
    ASSERT_TRUE(ui.frame(app));
    ASSERT_TRUE(ui.frame(app));
    const ImVec2 a = app.corner(0, 0), b{a.x + app.cell.w, a.y + app.cell.h};
    const auto vertices = drawn_vertices();
    std::size_t cursor = vertices.size();
    for (std::size_t i = 0; i < vertices.size() && cursor == vertices.size(); ++i)
      if (vertices[i].col == accent && vertices[i].pos.x == a.x && vertices[i].pos.y == a.y) cursor = i;
    ASSERT_LT(cursor, vertices.size()) << "no block cursor drawn";
    int over = 0;
    for (std::size_t i = cursor + 4; i < vertices.size(); ++i)
      over += vertices[i].col == dark && inside(vertices[i].pos, a, b);
    EXPECT_GT(over, 0) << "nothing dark on the cursor";
  }
}

// Where the picture is not to be had, a character beyond the basic plane
// is drawn from its own glyph, not as the replacement character, and so is
// one that only an installed face that the fonts do not load holds.
TEST(TerminalPane, CharactersBeyondTheBasicPlaneAreDrawnAsTheirGlyphs) {
  HeadlessUi ui;
  ui.max_side = 64;
  PaneOnly app(20, 2);
  // U+FFFD, ?, 𝔸 (U+1D538), 🂡 (U+1F0A1), the wide 😀 (U+1F600), and 𝐀
  // (U+1D400) and ⤀ (U+2900), which only DejaVu Serif's faces hold.
  app.feed("\xef\xbf\xbd ? \xf0\x9d\x94\xb8 \xf0\x9f\x82\xa1 \xf0\x9f\x98\x80 \xf0\x9d\x90\x80 \xe2\xa4\x80");
  ASSERT_TRUE(ui.frame(app));
  // Their glyphs come with the fonts built once their faces are read.
  for (int frame = 0; frame < 120 && wide_glyphs_pending(); ++frame) ASSERT_TRUE(ui.frame(app));
  ASSERT_TRUE(ui.frame(app));
  // The texture corner of the glyph drawn in a cell (or none), which may
  // reach half a cell into its neighbours.
  const auto vertices = drawn_vertices();
  auto glyph_in = [&](int col, int width) -> std::optional<ImVec2> {
    const float reach = 0.45f * app.cell.w;
    const ImVec2 a{app.corner(0, col).x - reach, app.corner(0, col).y},
        b{app.corner(0, col).x + width * app.cell.w + reach, a.y + app.cell.h};
    for (const ImDrawVert& v : vertices)
      if (v.col == default_fg && inside(v.pos, a, b)) return ImVec2{v.uv.x, v.uv.y};
    return std::nullopt;
  };
  // What a glyph that the fonts lack is drawn as.
  const auto replacement = glyph_in(0, 1), question = glyph_in(2, 1);
  ASSERT_TRUE(replacement && question);
  const struct {
    int col, width;
    const char* name;
    const char* face;  // the installed face that holds it, where the fonts load none that does
  } cases[] = {
      {4, 1, "U+1D538", nullptr},
      {6, 1, "U+1F0A1", nullptr},
      {8, 2, "U+1F600", nullptr},
      {11, 1, "U+1D400", "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf"},
      {13, 1, "U+2900", "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf"},
  };
  std::string left_out;
  for (const auto& c : cases) {
    if (c.face && !std::filesystem::exists(c.face)) {
      left_out += std::string(" ") + c.name + " (" + c.face + " is missing)";
      continue;
    }
    const auto glyph = glyph_in(c.col, c.width);
    ASSERT_TRUE(glyph) << c.name << " is not drawn";
    EXPECT_TRUE(glyph->x != replacement->x || glyph->y != replacement->y) << c.name << " is drawn as U+FFFD";
    EXPECT_TRUE(glyph->x != question->x || glyph->y != question->y) << c.name << " is drawn as ?";
  }
  if (!left_out.empty()) GTEST_SKIP() << "no installed face holds" << left_out;
}

// Output that brings glyphs the fonts lack on every screen, a screen a
// frame: random bytes (a binary file shown by mistake) and a walk through
// all of Unicode. The fonts are built again at most twice a second of the
// window's time (the headless window's frames are a 60th of a second
// apart), each frame searches the installed faces for a few code points at
// most, and once the output ends the window soon comes to rest, its atlas
// within a texture that every graphics card takes.
TEST(TerminalPane, OutputFullOfNewGlyphsBuildsTheFontsRarely) {
  constexpr int cols = 150, rows = 49;
  struct Case {
    const char* what;
    std::function<std::string()> next_screen;  // empty once the output ends
  };
  std::mt19937 random(20240611);
  int random_screens = 0;
  char32_t walked = 0xA0;
  const Case cases[] = {
      {"random bytes",
       [&] {
         std::string out;
         if (random_screens++ == 250) return out;
         for (int i = 0; i < cols * rows; ++i) out += static_cast<char>(random() & 0xFF);
         return out;
       }},
      {"every code point",
       [&] {
         // Rows of 70, each in two cells at most.
         std::string out;
         for (int r = 0; r < rows && walked <= 0x10FFFF; ++r) {
           out += "\r\n";
           for (int i = 0; i < 70 && walked <= 0x10FFFF; ++i, ++walked) {
             if (walked == 0xD800) walked = 0xE000;
             append_utf8(out, walked);
           }
         }
         return out;
       }},
  };
  constexpr std::uint64_t frames_a_build = 30;
  constexpr std::size_t look_ups_a_frame = 8;
  constexpr int rest_within_frames = 240;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeadlessUi ui(1300, 900);
    PaneOnly app(cols, rows);
    std::uint64_t frames = 0, builds = 0;
    std::size_t most_look_ups = 0;
    for (std::string out = c.next_screen(); !out.empty(); out = c.next_screen()) {
      const std::uint64_t build = ui_fonts().build;
      const std::size_t looked_up = system_face_look_ups();
      app.feed(out);
      ASSERT_TRUE(ui.frame(app));
      ++frames;
      builds += ui_fonts().build - build;
      most_look_ups = std::max(most_look_ups, system_face_look_ups() - looked_up);
    }
    EXPECT_LE(builds, 1 + frames / frames_a_build) << "in " << frames << " frames";
    EXPECT_LE(most_look_ups, look_ups_a_frame);
    int rest = 0;
    while (rest < rest_within_frames && wide_glyphs_pending()) {
      ASSERT_TRUE(ui.frame(app));
      ++rest;
    }
    EXPECT_LT(rest, rest_within_frames) << "the fonts never caught up with the screen";
    const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    EXPECT_LE(std::int64_t{atlas.TexWidth} * atlas.TexHeight, std::int64_t{2048} * 2048)
        << atlas.TexWidth << " x " << atlas.TexHeight;
  }
}

// The contrast ratio of two opaque colours (0xAABBGGRR), as the web's
// accessibility guidelines measure it: 1 to 21.
double contrast(ImU32 a, ImU32 b) {
  auto luminance = [](ImU32 c) {
    auto channel = [](unsigned v) {
      const double s = v / 255.0;
      return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c & 0xFF) + 0.7152 * channel((c >> 8) & 0xFF) + 0.0722 * channel((c >> 16) & 0xFF);
  };
  const double x = luminance(a) + 0.05, y = luminance(b) + 0.05;
  return x > y ? x / y : y / x;
}

// The eight basic colours on each other, and each on the pane's own
// background (xterm's black), read as on xterm: where xterm's pair reads
// well (4.5:1 and more) at least that well, otherwise within a tenth of
// xterm's contrast. A file manager's names on its blue panels (grey,
// white, bright green, yellow, cyan and bright cyan) read well.
TEST(TerminalPane, TheEightBasicColoursKeepXtermsContrastOnEachOther) {
  const ImU32 xterm[8] = {rgb(0, 0, 0),     rgb(205, 0, 0),   rgb(0, 205, 0),   rgb(205, 205, 0),
                          rgb(0, 0, 238),   rgb(205, 0, 205), rgb(0, 205, 205), rgb(229, 229, 229)};
  auto shown = [](int fg, int bg) {
    TerminalPen pen;
    pen.fg = {TerminalColour::indexed, static_cast<std::uint8_t>(fg), 0, 0};
    if (bg >= 0) pen.bg = {TerminalColour::indexed, static_cast<std::uint8_t>(bg), 0, 0};
    return resolve_cell_colours(pen);
  };
  // -1: the pane's background.
  for (int bg = -1; bg < 8; ++bg)
    for (int fg = 0; fg < 8; ++fg) {
      if (fg == bg) continue;
      const CellColours c = shown(fg, bg);
      const double theirs = contrast(xterm[fg], xterm[bg < 0 ? 0 : bg]);
      const double want = theirs >= 4.5 ? 4.5 : 0.9 * theirs;
      EXPECT_GE(contrast(c.fg, c.bg), want) << fg << " on " << bg << ", xterm's " << theirs;
    }
  for (int fg : {7, 15, 10, 11, 6, 14}) {
    const CellColours c = shown(fg, 4);
    EXPECT_GE(contrast(c.fg, c.bg), 4.5) << fg << " on blue";
  }
}

}  // namespace pane_drawing
}  // namespace
}  // namespace quorvel::desktop
