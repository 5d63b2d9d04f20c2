// Ctrl+C in a flood of output, and the screen behind a long output, on one
// virtual display with Mesa's software OpenGL: the app's terminal on a
// machine served by `quorveld run`, against xterm running `ssh -tt` to sshd
// on this computer (a port of its own, a key made for the run). In each the
// shell stamps the time of every prompt it prints into a file (its
// PROMPT_COMMAND); the screen's drawings are watched through DAMAGE.
//
//   prompt_ms        Ctrl+C after 10 s of `yes` to the prompt drawn (the
//                    screen's last drawing before it rests for a second),
//                    and xterm_prompt_ms the same in xterm
//   signal_ms        Ctrl+C to the shell printing its prompt: when the
//                    interrupt reached the program; xterm_signal_ms
//   seq_behind_ms    `seq 1 3000000`: from the shell's prompt after it (the
//                    end of the output) to the screen's last drawing;
//                    xterm_seq_behind_ms
//   rss_growth_mb    how much the app's resident memory grew over both
//
//   bench_terminal_flood_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/bench/smoke.hpp"
#include "base/tests/temp_dir.hpp"
#include "daemon/bench/openssh.hpp"
#include "desktop/bench/side_by_side.hpp"

namespace quorvel::desktop {
namespace {

using namespace desktop::bench;

const auto flood_time = std::chrono::milliseconds(quorvel::bench::smoke_or(10'000, 1'000));
const int seq_lines = quorvel::bench::smoke_or(3'000'000, 100'000);
constexpr auto at_rest = std::chrono::seconds(1);

// The prompts' time stamps the shell wrote, in ns since the epoch.
std::vector<long long> stamps(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<long long> out;
  for (long long v = 0; in >> v;) out.push_back(v);
  return out;
}

// Waits until the file holds `n` stamps; the last one.
long long stamp_number(const std::filesystem::path& file, std::size_t n) {
  const auto until = Clock::now() + std::chrono::seconds(120);
  for (;;) {
    const auto got = stamps(file);
    if (got.size() >= n) return got[n - 1];
    if (Clock::now() > until) throw std::runtime_error("the shell printed no prompt");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

long long wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The steady clock's time as wall time, in ns.
long long wall_ns_of(Clock::time_point at) {
  return wall_ns() - std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - at).count();
}

double ms_between(long long from_ns, long long to_ns) { return static_cast<double>(to_ns - from_ns) / 1e6; }

struct Figures {
  double prompt_ms = 0, signal_ms = 0, seq_behind_ms = 0;
};

// The terminal on the screen has a shell at its prompt and the keyboard.
Figures flood(testing::Display& display, XScreen& screen, const std::filesystem::path& stamp_file) {
  (void)screen.settled(std::chrono::milliseconds(1000), std::chrono::seconds(60));
  display.type_line("PROMPT_COMMAND='date +%s%N >> " + stamp_file.string() + "'");
  (void)stamp_number(stamp_file, 1);
  (void)screen.settled(std::chrono::milliseconds(500));

  Figures out;
  display.type_line("yes");
  std::this_thread::sleep_for(flood_time);
  screen.watch_drawing();
  const auto sent = Clock::now();
  const long long sent_ns = wall_ns();
  screen.key(keysym_c, true);
  out.signal_ms = ms_between(sent_ns, stamp_number(stamp_file, 2));
  const auto last = screen.last_drawing(at_rest);
  out.prompt_ms = last ? std::chrono::duration<double, std::milli>(*last - sent).count() : 0;
  screen.stop_watching();

  display.type_line("seq 1 " + std::to_string(seq_lines));
  screen.watch_drawing();
  const long long ended_ns = stamp_number(stamp_file, 3);
  const auto drawn = screen.last_drawing(at_rest);
  out.seq_behind_ms = drawn ? ms_between(ended_ns, wall_ns_of(*drawn)) : 0;
  screen.stop_watching();
  return out;
}

void ctrl_c_in_a_flood(benchmark::State& state) {
  for (auto _ : state) {
    testing::Display display;
    if (!display.ok()) throw std::runtime_error("no display");
    XScreen screen(display.name());
    quorvel::testing::TempDir dir;

    Figures xterm_figures;
    {
      XtermOverSsh xterm(display, screen, "160x48");
      xterm_figures = flood(display, screen, dir.path() / "xterm-prompts");
    }

    Figures app_figures;
    double growth = 0;
    {
      AppWithTerminal app(display, screen);
      const double before = daemon::bench::status_kib(app.pid(), "VmRSS");
      app_figures = flood(display, screen, dir.path() / "app-prompts");
      growth = (daemon::bench::status_kib(app.pid(), "VmRSS") - before) / 1024;
    }
    state.counters["prompt_ms"] = app_figures.prompt_ms;
    state.counters["xterm_prompt_ms"] = xterm_figures.prompt_ms;
    state.counters["signal_ms"] = app_figures.signal_ms;
    state.counters["xterm_signal_ms"] = xterm_figures.signal_ms;
    state.counters["seq_behind_ms"] = app_figures.seq_behind_ms;
    state.counters["xterm_seq_behind_ms"] = xterm_figures.seq_behind_ms;
    state.counters["rss_growth_mb"] = growth;
  }
}
BENCHMARK(ctrl_c_in_a_flood)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel::desktop

BENCHMARK_MAIN();
