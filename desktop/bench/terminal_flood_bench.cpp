// Ctrl+C in a flood of output, the screen behind a long output, and the
// memory floods leave behind, on one virtual display with Mesa's software
// OpenGL: the app's terminal on a machine served by `quorveld run`, against
// xterm running `ssh -tt` to sshd on this computer (a port of its own, a key
// made for the run), both at 150 x 49 cells. In each the shell stamps the
// time of every prompt it prints into a file (its PROMPT_COMMAND), and its
// prompt begins with a mark, two cells in a colour that nothing else on the
// screen has (#ff00ff, 201 of the 256 colours): a prompt is drawn once a
// reading of the screen shows the mark, which is what a person sees. The
// readings, of a line of pixels through the middle of each of the
// terminal's rows, follow each other a millisecond or two apart: the mark
// is found wherever the prompt is drawn (Ctrl+C right after an ESC of the
// output makes its echo "^C" an ESC ^, which opens a string that swallows
// the line's end, and the prompt then starts mid-row, in xterm as here).
// A benchmark that fails (a prompt that never comes) reports its error as
// its figures, and ends what it started.
//
// ctrl_c_in_a_flood, with xterm also on a shell of its own (xterm_own_*):
//   prompt_ms        Ctrl+C after 5 s of `yes` to the prompt drawn, and
//                    xterm_prompt_ms the same in xterm, in the same run
//   prompt_20s_ms    the same after 20 s of `yes`; xterm_prompt_20s_ms
//   signal_ms        Ctrl+C (after the 5 s) to the shell printing its
//                    prompt: when the interrupt reached the program;
//                    xterm_signal_ms
//   seq_behind_ms    `seq 1 3000000`: from the shell's prompt after it (the
//                    end of the output) to that prompt drawn;
//                    xterm_seq_behind_ms
//   rss_growth_mb    how much the app's resident memory grew over them
//
// memory_over_floods, 40 floods of 2 s each in turn of `yes`, `seq 1 inf`,
// `base64 /dev/urandom` and `cat` of a 256 MiB log of coloured lines in many
// scripts, each ended by Ctrl+C:
//   rss_signed_in_mb     the app's resident memory with its terminal at the
//                        first prompt; rss_10_floods_mb and
//                        rss_40_floods_mb after 10 and 40 floods;
//                        rss_closed_mb once the pane is closed; xterm_rss_*
//                        xterm's the same (xterm ends with its shell)
//   yes_prompt_ms ...    Ctrl+C to the prompt drawn, the mean over each
//                        command's floods (0 for one that ended by itself,
//                        as the short log of a smoke run does), and
//                        worst_prompt_ms the slowest flood;
//                        xterm_yes_prompt_ms ...
//
// binary_flood, random bytes with those that begin escape sequences left
// out (ESC and the 8-bit CSI: a sequence could lock xterm's keyboard), whose
// characters bring new glyphs on every screen:
//   frames_per_s     the screen's drawings a second (those less than 5 ms
//                    apart counted as one) while `head -c 50M /dev/urandom`
//                    of them is shown, and xterm_frames_per_s (xterm
//                    draws all through a flood without such a pause,
//                    so its figure counts the flood as about one frame)
//   taken_ms         from Enter to the prompt after it; xterm_taken_ms
//   prompt_ms        Ctrl+C after 3 s of `cat /dev/urandom` of them to the
//                    prompt drawn; xterm_prompt_ms
//
//   bench_terminal_flood_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/bench/smoke.hpp"
#include "base/tests/temp_dir.hpp"
#include "daemon/bench/openssh.hpp"
#include "desktop/bench/side_by_side.hpp"

