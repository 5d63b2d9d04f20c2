// The file editor on a screen, driven with the keys a person presses: after
// each case the file on the machine holds exactly what the person typed, and
// every other byte of it is as it was: nothing a key took back, an undo of
// another text, a line end or a pasted tab changes what the person did not.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base/tests/temp_dir.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/tests/file_bytes.hpp"
#include "desktop/tests/running_app.hpp"
#include "desktop/tests/screen_probe.hpp"
#include "desktop/tests/served_app.hpp"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;

using testing::bytes_of;
using testing::folder_files;
using testing::screen_changes;
using testing::screen_pixels;
using testing::ServedApp;
using testing::write_bytes;

std::string forty_lines() {
  std::string out;
  for (int i = 1; i <= 40; ++i) out += fmt::format("line {} of the long file\n", i);
  return out;
}

// The person at the window: keys, clicks and the list's filter.
struct Person {
  testing::Display& display;
  const fs::path& scratch;

  void xdotool(std::vector<std::string> args) {
    const std::string shown = args.empty() ? "" : args[0] + " " + (args.size() > 1 ? args[1] : "");
    EXPECT_EQ(display.tool("/usr/bin/xdotool", std::move(args)).status, 0) << shown;
  }
  void key(const std::string& keys) { xdotool({"key", keys}); }
  void type(const std::string& text) { xdotool({"type", "--delay", "12", text}); }
  void click(int x, int y) { xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}); }
  std::string window() { return screen_pixels(display, scratch, 60, 50, 1280, 800); }
  // Does what `act` does and waits for the window to show it and hold still.
  bool shown_after(const std::function<void()>& act) {
    const auto before = window();
    act();
    return screen_changes(display, scratch, before, 60, 50, 1280, 800);
  }
  // From the list: the file found by the filter, opened with Enter.
  bool open(const std::string& name) {
    key("Escape");
    return shown_after([&] { type(name); }) && shown_after([&] { key("Return"); });
  }
  bool back_to_files() {
    return shown_after([&] { click(1168, 88); });
  }
  void save() { key("ctrl+s"); }
};

