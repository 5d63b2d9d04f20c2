// The window draws again only what a frame changed: after many frames drawn
// by parts (typing, whose echoes are put straight from the terminal's
// picture, a shell's output scrolling, put from it too with software
// OpenGL, the pointer over buttons) the window
// shows exactly what drawing it whole shows; the pointer's motion alone
// lights what it is over.

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <thread>

#include "base/tests/program.hpp"
#include "base/tests/temp_dir.hpp"
#include "crypto/endpoint_id.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/tests/running_app.hpp"
#include "desktop/tests/terminal_on_display.hpp"

namespace quorvel::desktop {
namespace {

using quorvel::testing::TempDir;
using testing::RunningApp;
using testing::Screen;
using testing::TerminalWindow;

// How many pixels of a screen read as PPM (import writes 16 bits a sample)
// have this colour.
std::size_t pixels_of(const std::string& ppm, std::array<unsigned, 3> rgb) {
  // "P6", width, height, the largest value, each after white space.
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
    const unsigned v = bytes == 2 ? (p[0] << 8 | p[1]) : p[0];
    return (v * 255 + largest / 2) / largest;
  };
  std::size_t n = 0;
  for (++at; at + 3 * bytes <= ppm.size(); at += 3 * bytes)
    if (sample(at) == rgb[0] && sample(at + bytes) == rgb[1] && sample(at + 2 * bytes) == rgb[2]) ++n;
  return n;
}

TEST(WindowFrames, WhatIsDrawnByPartsIsWhatADrawingOfTheWholeWindowShows) {
  testing::Display display;
  ASSERT_TRUE(display.ok());
  TerminalWindow w;
  w.open(display);
  if (HasFatalFailure()) return;
  TempDir& dir = w.dir;
  RunningApp& app = *w.app;
  Screen screen(display, dir.path());
  const auto xdotool = [&](std::vector<std::string> args) {
    const auto ran = display.tool("/usr/bin/xdotool", std::move(args));
    EXPECT_EQ(ran.status, 0) << ran.err;
  };
  // Covered by another window and uncovered, the window's pixels are gone
  // and it draws them all (it keeps the keyboard).
  const auto drawn_whole = [&] {
    {
      quorvel::testing::Program cover(dir.path(), {"-geometry", "240x80+0+0", "-e", "sleep", "60"},
                                      {{"DISPLAY", display.name()}}, "/usr/bin/xterm");
      xdotool({"search", "--sync", "--onlyvisible", "--classname", "xterm"});
      cover.stop();
    }
    return screen.settled();
  };
  // The prompt is there once the screen rests.
  ASSERT_TRUE(app.logged("frames are presented"));
  (void)screen.settled();

  struct Step {
    const char* name;
    std::function<void()> act;
  };
  const std::vector<Step> steps{
      {"typed and rubbed out",
       [&] {
         xdotool({"type", "--delay", "15", "echo one two three"});
         xdotool({"key", "--delay", "15", "BackSpace", "BackSpace", "BackSpace", "BackSpace", "BackSpace"});
       }},
      {"output in colour that scrolls the terminal",
       [&] {
         xdotool(
             {"type", "--delay", "5", "; printf '\\e[1;31mred\\e[0m \\u2588\\u2500 \\e[44mblue\\e[0m\\n'; seq 1 80"});
         xdotool({"key", "Return"});
       }},
      // The text comes while the app is held (SIGSTOP), so that it reads
      // it all for one frame: as it came by the shell's pieces, no one
      // frame need be large. The shell waits for a file made once the app
      // is held, however long the screen takes to come to rest.
      {"a screenful written over from the top",
       [&] {
         const std::string go = (dir.path() / "go").string();
         xdotool({"type", "--delay", "5",
                  "clear; until [ -e " + go + " ]; do sleep 0.1; done; printf '\\e[H'; printf 'x%.0s' $(seq 1 1500)"});
         xdotool({"key", "Return"});
         (void)screen.settled();
         app.program->signal(SIGSTOP);
         { std::ofstream made(go); }
         std::this_thread::sleep_for(std::chrono::seconds(4));
         app.program->signal(SIGCONT);
       }},
      // Ends on the side panel's Screens row (the window stands centred).
      {"the pointer over the page's buttons",
       [&] {
         for (const auto& [x, y] : {std::pair{60, 120}, {60, 200}, {300, 30}, {700, 450}, {130, 219}})
           xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
       }},
  };
  int n = 0;
  for (const Step& step : steps) {
    step.act();
    const std::string by_parts = screen.settled();
    // A typed letter's echo is put into the window from the terminal's
    // picture, drawing nothing.
    if (n == 0) EXPECT_TRUE(app.logged("a part of a frame was put straight from a picture")) << app.log();
    // With software OpenGL so is a terminal's worth of new text.
    if (n == 2) EXPECT_TRUE(app.logged("a large part of a frame")) << app.log();
    screen.keep("desktop-window-frames-" + std::to_string(++n) + "-by-parts");
    const std::string whole = drawn_whole();
    screen.keep("desktop-window-frames-" + std::to_string(n) + "-whole");
    EXPECT_FALSE(by_parts.empty());
    EXPECT_TRUE(by_parts == whole) << step.name << ": the window drawn whole differs from what was drawn by parts";
  }
  // The row under the pointer is lit by the motion alone, without a click.
  EXPECT_GT(pixels_of(screen.settled(), {33, 38, 50}), 2000u);

  const auto [quit, ended] = app.quit();
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(ended, 0) << app.program->err();
  EXPECT_EQ(w.s.stop(), 0);
}

// Made larger and smaller while a terminal is open, the window keeps
// running and shows after each size what drawing it whole shows: the frames
// copied by parts follow the new size (a larger window once ended the app
// at the first frame, a smaller one kept an old frame's rows).
TEST(WindowFrames, AResizedWindowShowsWhatADrawingOfTheWholeWindowShows) {
  testing::Display display(1600, 1000);
  ASSERT_TRUE(display.ok());
  TerminalWindow w;
  w.open(display);
  if (HasFatalFailure()) return;
  TempDir& dir = w.dir;
  RunningApp& app = *w.app;
  Screen screen(display, dir.path());
  const auto xdotool = [&](std::vector<std::string> args) {
    const auto ran = display.tool("/usr/bin/xdotool", std::move(args));
    EXPECT_EQ(ran.status, 0) << ran.err;
    return ran.out;
  };
  const std::string window = xdotool({"search", "--name", "^Quorvel$"});
  ASSERT_FALSE(window.empty());
  const std::string id = window.substr(0, window.find('\n'));
  xdotool({"type", "--delay", "15", "seq 1 60"});
  xdotool({"key", "Return"});
  (void)screen.settled();

  const std::pair<int, int> sizes[] = {{1400, 880}, {1000, 620}, {1500, 950}, {950, 600}, {1440, 900}, {1280, 800}};
  int n = 0;
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    xdotool({"windowsize", id, std::to_string(w), std::to_string(h)});
    // The terminal takes the new size, and the shell prints to it.
    xdotool({"type", "--delay", "15", "tput cols"});
    xdotool({"key", "Return"});
    const std::string by_parts = screen.settled();
    ASSERT_TRUE(app.program->running()) << app.program->err() << app.log();
    screen.keep("desktop-window-resized-" + std::to_string(++n) + "-by-parts");
    {
      quorvel::testing::Program cover(dir.path(), {"-geometry", "240x80+0+0", "-e", "sleep", "60"},
                                      {{"DISPLAY", display.name()}}, "/usr/bin/xterm");
      xdotool({"search", "--sync", "--onlyvisible", "--classname", "xterm"});
      cover.stop();
    }
    const std::string whole = screen.settled();
    screen.keep("desktop-window-resized-" + std::to_string(n) + "-whole");
    EXPECT_TRUE(by_parts == whole) << "the window drawn whole differs from what was drawn by parts";
  }
  EXPECT_EQ(app.log().find("the display refused"), std::string::npos) << app.log();

  const auto [quit, ended] = app.quit();
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(ended, 0) << app.program->err();
  EXPECT_EQ(w.s.stop(), 0);
}

}  // namespace
}  // namespace quorvel::desktop
