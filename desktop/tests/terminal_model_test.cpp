// The terminal screen model against tmux: the same bytes, at the same size,
// must give the same screen text. The streams are made here (cursor and
// screen exercises in the manner of vttest, colour bars, wide and combining
// characters, scroll regions, the alternate screen) and recorded from real
// programs (ls --color, vim, less, htop) running in a tmux pane.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/command.hpp"
#include "base/tests/programs.hpp"
#include "base/tests/temp_dir.hpp"
#include "desktop/terminal/terminal_rewrap.hpp"
#include "desktop/terminal/terminal_screen.hpp"
#include "desktop/tests/tmux_reference.hpp"

namespace quorvel {
namespace {

using testing::TmuxReference;

std::vector<std::string> model_lines(const TerminalScreen& screen) {
  std::vector<std::string> out;
  for (int r = 0; r < screen.rows(); ++r) out.push_back(screen.row_text(r));
  return out;
}

// Feeds in small uneven pieces so sequences split across chunks are covered.
void feed_in_pieces(TerminalScreen& screen, const std::string& bytes) {
  std::size_t step = 1;
  for (std::size_t i = 0; i < bytes.size(); i += step, step = step % 7 + 1)
    screen.feed(std::string_view(bytes).substr(i, step));
}

std::string esc(const std::string& s) { return "\x1b" + s; }
std::string csi(const std::string& s) { return "\x1b[" + s; }

std::string colour_bar_24bit() {
  std::string s;
  for (int i = 0; i < 76; ++i) {
    int r = 255 - i * 255 / 76, g = i * 510 / 76, b = i * 255 / 76;
    if (g > 255) g = 510 - g;
    s += csi("48;2;" + std::to_string(r) + ";" + std::to_string(g) + ";" + std::to_string(b) + "m");
    s += csi("38;2;" + std::to_string(255 - r) + ";" + std::to_string(255 - g) + ";" + std::to_string(255 - b) + "m");
    s += "/\\"[i % 2];
  }
  s += csi("0m") + "\r\n";
  for (int i = 0; i < 256; ++i) {
    s += csi("38;5;" + std::to_string(i) + "m") + static_cast<char>('a' + i % 26);
    if (i % 64 == 63) s += "\r\n";
  }
  s += csi("38:2::10:200:30mcolon form") + csi("1;3;4;7;9mall") + csi("22;23;24;27;29m") + csi("m") + " plain\r\n";
  s += csi("31;41;92;103mold colours") + csi("39;49m") + "\r\n";
  return s;
}

std::string vttest_cursor_frame(int cols, int rows) {
  // A frame of E around * and + drawn with every cursor motion, as the
  // cursor-movement screen does.
  std::string s = esc("#8");
  s += csi("9;10H") + csi("1J") + csi("18;60H") + csi("0J") + csi("1K") + csi("9;71H") + csi("0K");
  for (int r = 10; r <= 16; ++r) s += csi(std::to_string(r) + ";10H") + csi("1K") + csi(std::to_string(r) + ";71H") + csi("0K");
  s += csi("17;30H") + csi("2K");
  for (int c = 1; c <= 80; ++c) s += csi("24;" + std::to_string(c) + "f") + "*" + csi("1;" + std::to_string(c) + "f") + "*";
  s += csi("2;2H");
  for (int r = 2; r <= 23; ++r) s += "+" + csi("1D") + esc("D");
  s += csi("23;79H");
  for (int r = 23; r >= 2; --r) s += "+" + csi("1D") + esc("M");
  s += csi("2;1H");
  for (int r = 2; r <= 23; ++r) s += "*" + csi(std::to_string(r) + ";80H") + "*" + std::string(10, '\b') + (r < 23 ? "\r\n" : "");
  s += csi("2;10H") + csi("42D") + csi("2C");
  for (int c = 3; c <= 78; ++c) s += "+" + csi("0C") + csi("2D") + csi("1C");
  s += csi("23;70H") + csi("42C") + csi("2D");
  for (int c = 78; c >= 3; --c) s += "+" + csi("1D") + csi("1C") + csi("0D") + "\b";
  s += csi("1;1H") + csi("10A") + csi("1A") + csi("0A") + csi("24;80H") + csi("10B") + csi("1B") + csi("0B");
  s += csi("10;12H");
  for (int r = 10; r <= 15; ++r) s += std::string(58, ' ') + csi("1B") + csi("58D");
  s += csi("5A") + csi("1C") + "The screen should be cleared,  and have an unbroken bor-";
  s += csi("12;13H") + "der of *'s and +'s around the edge,   and exactly in the";
  s += csi("13;13H") + "middle  there should be a frame of E's around this  text";
  s += csi("14;13H") + "with  one (1) free position around it.    Push <RETURN>";
  (void)cols;
  (void)rows;
  return s;
}

std::string vttest_screen_features() {
  std::string s = csi("2J") + csi("H");
  // Auto-wrap on and off, tab stops, origin mode inside a region.
  s += csi("?7h");
  for (int i = 0; i < 170; ++i) s += static_cast<char>('A' + i % 26);
  s += "\r\n" + csi("?7l");
  for (int i = 0; i < 170; ++i) s += static_cast<char>('a' + i % 26);
  s += csi("?7h") + "\r\n";
  s += csi("3g") + csi("1G");
  for (int c = 1; c < 80; c += 3) s += csi(std::to_string(c) + "G") + esc("H");
  s += "\r";
  for (int i = 0; i < 26; ++i) s += std::string("\t") + "*";
  s += "\r\n" + csi("0g") + csi("3g") + "\tno stops\r\n";
  s += csi("12;20r") + csi("?6h") + csi("1;1H") + "origin top" + csi("30;1H") + "origin bottom";
  s += csi("?6l") + csi("r") + csi("22;1H");
  // Insert and replace, character insert and delete.
  s += "abcdefghij" + csi("5G") + csi("4h") + "INS" + csi("4l") + csi("2G") + csi("2P") + csi("8G") + csi("3@") + "\r\n";
  s += "0123456789" + csi("3G") + csi("4X") + csi("8G") + "x" + csi("3b") + "\r\n";
  return s;
}

std::string scroll_regions() {
  std::string s;
  for (int i = 1; i <= 12; ++i) s += "line " + std::to_string(i) + "\r\n";
  s += csi("3;8r") + csi("8;1H");
  for (int i = 0; i < 3; ++i) s += "\nscrolled " + std::to_string(i);
  s += csi("3;1H") + esc("M") + esc("M") + "reverse";
  s += csi("2S") + csi("1T") + csi("5;1H") + csi("2L") + "inserted" + csi("7;1H") + csi("1M");
  s += csi("r") + csi("12;1H") + "done";
  return s;
}

std::string alternate_screen() {
  std::string s = "main one\r\nmain two\r\n" + csi("31m") + "prompt$ ";
  s += csi("?1049h") + csi("H") + csi("2J") + "full screen program";
  for (int r = 2; r <= 8; ++r) s += csi(std::to_string(r) + ";5H") + "row " + std::to_string(r);
  s += csi("?1049l") + "back" + csi("0m");
  s += "\r\n" + csi("?47h") + "old alternate" + csi("?47l") + "!\r\n";
  return s;
}

std::string wide_and_combining() {
  std::string s = "中文字符 wide 日本語テキスト 한국어\r\n";
  s += "e\xcc\x81 a\xcc\x80\xcc\x81 n\xcc\x83 combining\r\n";
  // A wide character that does not fit in the last column wraps whole.
  s += std::string(39, '-') + "字after\r\n";
  s += "emoji 😀👍 ok\r\n";
  // Overwriting halves of wide characters.
  s += "表表表表" + csi("3G") + "x" + csi("6G") + "y\r\n";
  return s;
}

std::string line_wrap_and_erase() {
  std::string s;
  for (int i = 0; i < 95; ++i) s += static_cast<char>('0' + i % 10);
  s += "\r\n" + std::string(40, '#') + csi("K") + "\r\n";
  s += "erase me" + csi("1;5H") + csi("1K") + csi("2;3H") + csi("0K") + csi("6;1H");
  s += "tail" + csi("J") + csi("5;1H") + csi("2K") + "\r\n\r\n\r\n";
  s += "back\bspace\b\bX\r\nend";
  return s;
}

struct StreamCase {
  const char* name;
  int cols;
  int rows;
  std::string bytes;
};

TEST(TerminalModel, GeneratedStreamsShowWhatTmuxShows) {
  const std::vector<StreamCase> cases = {
      {"vttest cursor frame", 80, 24, vttest_cursor_frame(80, 24)},
      {"vttest screen features", 80, 24, vttest_screen_features()},
      {"24-bit and 256 colours", 80, 12, colour_bar_24bit()},
      {"scroll regions", 40, 12, scroll_regions()},
      {"alternate screen", 40, 10, alternate_screen()},
      {"wide and combining", 40, 8, wide_and_combining()},
      {"line wrap and erase", 40, 10, line_wrap_and_erase()},
      {"scrolling past the screen", 30, 5, [] {
         std::string s;
         for (int i = 0; i < 40; ++i) s += "row " + std::to_string(i) + " " + std::string(i % 45, '.') + "\r\n";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TmuxReference tmux(c.bytes, c.cols, c.rows);
    ASSERT_TRUE(tmux.ready());
    TerminalScreen screen(c.cols, c.rows);
    feed_in_pieces(screen, c.bytes);
    std::vector<std::string> want = tmux.lines();
    // Erasing a line with a wrap pending erases from the last column, as
    // xterm does; tmux erases from past it and keeps the last #.
    if (std::string_view(c.name) == "line wrap and erase" && want.size() > 3 && want[3] == std::string(40, '#'))
      want[3] = std::string(39, '#');
    EXPECT_EQ(model_lines(screen), want);
    EXPECT_EQ(std::to_string(screen.cursor_col()) + "," + std::to_string(screen.cursor_row()),
              tmux.format("#{cursor_x},#{cursor_y}"));
  }
}

// Records what a program prints while it is driven through a tmux pane of
// the given size: `script` logs the program's output byte for byte, and the
// log is complete once the program has ended.
struct RecordStep {
  std::string wait_text;  // shown on the pane before the keys are typed
  std::vector<std::string> keys;
  // When set: wait instead until the log holds wait_text this many times (a
  // program that throws away what was typed before its prompt).
  int in_log = 0;
};

std::size_t count_in_file(const std::string& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t n = 0;
  for (std::size_t at = bytes.find(text); at != std::string::npos; at = bytes.find(text, at + 1)) ++n;
  return n;
}

std::string record_program(const std::string& command, int cols, int rows, const std::vector<RecordStep>& steps) {
  testing::TempDir dir;
  std::string log = (dir / "log").string(), done = (dir / "done").string();
  TmuxReference pane(TmuxReference::Program{},
                     "script -q -f --log-out " + log + " -c 'env TERM=xterm-256color LANG=C.UTF-8 " + command +
                         "' || true; touch " + done + "; exec sleep 600",
                     cols, rows);
  if (!pane.ready()) return {};
  for (const auto& step : steps) {
    if (step.in_log > 0) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (count_in_file(log, step.wait_text) < static_cast<std::size_t>(step.in_log) &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    } else if (!pane.wait_for_text(step.wait_text)) {
      std::string shown;
      for (const auto& line : pane.lines()) shown += line + "\n";
      ADD_FAILURE() << command << ": never showed " << step.wait_text << " but\n" << shown;
      return {};
    }
    if (!pane.send_keys(step.keys)) return {};
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(done) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::ifstream in(log, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The log's own first line and its closing line are not the program's.
  bytes.erase(0, bytes.find('\n') + 1);
  if (auto trailer = bytes.rfind("\nScript done on"); trailer != std::string::npos) bytes.erase(trailer);
  return bytes;
}

// The program's last full screen: everything up to its leaving the
// alternate screen.
std::string until_alternate_screen_left(std::string bytes) {
  if (auto leave = bytes.rfind("\x1b[?1049l"); leave != std::string::npos) bytes.erase(leave);
  return bytes;
}

// tmux keeps the DEC line-drawing set's cells as the ASCII letters that
// chose them and shows those; the model holds the characters they stand for.
std::string as_line_drawing_letters(const std::string& line) {
  static const std::pair<const char*, char> kDrawn[] = {
      {"◆", '`'}, {"▒", 'a'}, {"°", 'f'}, {"±", 'g'}, {"┘", 'j'}, {"┐", 'k'}, {"┌", 'l'}, {"└", 'm'},
      {"┼", 'n'}, {"⎺", 'o'}, {"⎻", 'p'}, {"─", 'q'}, {"⎼", 'r'}, {"⎽", 's'}, {"├", 't'}, {"┤", 'u'},
      {"┴", 'v'}, {"┬", 'w'}, {"│", 'x'}, {"≤", 'y'}, {"≥", 'z'}, {"π", '{'}, {"≠", '|'}, {"£", '}'}, {"·", '~'},
  };
  std::string out = line;
  for (auto [drawn, letter] : kDrawn)
    for (std::size_t at = out.find(drawn); at != std::string::npos; at = out.find(drawn, at + 1))
      out.replace(at, std::string_view(drawn).size(), 1, letter);
  return out;
}

TEST(TerminalModel, RecordedProgramsShowWhatTmuxShows) {
  testing::require_program("vim", "vim");
  testing::require_program("less", "less");
  testing::require_program("htop", "htop");
  testing::require_program("vttest", "vttest");
  testing::require_program("script", "bsdutils");
  testing::require_program("tmux", "tmux");
  testing::TempDir dir;
  {
    std::ofstream out(dir / "sample.sh");
    out << "#!/bin/sh\n# a sample\nfor i in 1 2 3; do\n  echo \"line $i\" | sed 's/l/L/'  # 中文 comment\ndone\n";
    for (int i = 0; i < 60; ++i) out << "echo 'row " << i << "\ttabbed' > /dev/null\n";
  }
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink("sample.sh", dir / "link");
  std::filesystem::permissions(dir / "sample.sh", std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  std::string sample = (dir / "sample.sh").string();

  struct Case {
    std::string name;
    int cols, rows;
    std::string bytes;
  };
  std::vector<Case> cases;
  {
    auto ls = run_command(Command{.program = "ls", .args = {"--color=always", "-la", "/usr/bin", dir.path().string()}});
    ASSERT_TRUE(ls.has_value());
    std::string bytes;
    for (char c : ls->out) bytes += c == '\n' ? std::string("\r\n") : std::string(1, c);
    cases.push_back({"ls --color", 100, 30, bytes});
  }
  cases.push_back({"vim", 80, 24,
                   until_alternate_screen_left(record_program(
                       "vim -u DEFAULTS -i NONE -c \"syntax on\" -c \"set number cursorline\" " + sample, 80, 24,
                       {{"sample.sh", {"j", "j", "w", "i", "inserted 字 ", "Escape", "G"}},
                        {"Bot", {":q!", "Enter"}}}))});
  cases.push_back({"less", 70, 20,
                   until_alternate_screen_left(record_program("less " + sample, 70, 20,
                                                              {{"a sample", {"Space"}},
                                                               {"row 2", {"/row 4", "Enter"}},
                                                               {"row 4", {"q"}}}))});
  cases.push_back({"htop", 100, 30,
                   until_alternate_screen_left(record_program("htop -d 50", 100, 30, {{"F10Quit", {"q"}}}))});
  // vttest's cursor-movement (menu 1) and screen-feature (menu 2) screens,
  // each one cut right after its prompt.
  for (auto [menu, prompts] : {std::pair{"1", 6}, std::pair{"2", 15}}) {
    std::vector<RecordStep> steps = {{"Enter choice number", {menu, "Enter"}}};
    for (int prompt = 1; prompt <= prompts; ++prompt) steps.push_back({"Push <RETURN>", {"Enter"}, prompt});
    steps.push_back({"Enter choice number", {"0", "Enter"}});
    std::string log = record_program("vttest", 80, 24, steps);
    std::size_t at = 0;
    for (int prompt = 1; prompt <= prompts; ++prompt) {
      at = log.find("Push <RETURN>", at);
      ASSERT_NE(at, std::string::npos);
      at += 13;
      cases.push_back({"vttest menu " + std::string(menu) + " screen " + std::to_string(prompt), 80, 24,
                       log.substr(0, at)});
    }
  }
  // Its screen of the cursor-horizontal-tab (menu 11.5.4), cut likewise.
  {
    const std::string log = record_program("vttest", 80, 24,
                                           {{"Enter choice number", {"11", "Enter"}},
                                            {"Menu 11: Non-VT100", {"5", "Enter"}},
                                            {"Menu 11.5:", {"4", "Enter"}},
                                            {"Push <RETURN>", {"Enter"}, 1},
                                            {"Menu 11.5:", {"0", "Enter"}},
                                            {"Menu 11: Non-VT100", {"0", "Enter"}},
                                            {"Enter choice number (0 - 12)", {"0", "Enter"}}});
    const std::size_t at = log.find("Push <RETURN>");
    ASSERT_NE(at, std::string::npos);
    cases.push_back({"vttest menu 11.5.4", 80, 24, log.substr(0, at + 13)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.bytes.size(), 200u);
    TmuxReference tmux(c.bytes, c.cols, c.rows);
    ASSERT_TRUE(tmux.ready());
    TerminalScreen screen(c.cols, c.rows);
    feed_in_pieces(screen, c.bytes);
    std::vector<std::string> lines = model_lines(screen);
    if (c.name.starts_with("vttest"))
      for (auto& line : lines) line = as_line_drawing_letters(line);
    if (c.name == "vttest menu 2 screen 11") {
      // Setting the scroll region in origin mode homes the cursor to the
      // region's top, where vttest (and xterm) expect it; tmux homes it to
      // the screen's top instead, so the screen's own words are the check.
      EXPECT_EQ(lines[23], "Origin mode test. This line should be at the bottom of the screen.");
      EXPECT_EQ(lines[22], "This line should be the one above the bottom of the screen. Push <RETURN>");
      continue;
    }
    if (c.name == "vttest menu 11.5.4") {
      // A cursor-horizontal-tab at the last column keeps the wrap pending,
      // as a Tab does on xterm (tmux ignores the tab there): the two rows of
      // *'s moved by it look as those moved by Tabs, each wrapping once.
      EXPECT_EQ(lines[1], lines[7]);
      EXPECT_EQ(lines[2], lines[8]);
      for (int r : {1, 2}) EXPECT_EQ(std::count(lines[r].begin(), lines[r].end(), '*'), 10) << lines[r];
      continue;
    }
    if (c.name == "vttest menu 1 screen 1" || c.name == "vttest menu 1 screen 2") {
      // The right column of +'s is drawn moving left from a wrap pending at
      // the right margin, which tmux counts from past the margin, so that
      // its +'s go under the *'s. The model, as xterm, draws them where
      // vttest asks: its rows are tmux's with a + in the last column but one.
      const auto theirs = tmux.lines();
      ASSERT_EQ(lines.size(), theirs.size());
      for (std::size_t r = 0; r < lines.size(); ++r) {
        if (lines[r] == theirs[r]) continue;
        std::string want = theirs[r];
        want.resize(std::max<std::size_t>(want.size(), 80), ' ');
        want[78] = '+';
        EXPECT_EQ(lines[r], want.substr(0, want.find_last_not_of(' ') + 1)) << r;
      }
      continue;
    }
    if (c.name == "vttest menu 1 screen 3" || c.name == "vttest menu 1 screen 4") {
      // Backspace with a wrap pending goes left from the last column, as on
      // a VT100 (and in xterm); tmux only drops the pending wrap, which
      // breaks these rows. The screen's own words are the check: each row
      // holds a capital in the first column and the same letter in small in
      // the last, in order down to Z.
      for (int r = 2; r < 20; ++r) {
        const char letter = static_cast<char>('Z' - (19 - r));
        EXPECT_EQ(lines[r], std::string(1, letter) + std::string(78, ' ') + static_cast<char>(letter + 32)) << r;
      }
      continue;
    }
    EXPECT_EQ(lines, tmux.lines());
    EXPECT_EQ(std::to_string(screen.cursor_col()) + "," + std::to_string(screen.cursor_row()),
              tmux.format("#{cursor_x},#{cursor_y}"));
  }
}

TEST(TerminalModel, AttributesAndColoursOfCells) {
  TerminalScreen screen(20, 3);
  screen.feed(csi("1;38;2;1;2;3;48;5;200mA") + csi("0;7;91mB") + csi("38:2::9:8:7mC") + csi("0m") + "D");
  const auto& cells = screen.row(0).cells;
  EXPECT_EQ(cells[0].pen.attrs, attr_bold);
  EXPECT_EQ(cells[0].pen.fg, (TerminalColour{TerminalColour::rgb, 1, 2, 3}));
  EXPECT_EQ(cells[0].pen.bg, (TerminalColour{TerminalColour::indexed, 200, 0, 0}));
  EXPECT_EQ(cells[1].pen.attrs, attr_inverse);
  EXPECT_EQ(cells[1].pen.fg, (TerminalColour{TerminalColour::indexed, 9, 0, 0}));
  EXPECT_EQ(cells[2].pen.fg, (TerminalColour{TerminalColour::rgb, 9, 8, 7}));
  EXPECT_EQ(cells[3].pen, TerminalPen{});
  screen.feed("\r\n中");
  EXPECT_TRUE(screen.row(1).cells[0].wide);
  EXPECT_TRUE(screen.row(1).cells[1].wide_continuation);
  EXPECT_EQ(screen.cursor_col(), 2);
}

TEST(TerminalModel, ModesAndCursorStyle) {
  TerminalScreen screen(20, 3);
  screen.feed(csi("?1h") + esc("=") + csi("?2004h") + csi("?1002h") + csi("?1006h") + csi("?25l") + csi("5 q") +
              esc("]0;my title\x07"));
  EXPECT_TRUE(screen.modes().application_cursor);
  EXPECT_TRUE(screen.modes().application_keypad);
  EXPECT_TRUE(screen.modes().bracketed_paste);
  EXPECT_EQ(screen.modes().mouse, MouseMode::drag);
  EXPECT_EQ(screen.modes().mouse_encoding, MouseEncoding::sgr);
  EXPECT_FALSE(screen.modes().cursor_visible);
  EXPECT_EQ(screen.cursor_style(), 5);
  EXPECT_EQ(screen.title(), "my title");
  // The formatted modes set the same modes on a fresh screen.
  TerminalScreen fresh(20, 3);
  fresh.feed(screen.format_input_modes());
  EXPECT_TRUE(fresh.modes().application_cursor);
  EXPECT_TRUE(fresh.modes().application_keypad);
  EXPECT_TRUE(fresh.modes().bracketed_paste);
  EXPECT_EQ(fresh.modes().mouse, MouseMode::drag);
  EXPECT_EQ(fresh.modes().mouse_encoding, MouseEncoding::sgr);
}

TEST(TerminalModel, ScrollbackKeepsTheLinesThatLeftAndIsBounded) {
  TerminalScreen screen(10, 3, 5);
  for (int i = 0; i < 10; ++i) screen.feed("l" + std::to_string(i) + "\r\n");
  EXPECT_EQ(screen.scrollback_rows(), 5u);
  EXPECT_EQ(screen.row_text(-5), "l3");
  EXPECT_EQ(screen.row_text(-1), "l7");
  EXPECT_EQ(screen.row_text(0), "l8");
  screen.set_view_offset(100);
  EXPECT_EQ(screen.view_offset(), 5u);
  // Pages of rows - 1 lines, clamped to the history; back to the live screen.
  TerminalScreen tall(10, 24);
  for (int i = 0; i < 33; ++i) tall.feed("x\r\n");
  ASSERT_EQ(tall.scrollback_rows(), 10u);
  tall.scroll_view_by_pages(1);
  EXPECT_EQ(tall.view_offset(), 10u);
  tall.scroll_view_by_pages(-1);
  EXPECT_EQ(tall.view_offset(), 0u);
  // The alternate screen has no history.
  screen.feed(csi("?1049h"));
  EXPECT_EQ(screen.scrollback_rows(), 0u);
  screen.scroll_view_by_pages(1);
  EXPECT_EQ(screen.view_offset(), 0u);
  screen.feed(csi("?1049l"));
  EXPECT_EQ(screen.scrollback_rows(), 5u);
}

// Each question gets its answer as things stood when it came, in order,
// also when it arrives split over chunks.
TEST(TerminalModel, AnswersEachQuestionAsThingsStoodWhenItCame) {
  struct Case {
    std::string bytes;
    std::string replies;
  };
  const std::string osc = "\x1b]";
  const std::vector<Case> cases = {
      {csi("6n"), csi("1;1R")},
      {"ab" + csi("6n") + "cdefgh", csi("1;3R")},
      {csi("3;7H") + csi("6n") + csi("10;2H") + csi("6n"), csi("3;7R") + csi("10;2R")},
      // Origin mode counts from the scroll region's top.
      {csi("4;20r") + csi("?6h") + csi("5;1H") + csi("6n"), csi("5;1R")},
      {csi("4;20r") + csi("8;1H") + csi("6n"), csi("8;1R")},
      // With a wrap pending the cursor is still on the last column.
      {std::string(20, 'x') + csi("6n"), csi("1;20R")},
      // The alternate grid's cursor.
      {csi("5;5H") + csi("?1049h") + csi("2;4H") + csi("6n"), csi("2;4R")},
      {csi("c") + csi("5n"), csi("?6c") + csi("0n")},
      {"x" + csi("0c") + csi("6"), csi("?6c")},
      {csi(">c") + csi(">0c") + csi("2n"), csi(">1;10;0c") + csi(">1;10;0c")},
      {"\x1b\x1b[5n", csi("0n")},
      // The default colours, ended as the question was.
      {osc + "11;?\x07", osc + "11;rgb:0d0d/0f0f/1414\x07"},
      {osc + "10;?\x1b\\", osc + "10;rgb:d9d9/dede/e8e8\x1b\\"},
      {osc + "10;?;?\x07", osc + "10;rgb:d9d9/dede/e8e8\x07" + osc + "11;rgb:0d0d/0f0f/1414\x07"},
      {osc + "11;#102030\x07" + osc + "2;title\x07", ""},
      // Asked with "?", the answer names the page too.
      {"ab" + csi("?6n"), csi("?1;3;1R")},
      {csi("4;20r") + csi("?6h") + csi("5;7H") + csi("?6n"), csi("?5;7;1R")},
  };
  for (const auto& c : cases) {
    TerminalScreen whole(20, 24), pieces(20, 24);
    whole.feed(c.bytes);
    EXPECT_EQ(whole.take_replies(), c.replies) << c.bytes.substr(1);
    EXPECT_EQ(whole.take_replies(), "");
    feed_in_pieces(pieces, c.bytes);
    EXPECT_EQ(pieces.take_replies(), c.replies) << "in pieces: " << c.bytes.substr(1);
  }
}

// Bytes whose screen xterm shows otherwise than tmux: the cursor with a
// wrap pending (it stands on the last column), Backspace at the first
// column, and the character sets of G0 and G1. A case's rows are the
// screen's first ones, joined by "\n".
TEST(TerminalModel, TheMarginAndCharacterSetsAsXtermHasThem) {
  struct Case {
    std::string bytes;
    std::string rows;
  };
  const std::vector<Case> cases = {
      {"000000000A\bB", "00000000BA"},
      {"000000000A\b\bB", "0000000B0A"},
      {"ab\bc", "ac"},
      // A Tab keeps the wrap pending: the next character starts the next row.
      {"000000000X\tY", "000000000X\nY"},
      {"ab\tcd\tef", "ab      cd\nef"},
      {"000000000X" + csi("I") + "Y", "000000000X\nY"},
      {csi("?7l") + "0000000000" + csi("?7h") + "\tY", "0000000000\nY"},
      {csi("?7l") + "0000000000" + csi("?7h") + "Y", "0000000000\nY"},
      {csi("?7l") + "000000000X\tY", "000000000Y"},
      // Backspace stops at the first column, also after a wrap.
      {"x00000000AB\b\bC", "x00000000A\nC"},
      // Cursor left and erasing count from the last column.
      {"0000000000" + csi("D") + "Z", "00000000Z0"},
      {"000000000X" + csi("2D") + "Y", "0000000Y0X"},
      {"000000000X" + csi("K"), "000000000"},
      {"000000000X" + csi("J"), "000000000"},
      {"\x1b(A#1\x1b(B#", "\u00a31#"},
      {"\x1b)0\x0elqk\x0fx", "\u250c\u2500\u2510x"},
      {"\x1b(0q\x1b)B\x0eq\x0fq", "\u2500q\u2500"},
      // The sets are saved and restored with the cursor.
      {"x\x1b(0\x1b" "7\x1b(B\x1b" "8q", "x\u2500"},
  };
  for (const auto& c : cases) {
    TerminalScreen screen(10, 3);
    feed_in_pieces(screen, c.bytes);
    std::string shown = screen.row_text(0);
    for (int r = 1; r <= static_cast<int>(std::count(c.rows.begin(), c.rows.end(), '\n')); ++r)
      shown += "\n" + screen.row_text(r);
    EXPECT_EQ(shown, c.rows) << c.bytes;
  }
}

TEST(TerminalModel, RewrapJoinsAndSplitsSoftWrappedLines) {
  TerminalScreen screen(80, 6);
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += static_cast<char>('a' + i % 26);
  screen.feed(hundred + "\r\nsecond\r\nthird\r\n$ ");
  resize_terminal_screen(screen, 120, 6);
  EXPECT_EQ(screen.row_text(0), hundred);
  EXPECT_EQ(screen.row_text(1), "second");
  EXPECT_EQ(screen.row_text(2), "third");
  EXPECT_EQ(screen.row_text(3), "$");
  EXPECT_EQ(screen.cursor_row(), 3);
  EXPECT_EQ(screen.cursor_col(), 2);
  resize_terminal_screen(screen, 40, 6);
  EXPECT_EQ(screen.row_text(0), hundred.substr(0, 40));
  EXPECT_EQ(screen.row_text(1), hundred.substr(40, 40));
  EXPECT_EQ(screen.row_text(2), hundred.substr(80));
  EXPECT_EQ(screen.row_text(3), "second");
  EXPECT_EQ(screen.row_text(5), "$");
  EXPECT_EQ(screen.cursor_row(), 5);
  EXPECT_EQ(screen.cursor_col(), 2);
}

TEST(TerminalModel, RewrapOfALineThatExactlyFillsTheNewWidthLeavesTheWrapPending) {
  TerminalScreen screen(10, 5);
  screen.feed("0123456789abcdefghij");
  ASSERT_TRUE(screen.wrap_pending());
  resize_terminal_screen(screen, 20, 5);
  EXPECT_EQ(screen.row_text(0), "0123456789abcdefghij");
  EXPECT_EQ(screen.cursor_row(), 0);
  EXPECT_EQ(screen.cursor_col(), 19);
  EXPECT_TRUE(screen.wrap_pending());
  screen.feed("k");
  EXPECT_EQ(screen.row_text(1), "k");
  EXPECT_TRUE(screen.row(0).wrapped);
}

// A new width leaves the cursor where the next character goes: without
// auto-wrap a character at the last column is overwritten by the next one
// (the cursor stands on it, with or without a wrap pending), with auto-wrap
// the next one starts the next row; and the program's way of printing
// (auto-wrap off, insert, new-line) holds after the re-wrap as before it.
TEST(TerminalModel, ANewWidthKeepsWhereTheNextCharacterGoes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint16_t new_cols;
    std::string after;
    std::string rows;
  };
  const std::vector<Case> cases = {
      {"no auto-wrap, narrower", csi("?7l") + "0123456789", 6, "X", "012345\n678X"},
      {"no auto-wrap, wider", csi("?7l") + "0123456789", 14, "X", "012345678X"},
      {"no auto-wrap, the same width", csi("?7l") + "0123456789", 10, "X", "012345678X"},
      {"no auto-wrap, a long line after", csi("?7l") + "0123456789", 6, "\r\nabcdefghijkl", "012345\n6789\nabcdel"},
      {"auto-wrap, narrower", "0123456789", 6, "X", "012345\n6789X"},
      {"auto-wrap, wider", "0123456789", 14, "X", "0123456789X"},
      {"insert", csi("4h") + "ab" + csi("D"), 6, "X", "aXb"},
      {"new-line", csi("20h") + "ab", 6, "\ncd", "ab\ncd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalScreen screen(10, 4);
    screen.feed(c.bytes);
    resize_terminal_screen(screen, c.new_cols, 4);
    EXPECT_LT(screen.cursor_col(), screen.cols());
    screen.feed(c.after);
    std::string shown = screen.row_text(0);
    for (int r = 1; r <= static_cast<int>(std::count(c.rows.begin(), c.rows.end(), '\n')); ++r)
      shown += "\n" + screen.row_text(r);
    EXPECT_EQ(shown, c.rows);
  }
}

// DECSED and DECSEL (ESC [ ? J, ESC [ ? K) erase as ED and EL do, but
// spare what was printed under DECSCA 1 (ESC [ 1 " q), which ED and EL
// erase too; SGR 0 leaves the protection on, DECSC and DECRC keep it, and a
// re-wrap keeps which cells it covers. The screens are xterm's for the same
// bytes (as its print-screen gave them), rows joined by "\n".
TEST(TerminalModel, SelectiveEraseSparesWhatWasProtectedAsOnXterm) {
  const std::string on = csi("1\"q"), off = csi("0\"q");
  struct Case {
    std::string bytes;
    std::string rows;
    // A re-wrap to that width before `after` is fed.
    std::uint16_t rewrap_to = 0;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"ab" + on + "CD" + off + "ef" + csi("?2K"), "  CD"},
      {"abcdef" + csi("1;3H") + csi("?K"), "ab"},
      {"ab" + on + "C" + off + "def" + csi("1;5H") + csi("?1K"), "  C  f"},
      {"one\r\n" + on + "two" + off + "\r\nthree" + csi("2;1H") + csi("?J"), "one\ntwo\n"},
      {"one\r\n" + on + "two" + off + "\r\nthree" + csi("3;2H") + csi("?1J"), "\ntwo\n  ree"},
      {"one\r\n" + on + "two" + off + "\r\nthree" + csi("?2J"), "\ntwo\n"},
      {on + "keep" + csi("2J"), "\n\n"},
      {on + "keep" + csi("2K"), ""},
      {on + "\x1b" "7" + off + "\x1b" "8P" + csi("?2K"), "P"},
      {on + csi("0m") + "A" + csi("?2K"), "A"},
      {on + "A" + csi("2\"q") + "B" + csi("?2K"), "A"},
      {on + "\u4e2d" + off + "x" + csi("?2K"), "\u4e2d"},
      {"ab" + on + "CD" + off + "ef" + on, "  CD  p", 20, "p" + csi("?2K")},
      {"ab" + on + "CD" + off + "ef", "  C\nD", 3, csi("?2J")},
  };
  for (const auto& c : cases) {
    TerminalScreen screen(10, 3);
    feed_in_pieces(screen, c.bytes);
    if (c.rewrap_to != 0) resize_terminal_screen(screen, c.rewrap_to, 3);
    screen.feed(c.after);
    std::string shown = screen.row_text(0);
    for (int r = 1; r <= static_cast<int>(std::count(c.rows.begin(), c.rows.end(), '\n')); ++r)
      shown += "\n" + screen.row_text(r);
    EXPECT_EQ(shown, c.rows) << c.bytes;
  }
}

// A flood of short lines (`yes` in a wide terminal) costs each line its
// few cells, not a row's width: its rows, on the screen and in the history,
// hold the cells written, and what scrolled away and what was erased to the
// end in a colour shows as before.
TEST(TerminalModel, AFloodOfShortLinesKeepsShortRows) {
  TerminalScreen screen(150, 49, 5000);
  std::string lines;
  for (int i = 0; i < 6000; ++i) lines += "y\r\n";
  screen.feed(lines + csi("44m") + "blue" + csi("K") + csi("0m") + "\r\nlast");
  ASSERT_EQ(screen.scrollback_rows(), 5000u);
  std::size_t most = 0;
  for (int r = -5000; r < 47; ++r) most = std::max(most, screen.row(r).cells.size());
  EXPECT_LE(most, 2u) << "a row of one letter holds the width's cells";
  EXPECT_EQ(screen.row(-5000).cells.size(), 1u);
  EXPECT_EQ(screen.row_text(-1), "y");
  // Erased in a colour, a row holds its cells to the edge.
  EXPECT_EQ(screen.row(47).cells.size(), 150u);
  EXPECT_EQ(screen.row(47).cells[149].pen.bg, (TerminalColour{TerminalColour::indexed, 4, 0, 0}));
  EXPECT_EQ(screen.row_text(47), "blue");
  EXPECT_EQ(screen.row_text(48), "last");
}

TEST(TerminalModel, AnyBytesLeaveTheScreenWhole) {
  // Escape-heavy noise: the cursor stays on the screen, no row holds more
  // cells than the width, and a resize and re-wrap in between change
  // nothing of that.
  static const char kAlphabet[] = "\x1b[;?0123456789:mHJKLMPSTX@ABCDEFGdhlrsu\x1b]7\x078\r\n\t\bx\xe4\xb8\xad\xcc\x81";
  unsigned seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  TerminalScreen screen(13, 7, 50);
  for (int round = 0; round < 300; ++round) {
    std::string bytes;
    for (int i = 0; i < 200; ++i) bytes += kAlphabet[next() % (sizeof(kAlphabet) - 1)];
    screen.feed(bytes);
    if (round % 50 == 49) resize_terminal_screen(screen, 5 + next() % 20, 2 + next() % 9);
    ASSERT_GE(screen.cursor_row(), 0);
    ASSERT_LT(screen.cursor_row(), screen.rows());
    ASSERT_GE(screen.cursor_col(), 0);
    ASSERT_LT(screen.cursor_col(), screen.cols());
    for (int r = -static_cast<int>(screen.scrollback_rows()); r < screen.rows(); ++r)
      if (r >= 0) ASSERT_LE(screen.row(r).cells.size(), screen.cols());
    (void)screen.screen_text();
  }
}

TEST(TerminalModel, RewrapKeepsColoursWideCharactersAndModes) {
  TerminalScreen screen(10, 4);
  screen.feed(csi("1;31m") + "bold" + csi("0;7m") + "inv" + csi("0;38;2;5;6;7m") + "中文" + csi("0m") + "!" +
              csi("?1h") + csi("?2004h") + csi("4 q") + csi("32m"));
  resize_terminal_screen(screen, 7, 4);
  const TerminalRow& first = screen.row(0);
  EXPECT_EQ(screen.row_text(0), "boldinv");
  EXPECT_EQ(screen.row_text(1), "中文!");
  EXPECT_EQ(first.cells[0].pen.attrs, attr_bold);
  EXPECT_EQ(first.cells[0].pen.fg, (TerminalColour{TerminalColour::indexed, 1, 0, 0}));
  EXPECT_EQ(first.cells[4].pen.attrs, attr_inverse);
  EXPECT_TRUE(screen.row(1).cells[0].wide);
  EXPECT_EQ(screen.row(1).cells[2].pen.fg, (TerminalColour{TerminalColour::rgb, 5, 6, 7}));
  EXPECT_TRUE(screen.modes().application_cursor);
  EXPECT_TRUE(screen.modes().bracketed_paste);
  EXPECT_EQ(screen.cursor_style(), 4);
  EXPECT_EQ(screen.pen().fg, (TerminalColour{TerminalColour::indexed, 2, 0, 0}));
  // A wide character at the new edge wraps whole.
  resize_terminal_screen(screen, 5, 4);
  EXPECT_EQ(screen.row_text(0), "boldi");
  EXPECT_EQ(screen.row_text(1), "nv中");
  EXPECT_EQ(screen.row_text(2), "文!");
  // The character sets chosen stay chosen, and the cells drawn with them
  // keep what they show.
  TerminalScreen boxes(10, 4);
  boxes.feed("\x1b)0\x0eqq");
  resize_terminal_screen(boxes, 8, 4);
  boxes.feed("q\x0fq");
  EXPECT_EQ(boxes.row_text(0), "\u2500\u2500\u2500q");
}

TEST(TerminalModel, RewrapLeavesTheAlternateScreenAlone) {
  TerminalScreen screen(20, 4);
  screen.feed("main text that wraps around\r\n" + csi("?1049h") + csi("H") + "full screen");
  resize_terminal_screen(screen, 10, 3);
  EXPECT_EQ(screen.cols(), 10);
  EXPECT_EQ(screen.rows(), 3);
  EXPECT_EQ(screen.row_text(0), "full scree");
  screen.feed(csi("?1049l"));
  EXPECT_EQ(screen.row_text(0), "main text");
  TerminalScreen tiny(5, 2);
  resize_terminal_screen(tiny, 0, 0);
  EXPECT_EQ(tiny.cols(), 1);
  EXPECT_EQ(tiny.rows(), 1);
}

TEST(TerminalModel, RewrapAgreesWithTmux) {
  struct Case {
    const char* name;
    int cols, rows, new_cols;
    std::string bytes;
  };
  std::string long_line;
  for (int i = 0; i < 100; ++i) long_line += static_cast<char>('A' + i % 26);
  const std::vector<Case> cases = {
      {"widen", 40, 8, 60, long_line + "\r\nshort\r\n$ "},
      {"narrow a full screen", 40, 6, 25, long_line + "\r\none\r\ntwo\r\nthree\r\n$ "},
      {"history", 30, 4, 50, [&] {
         std::string s;
         for (int i = 0; i < 6; ++i) s += long_line.substr(0, 20 + 10 * i) + "\r\n";
         return s + "$ ";
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TmuxReference tmux(c.bytes, c.cols, c.rows);
    ASSERT_TRUE(tmux.ready());
    ASSERT_TRUE(tmux.resize(c.new_cols, c.rows));
    TerminalScreen screen(c.cols, c.rows);
    screen.feed(c.bytes);
    resize_terminal_screen(screen, c.new_cols, c.rows);
    EXPECT_EQ(model_lines(screen), tmux.lines());
    EXPECT_EQ(std::to_string(screen.cursor_col()) + "," + std::to_string(screen.cursor_row()),
              tmux.format("#{cursor_x},#{cursor_y}"));
  }
}

}  // namespace
}  // namespace quorvel
