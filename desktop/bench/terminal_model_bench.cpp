// How fast the terminal screen model takes a shell's output: 100 MiB of
// coloured text like that of busy programs (ls --color and compiler lines
// with 16, 256 and 24-bit colours, wide and combining characters, cursor
// movement and erasing, a full-screen redraw now and then), fed in 64 KiB
// chunks as the session task does, on a 120 x 40 screen with scrollback.
//
//   model          MiB/s of this model
//   libvterm       MiB/s of the distribution's libvterm with its screen
//                  layer on the same bytes (libvterm.so.0), and the model's
//                  in turns with it in the same run: libvterm_MiB_s,
//                  model_MiB_s and ratio = model / libvterm
//
//   bench_terminal_model_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "base/bench/smoke.hpp"
#include "desktop/terminal/terminal_screen.hpp"

namespace quorvel {
namespace {

const std::size_t kTotal = quorvel::bench::smoke_or<std::size_t>(100u << 20, 2u << 20);
constexpr std::size_t kChunk = 64u << 10;

const std::string& recorded_output() {
  static const std::string bytes = [] {
    std::string out;
    out.reserve(kTotal + 4096);
    unsigned seed = 1;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    static const char* const kWords[] = {"include", "src/desktop", "main.cpp", "warning:", "error", "ok",
                                         "build",   "README.md",   "中文",     "e\xcc\x81t\xc3\xa9", "|", "--"};
    int line = 0;
    while (out.size() < kTotal) {
      switch (next() % 8) {
        case 0:  // ls --color
          out += "\x1b[0m\x1b[01;34mfolder\x1b[0m  \x1b[01;32mprogram\x1b[0m  \x1b[01;36mlink\x1b[0m  file.txt\r\n";
          break;
        case 1:  // 24-bit colour bar
          for (int i = 0; i < 40; ++i)
            out += "\x1b[48;2;" + std::to_string(next() % 256) + ";" + std::to_string(i * 6) + ";99m ";
          out += "\x1b[0m\r\n";
          break;
        case 2:  // 256 colours
          for (int i = 0; i < 20; ++i) out += "\x1b[38;5;" + std::to_string(next() % 256) + "mxy";
          out += "\x1b[m\r\n";
          break;
        case 3:  // a prompt redrawn with cursor movement
          out += "\x1b[1;32muser@host\x1b[0m:\x1b[1;34m~/src\x1b[0m$ make\x1b[K\r\x1b[12C\x1b[2D\r\n";
          break;
        case 4:  // a full-screen redraw
          if (++line % 50 == 0) {
            out += "\x1b[?1049h\x1b[H\x1b[2J";
            for (int r = 1; r <= 40; ++r) out += "\x1b[" + std::to_string(r) + ";1H\x1b[7m" + std::to_string(r) + "\x1b[27m status \x1b[K";
            out += "\x1b[?1049l";
          }
          break;
        default: {  // plain text of words, past the width now and then
          int words = 4 + next() % 24;
          for (int i = 0; i < words; ++i) {
            out += kWords[next() % 12];
            out += ' ';
          }
          out += "\r\n";
          break;
        }
      }
    }
    return out;
  }();
  return bytes;
}

double feed_model() {
  const std::string& bytes = recorded_output();
  TerminalScreen screen(120, 40);
  for (std::size_t at = 0; at < bytes.size(); at += kChunk)
    screen.feed(std::string_view(bytes).substr(at, kChunk));
  return static_cast<double>(screen.cursor_row());
}

void model(benchmark::State& state) {
  const std::string& bytes = recorded_output();
  for (auto _ : state) benchmark::DoNotOptimize(feed_model());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["MiB/s"] = benchmark::Counter(static_cast<double>(bytes.size()) / (1 << 20),
                                               benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(model)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// libvterm is looked up at run time, so the program builds without it.
struct Vterm {
  void* library = dlopen("libvterm.so.0", RTLD_NOW);
  using New = void* (*)(int, int);
  using SetUtf8 = void (*)(void*, int);
  using ObtainScreen = void* (*)(void*);
  using ScreenReset = void (*)(void*, int);
  using Write = std::size_t (*)(void*, const char*, std::size_t);
  using Free = void (*)(void*);
  template <class F>
  F get(const char* name) const {
    return library ? reinterpret_cast<F>(dlsym(library, name)) : nullptr;
  }
  New make = get<New>("vterm_new");
  SetUtf8 set_utf8 = get<SetUtf8>("vterm_set_utf8");
  ObtainScreen obtain_screen = get<ObtainScreen>("vterm_obtain_screen");
  ScreenReset screen_reset = get<ScreenReset>("vterm_screen_reset");
  Write write = get<Write>("vterm_input_write");
  Free free = get<Free>("vterm_free");
  bool usable() const { return make && set_utf8 && obtain_screen && screen_reset && write && free; }
};

void libvterm(benchmark::State& state) {
  static const Vterm vt;
  if (!vt.usable()) {
    state.SkipWithError("libvterm.so.0 is not installed");
    return;
  }
  const std::string& bytes = recorded_output();
  using Clock = std::chrono::steady_clock;
  const auto seconds_of = [](auto&& work) {
    const auto started = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - started).count();
  };
  double vterm_s = 0, model_s = 0;
  for (auto _ : state) {
    const double vt_s = seconds_of([&] {
      void* term = vt.make(40, 120);
      vt.set_utf8(term, 1);
      vt.screen_reset(vt.obtain_screen(term), 1);
      for (std::size_t at = 0; at < bytes.size(); at += kChunk)
        vt.write(term, bytes.data() + at, std::min(kChunk, bytes.size() - at));
      vt.free(term);
    });
    state.SetIterationTime(vt_s);
    vterm_s += vt_s;
    model_s += seconds_of([] { benchmark::DoNotOptimize(feed_model()); });
  }
  const double mib = static_cast<double>(state.iterations() * bytes.size()) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["libvterm_MiB_s"] = mib / vterm_s;
  state.counters["model_MiB_s"] = mib / model_s;
  state.counters["ratio"] = vterm_s / model_s;
}
BENCHMARK(libvterm)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
