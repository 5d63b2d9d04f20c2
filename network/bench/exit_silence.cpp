// How soon the computer's quorvel-network tells that its exit nas does not
// answer, the three ways nas stops while a program of the computer keeps
// asking the internet through it: its daemon killed, its link down (both
// silent: only the silence tells), its daemon stopped (it closes the link).
// The world is the exit tests' (network/tests/exit_world.hpp).
//
// Counters, in seconds from the stop: <way>_told_s, when the service's exit
// state first names no exit and says that the exit does not answer (goal:
// about 3 s for a silent one, at once for a stop); <way>_link_end_s, when
// the service's log says that the link ended, for a silent one (the
// connection's own limit, after a move to the relay); and <way>_back_s,
// from the start again to the traffic through nas. Needs root and curl.
//
//   bench_exit_silence

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

#include "network/tests/exit_world.hpp"

namespace quorvel::network {
namespace {

using namespace quorvel::network::testing;
using Steady = std::chrono::steady_clock;

double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

std::size_t count_of(const std::string& text, const std::string& in) {
  std::size_t count = 0;
  for (auto at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) ++count;
  return count;
}

struct Figures {
  std::map<std::string, double> counters;
  std::string problem;
};

Figures exit_silence() {
  Figures out;
  RoutedPair pair;
  pair.add_internet(8000);
  if (!pair.start()) {
    out.problem = "quorvel-net did not start";
    return out;
  }
  InNamespace in_router(pair.router);
  run([&](auto ex) -> Task<void> {
    World n(ex, with_relay_at(pair.a + "1"));
    Office o = co_await office(n);
    ExitWorld w{pair, {}, {}, {}};
    auto stop = [&]() -> Task<void> {
      if (w.service.program) {
        w.service.program->signal(SIGTERM);
        (void)w.service.program->wait();
      }
      if (w.nas) {
        w.nas->signal(SIGTERM);
        (void)w.nas->wait();
      }
      co_await n.stop();
    };
    if (!co_await through_nas(n, o, w)) {
      out.problem = "the internet is not reached through nas";
      co_await stop();
      co_return;
    }
    auto asking = ask_the_internet(w.service, pair);
    const std::string silent = "the exit does not answer now; internet traffic stops until it does";
    const std::string link_ended = "disconnected: it does not answer";
    const char* names[] = {"killed", "link_down", "stopped"};
    std::size_t i = 0;
    for (const ExitStop& way : exit_stops(pair, w.nas, w.nas_state)) {
      const std::string name = names[i++];
      const std::size_t ended_before = count_of(link_ended, w.service.program->err());
      way.stop();
      const auto stopped = Steady::now();
      std::optional<double> told, ended;
      while ((!told || (way.silent && !ended)) && seconds_since(stopped) < 40) {
        auto state = co_await w.exit_state();
        if (!told && state && !state->fourth && state->seventh == std::optional<std::string>(silent))
          told = seconds_since(stopped);
        if (!ended && count_of(link_ended, w.service.program->err()) > ended_before) ended = seconds_since(stopped);
        co_await real_clock().sleep(std::chrono::milliseconds(20));
      }
      if (!told) {
        out.problem = std::string(way.what) + ": the service did not tell that the exit does not answer";
        break;
      }
      out.counters[name + "_told_s"] = *told;
      if (ended) out.counters[name + "_link_end_s"] = *ended;
      way.start();
      const auto started = Steady::now();
      if (!co_await w.leaving_through_nas()) {
        out.problem = std::string(way.what) + ": the traffic did not come back through nas";
        break;
      }
      out.counters[name + "_back_s"] = seconds_since(started);
    }
    asking->signal(SIGTERM);
    asking->wait();
    co_await stop();
  });
  return out;
}

void SilentExitTold(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  quorvel::testing::require_program("curl", "curl");
  for (auto _ : state) {
    Figures figures;
    try {
      figures = exit_silence();
    } catch (const std::exception& e) {
      figures.problem = e.what();
    }
    if (!figures.problem.empty()) {
      state.SkipWithError(figures.problem.c_str());
      return;
    }
    for (const auto& [name, value] : figures.counters) state.counters[name] = value;
  }
}
BENCHMARK(SilentExitTold)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quorvel::network

BENCHMARK_MAIN();
