// A keystroke to its drawn echo, on one virtual display with Mesa's
// software OpenGL (llvmpipe): the app's terminal on a machine served by
// `quorveld run`, against xterm running `ssh -tt` to sshd on this computer
// (a port of its own, a key made for the run). The keys are sent through
// the XTEST extension, as a keyboard's reach the server. Both are watched
// alike, two ways: the echo counts as drawn when the display's server
// reports a drawing (DAMAGE) whose pixels differ from before the key; and,
// as before, when the whole screen read back after the key first differs.
// The second rounds each echo up to the end of a read of the whole screen
// (about 2 ms here) and keeps the server busy meanwhile.
//
//   echo_ms          median ms of 40 keys ("a" and BackSpace in turn) in
//                    the app's terminal, and xterm_ms the same in xterm
//   xterm_vs_app     xterm_ms / echo_ms (goal >= 1: no slower)
//   polled_echo_ms, polled_xterm_ms, polled_vs
//                    the same, watched by reading the screen back
//
//   bench_terminal_echo_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bench/smoke.hpp"
#include "daemon/bench/openssh.hpp"
#include "desktop/bench/side_by_side.hpp"

namespace quorvel::desktop {
namespace {

using namespace desktop::bench;
using daemon::bench::seconds_since;

const int keys = quorvel::bench::smoke_or(40, 10);

// Median ms from a key to the first change of the screen, keys "a" and
// BackSpace in turn, each sent once the screen is at rest.
double echo_ms(XScreen& screen) {
  std::vector<double> ms;
  for (int i = 0; i < keys; ++i) {
    const auto before = screen.settled(std::chrono::milliseconds(60));
    const auto sent = Clock::now();
    screen.key(i % 2 == 1 ? keysym_backspace : keysym_a);
    while (screen.pixels() == before)
      if (seconds_since(sent) > 5) throw std::runtime_error("no echo was drawn");
    ms.push_back(seconds_since(sent) * 1000);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// The same, the echo taken as drawn when the display's server reports the
// first drawing after the key whose rectangle's pixels differ from before:
// the time it reached the screen, not the end of the next read.
double damage_echo_ms(XScreen& screen) {
  std::vector<double> ms;
  for (int i = 0; i < keys; ++i) {
    const auto before = screen.settled(std::chrono::milliseconds(60));
    // Only while it measures: the server reports every drawing meanwhile.
    screen.watch_drawing();
    const auto sent = Clock::now();
    screen.key(i % 2 == 1 ? keysym_backspace : keysym_a);
    for (bool drawn = false; !drawn;) {
      const auto d = screen.next_drawing(std::chrono::milliseconds(100));
      if (!d) {
        if (seconds_since(sent) > 5) throw std::runtime_error("no echo was drawn");
        continue;
      }
      if (screen.differs(before, d->area.x, d->area.y, d->area.width, d->area.height)) {
        ms.push_back(std::chrono::duration<double, std::milli>(d->at - sent).count());
        drawn = true;
      }
    }
    screen.stop_watching();
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

void keystroke_echo(benchmark::State& state) {
  for (auto _ : state) {
    testing::Display display;
    if (!display.ok()) throw std::runtime_error("no display");
    XScreen screen(display.name());

    // xterm at the top left, its ssh logged in once its prompt is drawn.
    double xterm_ms = 0, xterm_polled = 0;
    {
      XtermOverSsh xterm(display, screen, "100x30");
      (void)screen.settled(std::chrono::milliseconds(1000));
      xterm_polled = echo_ms(screen);
      xterm_ms = damage_echo_ms(screen);
    }

    // The app with a terminal tab on the machine, opened on its command line.
    double app_ms = 0, app_polled = 0;
    {
      AppWithTerminal app(display, screen);
      (void)screen.settled(std::chrono::milliseconds(1000));
      app_polled = echo_ms(screen);
      app_ms = damage_echo_ms(screen);
    }
    state.counters["echo_ms"] = app_ms;
    state.counters["xterm_ms"] = xterm_ms;
    state.counters["xterm_vs_app"] = xterm_ms / app_ms;
    state.counters["polled_echo_ms"] = app_polled;
    state.counters["polled_xterm_ms"] = xterm_polled;
    state.counters["polled_vs"] = xterm_polled / app_polled;
  }
}
BENCHMARK(keystroke_echo)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel::desktop

BENCHMARK_MAIN();
