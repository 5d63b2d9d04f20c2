// The terminal's glyphs on the real window, as a person sees them: output
// that brings glyphs the fonts lack shows them without a key or a move of
// the pointer; a face that is slow to read (on a disk that does not
// answer) holds neither the window's frames nor its closing; emoji of a
// colour face are drawn in colour, each glyph within its cells, and a
// screen full of different ones shows them all.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <set>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/code_points.hpp"
#include "base/private_file.hpp"
#include "base/tests/program.hpp"
#include "desktop/terminal/character_width.hpp"
#include "desktop/ui/face_reader.hpp"
#include "base/tests/temp_dir.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/tests/running_app.hpp"
#include "desktop/tests/terminal_on_display.hpp"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::TempDir;
using testing::eventually;
using testing::Screen;
using testing::TerminalWindow;

const fs::path serif_bold = "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf";
const fs::path colour_emoji = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";

// The shell's line, typed, and the screen once what it printed is there:
// it touches `done` last.
std::string printed(testing::Display& display, Screen& screen, const std::string& line, const fs::path& done) {
  display.type_line(line + "; touch " + done.string());
  EXPECT_TRUE(eventually([&] { return fs::exists(done); }, std::chrono::seconds(30))) << line;
  return screen.settled();
}

// Glyphs that a frame's cells ask for come in a build of the fonts, which
// the window makes when it falls due, with nothing on the display moving:
// the shell prints them two seconds after the last key, when the window no
// longer draws for input, and nothing after them; what the window then
// shows by itself is what it shows after the pointer moved over it.
TEST(WindowGlyphs, GlyphsThatCellsAskForAreDrawnWithoutInput) {
  testing::Display display;
  ASSERT_TRUE(display.ok());
  TerminalWindow w;
  w.open(display);
  if (HasFatalFailure()) return;
  Screen screen(display, w.dir.path());
  auto xdotool = [&](std::vector<std::string> args) { EXPECT_EQ(display.tool("/usr/bin/xdotool", args).status, 0); };
  xdotool({"mousemove", "--sync", "700", "450"});
  (void)screen.settled();
  const struct {
    const char* name;
    const char* text;
  } scripts[] = {
      {"Cyrillic", "\\u0416\\u0401\\u0429\\u042f"},
      {"Hebrew", "\\u05e9\\u05dc\\u05d5\\u05dd"},
      {"Georgian", "\\u10d0\\u10d1\\u10d2"},
  };
  int n = 0;
  for (const auto& s : scripts) {
    SCOPED_TRACE(s.name);
    const fs::path cleared = w.dir.path() / ("cleared-" + std::to_string(++n));
    const fs::path done = w.dir.path() / ("printed-" + std::to_string(n));
    display.type_line("clear; touch " + cleared.string() + "; sleep 2; printf '" + s.text + "'; touch " +
                      done.string() + "; sleep 600");
    ASSERT_TRUE(eventually([&] { return fs::exists(cleared); }, std::chrono::seconds(30)));
    const std::string blank = screen.settled();
    ASSERT_TRUE(eventually([&] { return fs::exists(done); }, std::chrono::seconds(30)));
    ASSERT_TRUE(eventually([&] { return screen.pixels() != blank; }, std::chrono::seconds(30)));
    // At rest for three seconds: a build of the fonts on a loaded machine
    // takes a good part of one.
    const std::string by_itself = screen.settled(std::chrono::seconds(3));
    screen.keep("desktop-window-glyphs-" + std::to_string(n) + "-by-itself");
    xdotool({"mousemove", "--sync", std::to_string(700 + n), "451"});
    const std::string after_pointer = screen.settled();
    screen.keep("desktop-window-glyphs-" + std::to_string(n) + "-after-the-pointer");
    EXPECT_TRUE(by_itself == after_pointer) << "the glyphs came only once the pointer moved";
    xdotool({"key", "ctrl+c"});
  }
  const auto [quit, ended] = w.app->quit();
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(ended, 0) << w.app->program->err();
  EXPECT_EQ(w.s.stop(), 0);
}

