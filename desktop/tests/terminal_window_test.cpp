// quorvel started with --open on a machine of the test world, under a
// virtual display: the tab opens at start, the shell on the machine ("nas",
// served by `quorveld run`, real bash) takes what xdotool types into the
// window, and the screenshots of the page are kept in build/test-artifacts/.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/private_file.hpp"
#include "base/runtime.hpp"
#include "base/tests/temp_dir.hpp"
#include "control/world/world.hpp"
#include "crypto/device_key.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/tests/running_app.hpp"

namespace quorvel::desktop {
namespace {

using quorvel::testing::TempDir;
using testing::eventually;
using testing::file_or_empty;
using testing::RunningApp;

// The test world beside a virtual display: the person's device "desk",
// its key where the app started on it reads it, and machines served by
// `quorveld run`.
struct DisplayedWorld {
  DisplayedWorld() { runtime.block_on(world.ready()); }
  quorvel::testing::WorldDevice desk(const std::string& email) {
    auto device = runtime.block_on(world.join_app(email, "desk"));
    EXPECT_TRUE(
        crypto::write_new_file(device.state / crypto::device_key_file_name, device.endpoint->secret_key().seed()));
    runtime.block_on(device.endpoint->close());
    return device;
  }
  daemon::testing::ServedMachine machine(const std::string& host) {
    return runtime.block_on(daemon::testing::serve_machine(world, runtime.block_on(world.join_machine(host))));
  }
  bool online(const daemon::testing::ServedMachine& machine) {
    return runtime.block_on(daemon::testing::until_online(world, machine));
  }
  TempDir dir;
  testing::Display display;
  Runtime runtime{RuntimeOptions{2, 4}};
  quorvel::testing::World world{runtime.io().get_executor()};
};

TEST(TerminalWindow, OpenOnTheCommandLineGivesAShellThatTakesWhatIsTyped) {
  DisplayedWorld w;
  auto& dir = w.dir;
  auto& runtime = w.runtime;
  auto& display = w.display;
  auto& world = w.world;
  ASSERT_TRUE(display.ok());
  world.add_person("carol@example.com", proto::Role::Member);
  auto machine = w.machine("nas");
  ASSERT_TRUE(w.online(machine)) << machine.err();
  auto desk = w.desk("carol@example.com");

  RunningApp app(dir, display, desk.state, {}, {"--open", crypto::format_endpoint_id(machine.id())},
                 {{"SPDLOG_LEVEL", "error,quorvel=info,quorvel::window=debug"}});
  ASSERT_TRUE(app.logged("started, drawing with opengl3")) << app.program->err();
  // The shell writes what it was asked into a file of this test.
  const auto out = dir.path() / "typed.txt";
  const std::string line = "stty size > " + out.string() +
                           "; printf '\\e[1;32mgreen\\e[0m \\u2500\\u2502\\u2588 中文\\n'; ls --color=always /";
  // Typed once, as soon as the window has the keyboard: the shell may still
  // be starting, and what is typed then waits for it instead of being lost.
  ASSERT_TRUE(app.logged("the window has the keyboard focus")) << app.log();
  display.type_line(line);
  ASSERT_TRUE(eventually([&] { return !file_or_empty(out).empty(); }, std::chrono::seconds(20)))
      << app.log() << machine.err();
  const std::string size = file_or_empty(out);
  EXPECT_NE(size.find(' '), std::string::npos) << size;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(display.screenshot("desktop-terminal-open"));

  // A full-screen program on the alternate screen.
  display.type_line("less /etc/services");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(display.screenshot("desktop-terminal-less"));
  display.tool("/usr/bin/xdotool", {"type", "q"});

  // A second pane beside the first, with a full-screen program that draws
  // boxes and bars.
  display.tool("/usr/bin/xdotool", {"key", "ctrl+shift+d"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  display.type_line("htop");
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_TRUE(display.screenshot("desktop-terminal-split-htop"));
  display.tool("/usr/bin/xdotool", {"type", "q"});

  const auto [quit, ended] = app.quit();
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(ended, 0) << app.program->err();
  EXPECT_EQ(runtime.block_on(machine.stop()), 0) << machine.err();
  runtime.block_on(world.stop());
}

// What xterm shows and sends, in the app's terminal under a virtual display:
// scripts beyond Latin, signs, combining marks and the DEC line-drawing set
// drawn from the system's faces (kept as a screenshot beside xterm's of the
// same text, same face and size), the keys a program reads as xterm sends
// them (and Ctrl+Shift+- not also zooming the window), a box-drawing
// character under the cursor, and the mouse wheel reported where the
// pointer is. Then the People page with a name in Cyrillic.
TEST(TerminalWindow, ScriptsMarksBoxesKeysAndTheWheelAsXtermHasThem) {
  DisplayedWorld w;
  auto& dir = w.dir;
  auto& runtime = w.runtime;
  auto& display = w.display;
  auto& world = w.world;
  ASSERT_TRUE(display.ok());
  world.add_person("carol@example.com", proto::Role::Admin, "Carol");
  world.add_person("zhanna@example.com", proto::Role::Member,
                   "\u0416\u0430\u043d\u043d\u0430 \u041f\u0435\u0442\u0440\u043e\u0432\u0430");
  // Three machines, for the picker's rows.
  auto machine = w.machine("nas");
  auto lab = w.machine("lab");
  auto web = w.machine("web");
  for (auto* m : {&machine, &lab, &web}) ASSERT_TRUE(w.online(*m)) << m->err();
  auto desk = w.desk("carol@example.com");

  // The text, in a file that the shell and xterm both print.
  const auto text = dir.path() / "scripts.txt";
  std::ofstream(text) << "Cyrillic   \u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440! \u0416\u0430\u043d\u043d\u0430\r\n"
                      << "Greek      \u039a\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1 \u03b1\u03b2\u03b3\u03b4 \u03a9\u03a3\r\n"
                      << "Hebrew     \u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd\r\n"
                      << "Maths      \u2200x\u2208A: x\u2264\u221e, a\u2260b, \u2211 \u221a \u2265\r\n"
                      << "Signs      \u2713 done  \u2717 failed  \u2605 star  \u2900 arrow\r\n"
                      << "Combining  e\u0301 cafe\u0301 n\u0303 a\u0308 o\u0302\r\n"
                      << "Boxes      \u250c\u2500\u252c\u2500\u2510 \u2502 \u2551 \u2554\u2550\u2557 \u2588\u2592\r\n"
                      << "DEC        \x1b(0lqqwqqk x mqqvqqj opqrs `a{|}~ bcdehi\x1b(B  \x1b)0\x0elqk\x0f G1\r\n"
                      << "UK         \x1b(A#\x1b(B 10\r\n"
                      << "Planes     \U0001D538 \U0001D400 \U0001F600 \U0001F0A1\r\n"
                      << "On blue    \x1b[44;37m grey \x1b[97mwhite \x1b[92mgreen \x1b[93myellow \x1b[36mcyan "
                         "\x1b[96mcyan \x1b[0m\r\n"
                      << "Basic      \x1b[30;47m 0 \x1b[31m 1 \x1b[32;40m 2 \x1b[33m 3 \x1b[37;41m 7 \x1b[44m 7 "
                         "\x1b[45m 7 \x1b[30;42m 0 \x1b[43m 0 \x1b[46m 0 \x1b[0m \x1b[31mred\x1b[34m blue\x1b[35m "
                         "magenta\x1b[0m\r\n";
  RunningApp app(dir, display, desk.state, {}, {"--open", crypto::format_endpoint_id(machine.id())},
                 {{"SPDLOG_LEVEL", "error,quorvel=info,quorvel::window=debug"}});
  ASSERT_TRUE(app.logged("the window has the keyboard focus")) << app.log();
  display.type_line("clear; cat " + text.string());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(display.screenshot("desktop-terminal-scripts"));
  // The picker of a new terminal shows its three rows whole.
  display.tool("/usr/bin/xdotool", {"key", "ctrl+shift+t"});
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_TRUE(display.screenshot("desktop-terminal-picker"));
  // Escape leaves the filter, the second closes the picker, neither reaches
  // the shell.
  display.tool("/usr/bin/xdotool", {"key", "Escape"});
  display.tool("/usr/bin/xdotool", {"key", "Escape"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // Keys, read raw by a program that asked for the application keypad,
  // each as xterm sends it.
  const struct {
    const char* key;
    std::string bytes;
  } sent[] = {
      {"ctrl+v", "\x16"},
      {"ctrl+alt+a", "\x1b\x01"},
      {"ctrl+6", "\x1e"},
      {"shift+F3", "\x1b[1;2R"},
      {"KP_Home", "\x1b[H"},  // the number pad without NumLock
      {"ctrl+underscore", "\x1f"},
      {"ctrl+question", "\x7f"},
      {"KP_Begin", "\x1b[E"},
      {"ctrl+KP_Begin", "\x1b[1;5E"},
      {"ctrl+2", std::string(1, '\0')},
      {"ctrl+at", std::string(1, '\0')},
      {"ctrl+grave", std::string(1, '\0')},
      {"ctrl+3", "\x1b"},
      {"ctrl+4", "\x1c"},
      {"ctrl+5", "\x1d"},
      {"ctrl+7", "\x1f"},
      {"ctrl+8", "\x7f"},
      {"alt+Escape", "\x1b\x1b"},
      {"Menu", "\x1b[29~"},
      {"KP_Enter", "\x1bOM"},
      {"KP_Add", "\x1bOk"},
      {"KP_Subtract", "\x1bOm"},
      {"KP_Multiply", "\x1bOj"},
      {"KP_Divide", "\x1bOo"},
      // Shift on the number pad's Home, End and 5 (NumLock off), and on its
      // 1, 5 and 8 with NumLock on (xdotool names them by the key Shift
      // gives): the keys, not the page's scrolling.
      {"shift+KP_Home", "\x1b[1;2H"},
      {"shift+KP_End", "\x1b[1;2F"},
      {"shift+KP_Begin", "\x1b[1;2E"},
      {"Num_Lock", ""},
      {"shift+KP_End", "\x1b[1;2F"},
      {"shift+KP_Begin", "\x1b[1;2E"},
      {"shift+KP_Up", "\x1b[1;2A"},
      {"Num_Lock", ""},
  };
  std::string want_keys;
  for (const auto& k : sent) want_keys += k.bytes;
  const auto keys = dir.path() / "keys.bin";
  display.type_line("printf '\\033='; stty raw -echo; head -c " + std::to_string(want_keys.size()) + " > " +
                    keys.string() + "; stty sane; printf '\\033>'");
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  for (const auto& k : sent) display.tool("/usr/bin/xdotool", {"key", k.key});
  ASSERT_TRUE(eventually([&] { return file_or_empty(keys).size() == want_keys.size(); }, std::chrono::seconds(10)))
      << file_or_empty(keys).size();
  EXPECT_EQ(file_or_empty(keys), want_keys);
  EXPECT_EQ(file_or_empty(desk.state / "preferences.toml").find("text_size = 90"), std::string::npos)
      << "Ctrl+_ zoomed the window";

  // Ctrl+=, Ctrl+- and Ctrl+0 with the pane's keyboard: the terminal's
  // text size (kept in terminals.toml), never the window's zoom as well.
  const auto terminal_size = [&] { return file_or_empty(desk.state / "terminals.toml"); };
  // The window's zoom in hundredths, as the preferences keep it (100 when
  // they keep none).
  const auto window_zoom = [&] {
    const std::string prefs = file_or_empty(desk.state / "preferences.toml");
    const auto at = prefs.find("text_size = ");
    return at == std::string::npos ? 100 : std::atoi(prefs.c_str() + at + 12);
  };
  const struct {
    const char* key;
    const char* terminal;
  } zooms[] = {{"ctrl+KP_Add", "14.5"}, {"ctrl+KP_Subtract", "13.5"}, {"ctrl+equal", "14.5"},
               {"ctrl+minus", "13.5"},  {"ctrl+minus", "12.5"},       {"ctrl+0", "13.5"}};
  // The number pad's + and - with NumLock on as well.
  display.tool("/usr/bin/xdotool", {"key", "Num_Lock"});
  for (const auto& zoom : zooms) {
    display.tool("/usr/bin/xdotool", {"key", zoom.key});
    EXPECT_TRUE(eventually([&] { return terminal_size().find(zoom.terminal) != std::string::npos; },
                           std::chrono::seconds(5)))
        << zoom.key << ": " << terminal_size();
    // The window would have kept its zoom by the next frames.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(window_zoom(), 100) << zoom.key << " zoomed the window";
  }
  display.tool("/usr/bin/xdotool", {"key", "Num_Lock"});
  // Nor did they type their characters into the shell's line.
  const auto after_zoom = dir.path() / "after-zoom.txt";
  display.type_line("echo typed-$((3*3)) > " + after_zoom.string());
  EXPECT_TRUE(eventually([&] { return file_or_empty(after_zoom) == "typed-9\n"; }, std::chrono::seconds(5)))
      << file_or_empty(after_zoom);

  // A box-drawing character under the block cursor shows dark on it.
  display.type_line("clear; printf '\\342\\224\\214\\342\\224\\200\\342\\224\\220\\b\\b'; sleep 3");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(display.screenshot("desktop-terminal-cursor-on-box"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));

  // The wheel: a click at one place, the wheel at another, a click there.
  const auto reports = dir.path() / "mouse.txt";
  display.type_line("printf '\\033[?1000h\\033[?1006h'; stty raw -echo; timeout 4 cat > " + reports.string() +
       "; stty sane; printf '\\033[?1000l\\033[?1006l'");
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  display.tool("/usr/bin/xdotool", {"mousemove", "700", "300", "click", "1"});
  display.tool("/usr/bin/xdotool", {"mousemove", "1000", "600", "click", "5", "click", "1"});
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const std::string got = file_or_empty(reports);
  std::vector<std::string> cells;
  for (std::size_t at = got.find("\x1b[<"); at != std::string::npos; at = got.find("\x1b[<", at + 1)) {
    const std::size_t end = got.find_first_of("Mm", at);
    ASSERT_NE(end, std::string::npos) << got;
    cells.push_back(got.substr(at + 3, end - at - 2));
  }
  ASSERT_EQ(cells.size(), 5u) << got;
  auto where = [](const std::string& report) { return report.substr(report.find(';')); };
  EXPECT_EQ(cells[2].substr(0, 3), "65;") << got;
  EXPECT_EQ(where(cells[2]), where(cells[3])) << "the wheel went where the pointer was not: " << got;
  EXPECT_NE(where(cells[2]), where(cells[0])) << got;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto [quit, ended] = app.quit();
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(ended, 0) << app.program->err();

  // xterm with the same face and size, showing the same text.
  {
    quorvel::testing::Program xterm(dir.path(),
                                    {"-geometry", "100x30+0+0", "-fa", "DejaVu Sans Mono", "-fs", "13.5", "-e", "sh",
                                     "-c", "cat " + text.string() + "; sleep 60"},
                                    {{"DISPLAY", display.name()}}, "/usr/bin/xterm");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(display.screenshot("desktop-terminal-scripts-xterm"));
    xterm.stop();
  }

  // The People page names the person in Cyrillic.
  {
    RunningApp people(dir, display, desk.state, {}, {"--page", "people"},
                      {{"SPDLOG_LEVEL", "error,quorvel=info,quorvel::window=debug"}});
    ASSERT_TRUE(people.logged("the window has the keyboard focus")) << people.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(display.screenshot("desktop-people-cyrillic"));
    const auto [quit_people, ended_people] = people.quit();
    EXPECT_EQ(quit_people.status, 0) << quit_people.err;
    EXPECT_EQ(ended_people, 0) << people.program->err();
  }
  EXPECT_EQ(runtime.block_on(machine.stop()), 0) << machine.err();
  EXPECT_EQ(runtime.block_on(lab.stop()), 0) << lab.err();
  EXPECT_EQ(runtime.block_on(web.stop()), 0) << web.err();
  runtime.block_on(world.stop());
}

}  // namespace
}  // namespace quorvel::desktop
