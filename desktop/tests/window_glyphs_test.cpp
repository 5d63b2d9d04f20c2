// The terminal's glyphs on the real window, as a person sees them: output
// that brings glyphs the fonts lack shows them without a key or a move of
// the pointer; a face that is slow to read (on a disk that does not
// answer) holds neither the window's frames nor its closing; emoji of a
// colour face are drawn in colour.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/private_file.hpp"
#include "base/tests/program.hpp"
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

// How many pixels of a screen read as PPM (16 bits a sample) are of a
// colour far from grey.
std::size_t coloured_pixels(const std::string& ppm) {
  std::size_t at = 0;
  std::string field;
  for (int i = 0; i < 4; ++i) {
    while (at < ppm.size() && std::isspace(static_cast<unsigned char>(ppm[at]))) ++at;
    field.clear();
    while (at < ppm.size() && !std::isspace(static_cast<unsigned char>(ppm[at]))) field += ppm[at++];
  }
  const unsigned largest = static_cast<unsigned>(std::stoul(field));
  const std::size_t bytes = largest > 255 ? 2 : 1;
  auto sample = [&](std::size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(ppm.data() + i);
    return (bytes == 2 ? (p[0] << 8 | p[1]) : p[0]) * 255 / largest;
  };
  std::size_t n = 0;
  for (++at; at + 3 * bytes <= ppm.size(); at += 3 * bytes) {
    const unsigned r = sample(at), g = sample(at + bytes), b = sample(at + 2 * bytes);
    if (std::max({r, g, b}) - std::min({r, g, b}) > 80) ++n;
  }
  return n;
}

// Emoji that only a colour face holds (🎉 🚀 ✅ ✨) are drawn from it in
// colour, as xterm draws them, where they were question marks.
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

}  // namespace
}  // namespace quorvel::desktop