// A face that fontconfig knows and the app reads for 𝐀 (U+1D400), which
// none of its own faces holds, from a pipe the test holds open: a face on a
// disk that does not answer, or one of 20 MB. fontconfig's cache of the
// folder was made while the face was a file, and the folder keeps its time,
// so that the cache still holds for it.
class HeldFace {
 public:
  explicit HeldFace(const fs::path& dir) : face_(dir / "fonts" / "held.ttf"), config_(dir / "fonts.conf") {
    fs::create_directories(face_.parent_path());
    fs::copy_file(serif_bold, face_);
    std::ofstream(config_) << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
                           << "<fontconfig><dir>" << face_.parent_path().string() << "</dir><cachedir>"
                           << (dir / "font-cache").string() << "</cachedir></fontconfig>\n";
    const auto cached = quorvel::testing::run(dir, {"-f"}, env(), "/usr/bin/fc-cache");
    EXPECT_EQ(cached.status, 0) << cached.err;
    struct stat folder {};
    EXPECT_EQ(::stat(face_.parent_path().c_str(), &folder), 0);
    fs::remove(face_);
    EXPECT_EQ(::mkfifo(face_.c_str(), 0600), 0);
    const timespec times[2] = {folder.st_atim, folder.st_mtim};
    EXPECT_EQ(::utimensat(AT_FDCWD, face_.parent_path().c_str(), times, 0), 0);
  }
  ~HeldFace() {
    if (writer_ >= 0) ::close(writer_);
  }
  std::map<std::string, std::string> env() const { return {{"FONTCONFIG_FILE", config_.string()}}; }
  // Once the app opened the face to read it.
  bool being_read() {
    if (writer_ < 0) writer_ = ::open(face_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return writer_ >= 0;
  }
  // The face's bytes, and the end of them.
  void give() {
    const auto bytes = read_file(serif_bold);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(::fcntl(writer_, F_SETFL, 0), 0);
    for (std::size_t at = 0; at < bytes->size();) {
      const ssize_t n = ::write(writer_, bytes->data() + at, bytes->size() - at);
      ASSERT_GT(n, 0);
      at += static_cast<std::size_t>(n);
    }
    ::close(std::exchange(writer_, -1));
  }

 private:
  fs::path face_, config_;
  int writer_ = -1;
};

// While the face is read the window goes on drawing what is typed; once
// the face comes its glyph is taken in. Asked to quit while the face is
// still read, the app ends.
TEST(WindowGlyphs, AFaceThatIsSlowToReadHoldsNeitherTheWindowNorItsEnd) {
  if (!fs::exists(serif_bold)) GTEST_SKIP() << serif_bold << " is not installed";
  testing::Display display;
  ASSERT_TRUE(display.ok());
  TerminalWindow w;
  const struct {
    const char* name;
    bool face_comes;
  } cases[] = {{"the face comes", true}, {"asked to quit while the face is read", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldFace face(w.dir.path() / ("case-" + std::to_string(++n)));
    if (HasFailure()) return;
    auto env = face.env();
    env["SPDLOG_LEVEL"] = "error,quorvel=info,quorvel::window=debug,quorvel::fonts=debug";
    w.open(display, env);
    if (HasFatalFailure()) return;
    testing::RunningApp& app = *w.app;
    Screen screen(display, w.dir.path());
    // The shell's prompt is there once the screen rests.
    (void)screen.settled();
    display.type_line("clear; printf '\\U0001D400\\n'");
    ASSERT_TRUE(eventually([&] { return face.being_read(); }, std::chrono::seconds(30))) << app.log();
    const std::string before = screen.settled();
    display.type_line("echo typed while the face is read");
    EXPECT_TRUE(eventually([&] { return screen.pixels() != before; }, std::chrono::seconds(20)))
        << "the window drew nothing while the face was read";
    screen.keep("desktop-window-glyphs-face-read-" + std::to_string(n));
    if (c.face_comes) {
      face.give();
      EXPECT_TRUE(app.logged("took in " + (w.dir.path() / ("case-" + std::to_string(n)) / "fonts" / "held.ttf").string() +
                             " for U+1D400"))
          << app.log();
      const auto [quit, ended] = app.quit();
      EXPECT_EQ(quit.status, 0) << quit.err;
      EXPECT_EQ(ended, 0) << app.program->err();
    } else {
      const auto quit = quorvel::testing::run(
          w.dir.path(), {"--state-dir", app.state.string(), "--quit"},
          {{"DISPLAY", display.name()}, {"HOME", w.dir.path().string()},
           {"XDG_DATA_HOME", (w.dir.path() / "data").string()}},
          "quorvel");
      EXPECT_EQ(quit.status, 0) << quit.err;
      EXPECT_TRUE(eventually([&] { return !app.program->running(); }, std::chrono::seconds(20)))
          << "the app did not end while the face was read";
      if (app.program->running()) app.program->kill_group();
      EXPECT_EQ(app.program->wait(), 0) << app.program->err();
    }
    w.app.reset();
  }
  EXPECT_EQ(w.s.stop(), 0);
}

// How many pixels of a screen read as PPM are of a colour far from grey.
std::size_t coloured_pixels(const std::string& ppm) {
  std::size_t n = 0;
  testing::for_each_pixel(ppm, [&](unsigned r, unsigned g, unsigned b) {
    n += std::max({r, g, b}) - std::min({r, g, b}) > 80;
  });
  return n;
}

// Emoji that only a colour face holds (🎉 🚀 ✅ ✨) are drawn from it in
// colour, as xterm draws them.
TEST(WindowGlyphs, EmojiOfAColourFaceAreDrawnInColour) {
  if (!fs::exists(colour_emoji)) GTEST_SKIP() << colour_emoji << " is not installed";
  testing::Display display;
  ASSERT_TRUE(display.ok());
  TerminalWindow w;
  w.open(display);
  if (HasFatalFailure()) return;
  Screen screen(display, w.dir.path());
  const fs::path plain = w.dir.path() / "plain", emoji = w.dir.path() / "emoji";
  const std::size_t without = coloured_pixels(printed(display, screen, "clear; printf 'party rocket'", plain));
  (void)printed(display, screen,
                "clear; printf '\\U0001F389\\U0001F680 \\u2705\\u2728 \\U0001F389\\U0001F680'", emoji);
  // Six emoji of some 14 x 13 pixels, most of them in colour, once the
  // emoji face is read.
  std::size_t with = 0;
  EXPECT_TRUE(eventually([&] { return (with = coloured_pixels(screen.pixels())) > without + 300; },
                         std::chrono::seconds(30)))
      << with << " coloured pixels, " << without << " without the emoji";
  screen.keep("desktop-window-glyphs-colour-emoji");
  const auto [quit, ended] = w.app->quit();
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(ended, 0) << w.app->program->err();
  EXPECT_EQ(w.s.stop(), 0);
}

// The terminal's cells on the screen: the grid's corner and a cell's size,
// found from two cells of colour 201 (#ff00ff, which nothing else shows)
// at the start of the first row.
struct Grid {
  int x = 0, y = 0, w = 0, h = 0;
  // The pixels of `cells` cells from (column, row), as bytes to compare.
  std::string cells(const testing::ScreenPixels& screen, int column, int row, int cells = 1) const {
    std::string out;
    for (int py = y + row * h; py < y + (row + 1) * h; ++py)
      for (int px = x + column * w; px < x + (column + cells) * w; ++px)
        for (unsigned v : screen.at(px, py)) out += static_cast<char>(v);
    return out;
  }
};
std::optional<Grid> grid_of(const testing::ScreenPixels& screen) {
  int x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;
  for (std::size_t i = 0; i < screen.rgb.size(); ++i)
    if (screen.rgb[i] == std::array<unsigned, 3>{255, 0, 255}) {
      const int x = static_cast<int>(i % screen.width), y = static_cast<int>(i / screen.width);
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
  if (x1 < 0) return std::nullopt;
  return Grid{x0, y0, (x1 - x0 + 1) / 2, y1 - y0 + 1};
}

// Keycaps (a character, U+FE0F and U+20E3), which the colour face draws as
// a keycap two cells wide, and 300 different colour emoji, more than the
// fonts keep beyond what the screen shows, printed by the shell and then by
// xterm beside it (both kept as screenshots). Each keycap stays within its
// character's cell, as xterm keeps it: the characters beside it show as
// they do beside a space; and the character shows on its keycap (xterm's
// hides it). Each emoji is drawn from the colour face, none as the
// replacement glyph: 300 different emoji are 300 different pictures, and
// they stay so.
TEST(WindowGlyphs, KeycapsStayInTheirCellsAndAScreenOfDifferentEmojiShowsThemAll) {
  if (!fs::exists(colour_emoji)) GTEST_SKIP() << colour_emoji << " is not installed";
  const auto face = read_file(colour_emoji);
  ASSERT_TRUE(face);
  const FaceMap emoji_face = map_of(FontFile{colour_emoji, *face, 0});
  testing::Display display;
  ASSERT_TRUE(display.ok());
  TerminalWindow w;
  w.open(display);
  if (HasFatalFailure()) return;
  Screen screen(display, w.dir.path());
  const std::string keycap = "\xef\xb8\x8f\xe2\x83\xa3";
  const fs::path text = w.dir.path() / "glyphs.txt";
  constexpr int emoji_count = 300, per_row = 40;
  std::vector<char32_t> emoji;
  for (char32_t c = 0x1F300; emoji.size() < emoji_count && c < 0x1FAFF; ++c)
    if (character_width(c) == 2 && emoji_face.holds(c)) emoji.push_back(c);
  ASSERT_EQ(emoji.size(), static_cast<std::size_t>(emoji_count));
  {
    std::ofstream out(text, std::ios::binary);
    // Rows 1 to 5: keycaps of 1, 2, # and *, between a and b, and a space.
    out << "\x1b[48;5;201m  \x1b[m\r\n";
    for (const char* middle : {"1", "2", "#", "*"}) out << "a" << middle << keycap << "b\r\n";
    out << "a b\r\n";
    // Rows 6 on: the emoji, 40 a row.
    std::string row;
    for (std::size_t i = 0; i < emoji.size(); ++i) {
      append_utf8(row, emoji[i]);
      if ((i + 1) % per_row == 0) row += "\r\n";
    }
    out << row;
    out << "\r\n";
  }
  (void)printed(display, screen, "clear; cat " + text.string(), w.dir.path() / "printed");
  std::optional<Grid> grid;
  std::set<std::string> pictures;
  ASSERT_TRUE(eventually(
      [&] {
        const testing::ScreenPixels now(screen.settled());
        grid = grid_of(now);
        if (!grid) return false;
        pictures.clear();
        for (int i = 0; i < emoji_count; ++i) pictures.insert(grid->cells(now, i % per_row * 2, 6 + i / per_row, 2));
        return pictures.size() == emoji.size();
      },
      std::chrono::seconds(30)))
      << (grid ? std::to_string(pictures.size()) + " different pictures of " + std::to_string(emoji_count) + " emoji"
               : "the grid's corner is not on the screen");
  screen.keep("desktop-window-glyphs-keycaps-and-emoji");
  // At rest: nothing the window draws by itself takes a picture away.
  const testing::ScreenPixels now(screen.settled(std::chrono::seconds(2)));
  std::set<std::string> after;
  for (int i = 0; i < emoji_count; ++i) after.insert(grid->cells(now, i % per_row * 2, 6 + i / per_row, 2));
  EXPECT_EQ(after, pictures);
  const int space_row = 5;
  for (int row = 1; row <= 4; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(grid->cells(now, 0, row), grid->cells(now, 0, space_row)) << "the keycap reached the cell before it";
    EXPECT_EQ(grid->cells(now, 2, row), grid->cells(now, 2, space_row)) << "the keycap reached the cell after it";
    EXPECT_NE(grid->cells(now, 1, row), grid->cells(now, 1, space_row)) << "no keycap";
  }
  EXPECT_NE(grid->cells(now, 1, 1), grid->cells(now, 1, 2)) << "the keycaps of 1 and 2 look alike";
  EXPECT_NE(grid->cells(now, 1, 3), grid->cells(now, 1, 4)) << "the keycaps of # and * look alike";
  const auto [quit, ended] = w.app->quit();
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(ended, 0) << w.app->program->err();
  // xterm with the terminal's face and size, showing the same text.
  {
    quorvel::testing::Program xterm(w.dir.path(),
                                    {"-geometry", "100x30+0+0", "-fa", "DejaVu Sans Mono", "-fs", "13.5", "-e", "sh",
                                     "-c", "cat " + text.string() + "; sleep 60"},
                                    {{"DISPLAY", display.name()}}, "/usr/bin/xterm");
    (void)screen.settled(std::chrono::seconds(1));
    screen.keep("desktop-window-glyphs-keycaps-and-emoji-xterm");
    xterm.stop();
  }
  EXPECT_EQ(w.s.stop(), 0);
}

}  // namespace
}  // namespace quorvel::desktop
