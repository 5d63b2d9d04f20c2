// `quorveld run` as a process beside the test world, in one run:
//
//   idle memory      the resident memory of a joined machine's daemon that
//                    serves and follows its network, 3 s after it came
//                    online, the mean of looks over 10 s (and the largest),
//                    against OpenSSH's sshd listening idle on this computer
//                    (ratio daemon / sshd)
//   100 peers        the same daemon with 100 peers connected, each having
//                    asked one question (ratio against its idle memory)
//   rules applied    the time from a change of the network's access rules at
//                    the control server until the daemon applied it: the
//                    rule that lets a peer in goes, and the daemon closes the
//                    peer's connection (mean and worst of the changes)
//
// Each figure is a counter of one iteration; the goals are under 20 MiB idle
// and under 200 ms for a rules change.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/bench/smoke.hpp"
#include "base/tests/program.hpp"
#include "base/tests/temp_dir.hpp"
#include "base/timeout.hpp"
#include "control/server/control_server.hpp"
#include "control/store/rules.hpp"
#include "control/world/world.hpp"
#include "daemon/bench/openssh.hpp"
#include "daemon/run/tests/served_machine.hpp"

namespace quorvel::daemon {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// The process whose command line holds `word`, 0 when none does.
pid_t pid_with(const std::string& word) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(word) != std::string::npos) return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

using bench::status_kib;
double rss_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }

void DaemonMemoryIdleAndWith100Peers(benchmark::State& state) {
  for (auto _ : state) {
    bench::Sshd sshd;
    const double sshd_kib = rss_kib(pid_with((sshd.dir / "sshd_config").string()));
    p2p::testing::run([&](auto ex) -> Task<void> {
      World world(ex);
      co_await world.ready();
      std::vector<WorldDevice> peers;
      for (int i = 0; i < 100; ++i) peers.push_back(world.device());
      auto machine = co_await world.join_machine("nas");
      auto daemon = co_await serve_machine(world, std::move(machine), [&](const auto& dir) {
        for (const auto& p : peers)
          if (!add_trusted_peer(dir, p.id())) throw std::runtime_error("trusted_peers");
      });
      if (auto online = co_await until_online(world, daemon); !online)
        throw std::runtime_error("quorveld did not come online");
      co_await sleep_ms(3000);
      const pid_t pid = pid_with(daemon.device.state.string());
      // Its timers' rounds of work touch code again now and then: the
      // idle figure is the mean of a look every quarter second for a
      // while, the largest beside it.
      double idle = 0, idle_max = 0;
      const int looks = quorvel::bench::smoke_or(40, 4);
      for (int i = 0; i < looks; ++i) {
        const double now = rss_kib(pid);
        idle += now / looks;
        idle_max = std::max(idle_max, now);
        co_await sleep_ms(250);
      }
      const double idle_anon = status_kib(pid, "RssAnon");
      const double idle_file = status_kib(pid, "RssFile");
      // Pages shared with other programs (the C and C++ libraries, OpenSSL)
      // count in part only: what the daemon adds to the computer's memory.
      const double idle_pss = status_kib(pid, "Pss", "smaps_rollup");
      // QV_BENCH_SMAPS=folder keeps the idle daemon's memory map and status
      // there, to see which mappings hold the pages.
      if (const char* keep = std::getenv("QV_BENCH_SMAPS")) {
        for (const char* file : {"smaps", "status"})
          std::ofstream(std::filesystem::path(keep) / file)
              << std::ifstream("/proc/" + std::to_string(pid) + "/" + file).rdbuf();
      }
      std::vector<std::shared_ptr<p2p::Connection>> open;
      for (auto& p : peers) {
        auto conn = co_await admitted_connection(*p.endpoint, daemon.id(), 1);
        if (!conn) throw std::runtime_error("a peer was not served");
        open.push_back(conn);
      }
      co_await sleep_ms(2000);
      const double busy = rss_kib(pid);
      state.counters["idle_MiB"] = idle / 1024;
      state.counters["idle_max_MiB"] = idle_max / 1024;
      state.counters["idle_anon_MiB"] = idle_anon / 1024;
      state.counters["idle_file_MiB"] = idle_file / 1024;
      state.counters["idle_pss_MiB"] = idle_pss / 1024;
      state.counters["sshd_idle_MiB"] = sshd_kib / 1024;
      state.counters["idle_vs_sshd"] = sshd_kib > 0 ? idle / sshd_kib : 0;
      state.counters["peers100_MiB"] = busy / 1024;
      state.counters["peers100_vs_idle"] = idle > 0 ? busy / idle : 0;
      for (auto& c : open) c->close(0, "done");
      (void)co_await daemon.stop();
      co_await world.stop();
    });
  }
}
BENCHMARK(DaemonMemoryIdleAndWith100Peers)->Iterations(1)->Unit(benchmark::kSecond);

void RulesChangeAppliedByTheDaemon(benchmark::State& state) {
  constexpr int changes = 10;
  for (auto _ : state) {
    p2p::testing::run([&](auto ex) -> Task<void> {
      World world(ex);
      co_await world.ready();
      world.add_person("carol@example.com", proto::Role::Member, "Carol");
      auto carol = co_await world.join_app("carol@example.com", "carol-laptop");
      auto daemon = co_await serve_machine(world, co_await world.join_machine("nas"));
      if (auto online = co_await until_online(world, daemon); !online)
        throw std::runtime_error("quorveld did not come online");
      double total_ms = 0, worst_ms = 0;
      for (int i = 0; i < changes; ++i) {
        auto conn = co_await admitted_connection(*carol.endpoint, daemon.id());
        if (!conn) throw std::runtime_error("carol was not let in");
        std::uint64_t rule = 0;
        {
          auto locked = world.server().lock_store();
          rule = store::store_rules(locked, world.network).value().front().id;
          (void)store::store_remove_rule(locked, world.network, rule);
        }
        const auto changed = Clock::now();
        server::announce_change(world.server(), world.network);
        if (auto closed = co_await closed_within(*conn); !closed)
          throw std::runtime_error("the change was not applied");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - changed).count();
        total_ms += ms;
        worst_ms = std::max(worst_ms, ms);
        {
          auto locked = world.server().lock_store();
          (void)store::store_add_rule(locked, world.network,
                                      proto::RuleSpec{proto::selector::Any{}, proto::selector::Any{},
                                                      proto::Permissions{proto::Permissions::all}});
        }
        server::announce_change(world.server(), world.network);
      }
      state.counters["rules_change_mean_ms"] = total_ms / changes;
      state.counters["rules_change_worst_ms"] = worst_ms;
      (void)co_await daemon.stop();
      co_await world.stop();
    });
  }
}
BENCHMARK(RulesChangeAppliedByTheDaemon)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quorvel::daemon

BENCHMARK_MAIN();