TEST(FilesEditorScreen, KeysChangeExactlyWhatThePersonTyped) {
  const quorvel::testing::TempDir machine_side("files-editor-keys");
  const fs::path& folder = machine_side.path();
  const std::string long_text = forty_lines();
  using Keys = std::function<void(Person&)>;
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    Keys keys;
    // The files as they must be after the keys.
    std::map<std::string, std::string> after;
  };
  // Waits for a save to give the file those bytes.
  const auto saved = [&](const std::string& name, const std::string& bytes) {
    const bool done = testing::eventually([&] { return bytes_of(folder / name) == bytes; });
    EXPECT_TRUE(done) << name << ": " << ::testing::PrintToString(bytes_of(folder / name));
    return done;
  };
  // A file opened from the list, the keys pressed and Ctrl+S: the file then
  // holds `bytes`, and the list is back.
  const auto edit = [&](std::string name, Keys keys, std::string bytes) {
    return [=](Person& p) {
      ASSERT_TRUE(p.open(name)) << name;
      keys(p);
      p.save();
      ASSERT_TRUE(saved(name, bytes));
      ASSERT_TRUE(p.back_to_files());
    };
  };
  const auto at_end = [](std::string typed) {
    return [typed](Person& p) {
      p.key("ctrl+End");
      p.type(typed);
    };
  };
  const std::vector<Case> cases{
      {"Escape after a save",
       {{"escape.txt", long_text}},
       edit(
           "escape.txt",
           [&](Person& p) {
             at_end("x")(p);
             p.save();
             ASSERT_TRUE(saved("escape.txt", long_text + "x"));
             p.type("y");
             p.key("Escape");
           },
           long_text + "xy"),
       {{"escape.txt", long_text + "xy"}}},
      {"undo after another file",
       {{"long.txt", long_text}, {"short.txt", "short\n"}},
       [&](Person& p) {
         edit("long.txt", at_end("x"), long_text + "x")(p);
         if (::testing::Test::HasFatalFailure()) return;
         edit(
             "short.txt",
             [&](Person& p) {
               p.key("ctrl+z");
               p.key("ctrl+z");
               at_end("q")(p);
             },
             "short\nq")(p);
       },
       {{"long.txt", long_text + "x"}, {"short.txt", "short\nq"}}},
      {"undo after a reload",
       {{"reload.txt", "first version\n"}},
       edit(
           "reload.txt",
           [&](Person& p) {
             at_end("x")(p);
             write_bytes(folder / "reload.txt", "second version, longer\n");
             ASSERT_TRUE(p.shown_after([&] { p.save(); })) << "the question";
             ASSERT_TRUE(p.shown_after([&] { p.click(689, 499); })) << "Load it and lose mine";
             p.click(700, 600);
             p.key("ctrl+z");
             p.key("ctrl+z");
             at_end("q")(p);
           },
           "second version, longer\nq"),
       {{"reload.txt", "second version, longer\nq"}}},
      {"undo after a rename",
       {{"rename-a.txt", "a\n"}, {"rename-b.txt", "b\n"}},
       [&](Person& p) {
         // The dialog starts with the stem selected: what is typed
         // replaces it.
         p.key("Escape");
         ASSERT_TRUE(p.shown_after([&] { p.type("rename-a"); }));
         ASSERT_TRUE(p.shown_after([&] { p.key("F2"); }));
         p.type("done-a");
         p.key("Return");
         ASSERT_TRUE(testing::eventually([&] { return fs::exists(folder / "done-a.txt"); }));
         ASSERT_TRUE(p.shown_after([&] { p.type("rename-b"); }));
         ASSERT_TRUE(p.shown_after([&] { p.key("F2"); }));
         p.key("ctrl+z");
         p.key("ctrl+z");
         ASSERT_TRUE(p.shown_after([&] { p.key("Return"); }));
       },
       {{"done-a.txt", "a\n"}, {"rename-b.txt", "b\n"}}},
      {"a stray carriage return before a line end",
       {{"crcr.txt", "first\r\r\nsecond\r\nthird"}},
       edit("crcr.txt", at_end("x"), "first\r\r\nsecond\r\nthirdx"),
       {{"crcr.txt", "first\r\r\nsecond\r\nthirdx"}}},
      {"mixed line ends",
       {{"mixed.txt", "line one\r\nline two\nline three\r\n"}},
       edit(
           "mixed.txt",
           [&](Person& p) {
             p.key("ctrl+Home");
             p.key("End");
             p.type("y");
             at_end("four")(p);
             p.key("Return");
           },
           "line oney\r\nline two\nline three\r\nfour\n"),
       {{"mixed.txt", "line oney\r\nline two\nline three\r\nfour\n"}}},
      {"a pasted rule with tabs and a tab typed",
       {{"Makefile", "all: x\n"}},
       [&](Person& p) {
         ASSERT_EQ(p.display
                       .tool("/bin/sh", {"-c",
                                         "printf 'x: x.c\\r\\n\\tcc -o x x.c\\r\\n' | xclip -selection clipboard "
                                         ">/dev/null 2>&1 &"})
                       .status,
                   0);
         edit(
             "Makefile",
             [&](Person& p) {
               p.key("ctrl+End");
               p.key("ctrl+v");
               p.key("Tab");
               p.type("z");
               EXPECT_TRUE(p.display.screenshot("desktop-files-editor-tabs"));
             },
             "all: x\nx: x.c\n\tcc -o x x.c\n\tz")(p);
       },
       {{"Makefile", "all: x\nx: x.c\n\tcc -o x x.c\n\tz"}}},
  };
  std::map<std::string, std::string> after;
  for (const auto& c : cases) {
    for (const auto& [name, bytes] : c.files) write_bytes(folder / name, bytes);
    after.insert(c.after.begin(), c.after.end());
  }

  ServedApp s({.env = {{"HOME", folder.string()}}});
  if (auto problem = s.start()) FAIL() << *problem;
  s.app.reset();
  quorvel::testing::TempDir dir;
  testing::Display display;
  ASSERT_TRUE(display.ok());
  testing::RunningApp app(dir, display, s.desk.state, {}, {"--page", "files"},
                          {{"SPDLOG_LEVEL", "error,quorvel=info"}});
  ASSERT_TRUE(app.logged("listed " + folder.string() + " of nas")) << app.log();
  Person person{display, dir.path()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.keys(person);
    if (HasFatalFailure()) break;
  }
  EXPECT_EQ(folder_files(folder), after);

  const auto [quit, ended] = app.quit();
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(ended, 0) << app.program->err();
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace
}  // namespace quorvel::desktop