namespace quorvel::desktop {
namespace {

using namespace desktop::bench;

namespace fs = std::filesystem;

constexpr int terminal_cols = 150, terminal_rows = 49;
const auto flood_time = std::chrono::milliseconds(quorvel::bench::smoke_or(5'000, 1'000));
const auto long_flood_time = std::chrono::milliseconds(quorvel::bench::smoke_or(20'000, 2'000));
const int seq_lines = quorvel::bench::smoke_or(3'000'000, 100'000);
constexpr auto at_rest = std::chrono::seconds(1);

// The prompts' time stamps the shell wrote, in ns since the epoch.
std::vector<long long> stamps(const fs::path& file) {
  std::ifstream in(file);
  std::vector<long long> out;
  for (long long v = 0; in >> v;) out.push_back(v);
  return out;
}

// Waits until the file holds `n` stamps; the last one.
long long stamp_number(const fs::path& file, std::size_t n) {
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
double ms_since(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The prompt's mark: colour 201, which both terminals draw as #ff00ff.
std::optional<XScreen::Area> find_mark(XScreen& screen, const XScreen::Area& in) {
  return screen.find(0xff, 0x00, 0xff, in);
}

// Where the terminal's cells lie on the screen, row by row: once they are
// known the mark is looked for on one line of pixels through the middle of
// each row. Those readings cost the display server little, where readings
// of the whole screen would keep it from the terminals' own drawing.
struct Rows {
  XScreen::Area cells;
  int row_height = 1;
  std::vector<XScreen::Area> middles() const {
    std::vector<XScreen::Area> out;
    for (int y = cells.y + row_height / 2; y < cells.y + cells.h; y += row_height) out.push_back({cells.x, y, cells.w, 1});
    return out;
  }
};
bool shows_mark(XScreen& screen, const Rows& rows) { return screen.shows(0xff, 0x00, 0xff, rows.middles()); }

// Has the shell stamp its prompts into `file` and mark them, and waits for
// the screen to rest at the first marked prompt, at the top of the cleared
// terminal: the terminal's rows on the screen.
Rows mark_prompts(testing::Display& display, XScreen& screen, const fs::path& file) {
  display.type_line("clear; PS1='\\[\\e[48;5;201m\\]  \\[\\e[m\\] \\$ '; PROMPT_COMMAND='date +%s%N >> " +
                    file.string() + "'");
  (void)stamp_number(file, 1);
  const XScreen::Area whole{0, 0, screen.width(), screen.height()};
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (!find_mark(screen, whole))
    if (Clock::now() > until) throw std::runtime_error("the marked prompt is not on the screen");
  (void)screen.settled(std::chrono::milliseconds(500));
  const auto mark = find_mark(screen, whole);
  if (!mark) throw std::runtime_error("the marked prompt went");
  const int cell_w = mark->w / 2;
  return {{mark->x, mark->y, std::min(cell_w * terminal_cols, screen.width() - mark->x),
           std::min(mark->h * terminal_rows, screen.height() - mark->y)},
          mark->h};
}

// Waits until output has moved the last prompt off the screen.
void until_unmarked(XScreen& screen, const Rows& rows) {
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (shows_mark(screen, rows))
    if (Clock::now() > until) throw std::runtime_error("the prompt stays on the screen");
}

// When the screen first shows a prompt from now on (none is on it now).
Clock::time_point prompt_drawn(XScreen& screen, const Rows& rows) {
  const auto until = Clock::now() + std::chrono::seconds(120);
  while (!shows_mark(screen, rows)) {
    if (Clock::now() > until) throw std::runtime_error("the prompt was never drawn");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return Clock::now();
}

struct Interrupted {
  double prompt_ms = 0, signal_ms = 0;
};

// `command` floods the screen for `time` and Ctrl+C ends it: the key to the
// prompt drawn, and to the shell's stamp of it. The stamps are counted from
// those before the command, so that a prompt more or less of an earlier
// flood (a key that came as its command ended) leaves this one's count right.
Interrupted interrupted(testing::Display& display, XScreen& screen, const Rows& rows,
                        const fs::path& stamp_file, const std::string& command, std::chrono::milliseconds time) {
  const std::size_t before = stamps(stamp_file).size();
  display.type_line(command);
  std::this_thread::sleep_for(time);
  // A command that ended by itself (the short log of a smoke run) leaves
  // nothing to interrupt, and a key now would bring another prompt.
  const auto ended = [&] { return stamps(stamp_file).size() > before; };
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (shows_mark(screen, rows)) {
    if (ended()) return {};
    if (Clock::now() > until) throw std::runtime_error("the prompt stays on the screen");
  }
  if (ended()) return {};
  const auto sent = Clock::now();
  const long long sent_ns = wall_ns();
  screen.key(keysym_c, true);
  const auto drawn = prompt_drawn(screen, rows);
  return {ms_since(sent, drawn), ms_between(sent_ns, stamp_number(stamp_file, before + 1))};
}

// The app's window (no window manager runs: the one that has the keyboard).
std::string app_window(testing::Display& display) {
  auto ran = display.tool("/usr/bin/xdotool", {"getwindowfocus"});
  std::string id = ran.out;
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  if (ran.status != 0 || id.empty()) throw std::runtime_error("no window has the keyboard");
  return id;
}

std::pair<int, int> window_size(testing::Display& display, const std::string& window) {
  const auto ran = display.tool("/usr/bin/xdotool", {"getwindowgeometry", "--shell", window});
  int w = 0, h = 0;
  std::istringstream in(ran.out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("WIDTH=", 0) == 0) w = std::stoi(line.substr(6));
    if (line.rfind("HEIGHT=", 0) == 0) h = std::stoi(line.substr(7));
  }
  if (w == 0 || h == 0) throw std::runtime_error("the window has no size: " + ran.out + ran.err);
  return {w, h};
}

// The terminal's size as its shell sees it: columns, rows.
std::pair<int, int> shell_size(testing::Display& display, const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
  display.type_line("stty size > " + file.string());
  const auto until = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::ifstream in(file);
    int rows = 0, cols = 0;
    if (in >> rows >> cols) return {cols, rows};
    if (Clock::now() > until) throw std::runtime_error("the shell told no size");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Sizes the app's window so that its terminal has `cols` x `rows` cells:
// the cell's size from two sizes of the window, then the window at the
// middle of the cells wanted.
void fit_app_terminal(testing::Display& display, int cols, int rows, const fs::path& file) {
  const std::string window = app_window(display);
  auto resize = [&](int w, int h) {
    (void)display.tool("/usr/bin/xdotool", {"windowsize", window, std::to_string(w), std::to_string(h)});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  };
  const auto [w0, h0] = window_size(display, window);
  const auto [c0, r0] = shell_size(display, file);
  resize(w0 + 200, h0 + 200);
  const auto [c1, r1] = shell_size(display, file);
  if (c1 == c0 || r1 == r0) throw std::runtime_error("the terminal did not follow its window");
  const double cw = 200.0 / (c1 - c0), ch = 200.0 / (r1 - r0);
  for (int tries = 0; tries < 4; ++tries) {
    const auto [c, r] = shell_size(display, file);
    if (c == cols && r == rows) return;
    const auto [w, h] = window_size(display, window);
    resize(static_cast<int>(std::lround(w + (cols - c) * cw)), static_cast<int>(std::lround(h + (rows - r) * ch)));
  }
  const auto [c, r] = shell_size(display, file);
  if (c != cols || r != rows) throw std::runtime_error(fmt::format("the terminal is {} x {}", c, r));
}

// One run of a benchmark, `run` taking its figures: a failure of the run
// (a prompt that never came, a terminal that did not start) is reported as
// the benchmark's error rather than ending the program, and what the run
// started (the display, the terminals and their shells, the world and its
// programs, their folders) ends as the failure unwinds it.
template <class Run>
void run_once(benchmark::State& state, Run run) {
  for (auto _ : state) {
    try {
      run();
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
}

const std::string terminal_geometry = fmt::format("{}x{}", terminal_cols, terminal_rows);

// Both terminals on a display of this size: xterm at the top left, the app
// wherever it opens.
constexpr int display_w = 1920, display_h = 1200;

struct Figures {
  double prompt_ms = 0, prompt_20s_ms = 0, signal_ms = 0, seq_behind_ms = 0;
};

// The terminal on the screen, at its size, has a shell at its prompt and
// the keyboard.
Figures flood(testing::Display& display, XScreen& screen, const fs::path& stamp_file) {
  (void)screen.settled(std::chrono::milliseconds(1000), std::chrono::seconds(60));
  const auto rows = mark_prompts(display, screen, stamp_file);
  Figures out;
  const auto five = interrupted(display, screen, rows, stamp_file, "yes", flood_time);
  out.prompt_ms = five.prompt_ms;
  out.signal_ms = five.signal_ms;
  (void)screen.settled(at_rest);
  out.prompt_20s_ms = interrupted(display, screen, rows, stamp_file, "yes", long_flood_time).prompt_ms;
  (void)screen.settled(at_rest);

  const std::size_t before = stamps(stamp_file).size();
  display.type_line("seq 1 " + std::to_string(seq_lines));
  until_unmarked(screen, rows);
  const long long ended_ns = stamp_number(stamp_file, before + 1);
  out.seq_behind_ms = ms_between(ended_ns, wall_ns_of(prompt_drawn(screen, rows)));
  return out;
}

void ctrl_c_in_a_flood(benchmark::State& state) {
  run_once(state, [&] {
    testing::Display display(display_w, display_h);
    if (!display.ok()) throw std::runtime_error("no display");
    XScreen screen(display.name());
    quorvel::testing::TempDir dir;

    Figures xterm_figures, own_figures;
    {
      XtermOverSsh xterm(display, screen, terminal_geometry);
      xterm_figures = flood(display, screen, dir.path() / "xterm-prompts");
    }
    {
      XtermOwnShell xterm(display, screen, terminal_geometry);
      own_figures = flood(display, screen, dir.path() / "own-prompts");
    }

    Figures app_figures;
    double growth = 0;
    {
      AppWithTerminal app(display, screen);
      (void)screen.settled(std::chrono::milliseconds(1000), std::chrono::seconds(60));
      fit_app_terminal(display, terminal_cols, terminal_rows, dir.path() / "size");
      const double before = daemon::bench::status_kib(app.pid(), "VmRSS");
      app_figures = flood(display, screen, dir.path() / "app-prompts");
      growth = (daemon::bench::status_kib(app.pid(), "VmRSS") - before) / 1024;
    }
    state.counters["prompt_ms"] = app_figures.prompt_ms;
    state.counters["xterm_prompt_ms"] = xterm_figures.prompt_ms;
    state.counters["prompt_20s_ms"] = app_figures.prompt_20s_ms;
    state.counters["xterm_prompt_20s_ms"] = xterm_figures.prompt_20s_ms;
    state.counters["signal_ms"] = app_figures.signal_ms;
    state.counters["xterm_signal_ms"] = xterm_figures.signal_ms;
    state.counters["seq_behind_ms"] = app_figures.seq_behind_ms;
    state.counters["xterm_seq_behind_ms"] = xterm_figures.seq_behind_ms;
    state.counters["xterm_own_prompt_ms"] = own_figures.prompt_ms;
    state.counters["xterm_own_prompt_20s_ms"] = own_figures.prompt_20s_ms;
    state.counters["xterm_own_signal_ms"] = own_figures.signal_ms;
    state.counters["xterm_own_seq_behind_ms"] = own_figures.seq_behind_ms;
    state.counters["rss_growth_mb"] = growth;
  });
}
BENCHMARK(ctrl_c_in_a_flood)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- memory over floods -----------------------------------------------------

const auto memory_flood_time = std::chrono::milliseconds(quorvel::bench::smoke_or(2'000, 300));
const int memory_floods = quorvel::bench::smoke_or(40, 4);
const int memory_first_mark = quorvel::bench::smoke_or(10, 2);
const std::size_t log_bytes = quorvel::bench::smoke_or<std::size_t>(256 << 20, 1 << 20);

// Lines as a program's log has them: a coloured time and name, then words
// of Latin, Greek, Cyrillic, Chinese and Korean letters that move on from
// line to line, so that the file as a whole holds every ideograph.
void write_log(const fs::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::string utf8;
  auto put = [&](std::uint32_t c) {
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else if (c < 0x800) {
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      utf8 += static_cast<char>(0xE0 | (c >> 12));
      utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  std::size_t written = 0;
  for (std::uint32_t n = 0; written < bytes; ++n) {
    utf8 = fmt::format("\x1b[32m12:{:02}:{:02}.{:03}\x1b[0m \x1b[1;3{}mworker-{}\x1b[0m ", n / 60000 % 60,
                       n / 1000 % 60, n % 1000, n % 7 + 1, n % 16);
    for (std::uint32_t c : {0x61 + n % 26, 0x3B1 + n % 24, 0x430 + n % 32, 0x20u}) put(c);
    for (int i = 0; i < 12; ++i) put(0x4E00 + (n * 12 + i) % 20992);
    put(U' ');
    for (int i = 0; i < 6; ++i) put(0xAC00 + (n * 6 + i) % 11172);
    utf8 += n % 5 == 0 ? "\x1b[33m warning\x1b[0m\r\n" : " ok\r\n";
    out << utf8;
    written += utf8.size();
  }
}

double rss_mb(pid_t pid) { return daemon::bench::status_kib(pid, "VmRSS") / 1024; }

struct FloodMemory {
  double signed_in = 0, first_mark = 0, last_mark = 0;
  std::map<std::string, std::vector<double>> prompt_ms;
};

const std::array<std::string, 4> flood_names = {"yes", "seq", "base64", "cat"};

// The terminal on the screen, at its size, has a shell at its prompt and
// the keyboard; `pid` is the terminal's process.
FloodMemory memory_floods_of(testing::Display& display, XScreen& screen, pid_t pid, const fs::path& dir,
                             const std::string& name, const fs::path& log) {
  const fs::path stamp_file = dir / (name + "-prompts");
  const auto rows = mark_prompts(display, screen, stamp_file);
  FloodMemory out;
  out.signed_in = rss_mb(pid);
  const std::array<std::string, 4> commands = {"yes", "seq 1 inf", "base64 /dev/urandom", "cat " + log.string()};
  for (int i = 0; i < memory_floods; ++i) {
    const auto ended = interrupted(display, screen, rows, stamp_file, commands[i % 4], memory_flood_time);
    out.prompt_ms[flood_names[i % 4]].push_back(ended.prompt_ms);
    if (i + 1 == memory_first_mark) out.first_mark = rss_mb(pid);
  }
  out.last_mark = rss_mb(pid);
  return out;
}

void report(benchmark::State& state, const std::string& prefix, const FloodMemory& m) {
  state.counters[prefix + "rss_signed_in_mb"] = m.signed_in;
  state.counters[prefix + "rss_10_floods_mb"] = m.first_mark;
  state.counters[prefix + "rss_40_floods_mb"] = m.last_mark;
  double worst = 0;
  for (const auto& [name, ms] : m.prompt_ms) {
    double sum = 0;
    for (double v : ms) sum += v, worst = std::max(worst, v);
    state.counters[prefix + name + "_prompt_ms"] = sum / static_cast<double>(ms.size());
  }
  state.counters[prefix + "worst_prompt_ms"] = worst;
}

void memory_over_floods(benchmark::State& state) {
  run_once(state, [&] {
    testing::Display display(display_w, display_h);
    if (!display.ok()) throw std::runtime_error("no display");
    XScreen screen(display.name());
    quorvel::testing::TempDir dir;
    const fs::path log = dir.path() / "coloured.log";
    write_log(log, log_bytes);

    FloodMemory xterm_memory;
    {
      XtermOverSsh xterm(display, screen, terminal_geometry);
      (void)screen.settled(std::chrono::milliseconds(1000), std::chrono::seconds(60));
      xterm_memory = memory_floods_of(display, screen, xterm.pid(), dir.path(), "xterm", log);
    }

    FloodMemory app_memory;
    double closed = 0;
    {
      AppWithTerminal app(display, screen);
      (void)screen.settled(std::chrono::milliseconds(1000), std::chrono::seconds(60));
      fit_app_terminal(display, terminal_cols, terminal_rows, dir.path() / "size");
      app_memory = memory_floods_of(display, screen, app.pid(), dir.path(), "app", log);
      // The shell ends, then its pane closes.
      display.type_line("exit");
      std::this_thread::sleep_for(std::chrono::seconds(2));
      (void)display.tool("/usr/bin/xdotool", {"key", "ctrl+shift+w"});
      std::this_thread::sleep_for(std::chrono::seconds(3));
      closed = rss_mb(app.pid());
    }
    report(state, "", app_memory);
    report(state, "xterm_", xterm_memory);
    state.counters["rss_closed_mb"] = closed;
  });
}
BENCHMARK(memory_over_floods)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- a flood of binary bytes ----------------------------------------------

const std::string binary_bytes = "tr -d '\\033\\233' < /dev/urandom";
const std::string binary_head = quorvel::bench::smoke_or<std::string>("50M", "5M");
const auto binary_flood_time = std::chrono::milliseconds(quorvel::bench::smoke_or(3'000, 1'000));
// Drawings closer than this are parts of one frame.
constexpr auto frame_gap = std::chrono::milliseconds(5);

struct BinaryFigures {
  double frames_per_s = 0, taken_ms = 0, prompt_ms = 0;
};

// The terminal on the screen, at its size, has a shell at its prompt and
// the keyboard.
BinaryFigures binary_flood_of(testing::Display& display, XScreen& screen, const fs::path& stamp_file) {
  const auto rows = mark_prompts(display, screen, stamp_file);
  BinaryFigures out;
  screen.watch_drawing();
  display.type_line(binary_bytes + " | head -c " + binary_head);
  const long long entered_ns = wall_ns();
  const auto give_up = Clock::now() + std::chrono::minutes(5);
  int frames = 0;
  std::optional<Clock::time_point> last;
  while (stamps(stamp_file).size() < 2) {
    if (Clock::now() > give_up) throw std::runtime_error("the flood never ended");
    for (auto at = Clock::now(); Clock::now() - at < std::chrono::milliseconds(50);) {
      const auto drawing = screen.next_drawing(std::chrono::milliseconds(50));
      if (!drawing) break;
      if (!last || drawing->at - *last > frame_gap) ++frames;
      last = drawing->at;
    }
  }
  out.taken_ms = ms_between(entered_ns, stamp_number(stamp_file, 2));
  out.frames_per_s = frames / (out.taken_ms / 1000);
  (void)screen.last_drawing(at_rest);
  screen.stop_watching();

  out.prompt_ms = interrupted(display, screen, rows, stamp_file, binary_bytes, binary_flood_time).prompt_ms;
  return out;
}

void binary_flood(benchmark::State& state) {
  run_once(state, [&] {
    testing::Display display(display_w, display_h);
    if (!display.ok()) throw std::runtime_error("no display");
    XScreen screen(display.name());
    quorvel::testing::TempDir dir;

    BinaryFigures xterm_figures;
    {
      XtermOverSsh xterm(display, screen, terminal_geometry);
      (void)screen.settled(std::chrono::milliseconds(1000), std::chrono::seconds(60));
      xterm_figures = binary_flood_of(display, screen, dir.path() / "xterm-prompts");
    }
    BinaryFigures app_figures;
    {
      AppWithTerminal app(display, screen);
      (void)screen.settled(std::chrono::milliseconds(1000), std::chrono::seconds(60));
      fit_app_terminal(display, terminal_cols, terminal_rows, dir.path() / "size");
      app_figures = binary_flood_of(display, screen, dir.path() / "app-prompts");
    }
    state.counters["frames_per_s"] = app_figures.frames_per_s;
    state.counters["xterm_frames_per_s"] = xterm_figures.frames_per_s;
    state.counters["taken_ms"] = app_figures.taken_ms;
    state.counters["xterm_taken_ms"] = xterm_figures.taken_ms;
    state.counters["prompt_ms"] = app_figures.prompt_ms;
    state.counters["xterm_prompt_ms"] = xterm_figures.prompt_ms;
  });
}
BENCHMARK(binary_flood)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel::desktop

BENCHMARK_MAIN();
