// `quorveld run` as a process beside the test world, its pool of 256
// connections held by three busy members, in one run:
//
//   quiet     the admin's page (a new connection and the listing of a
//             folder) and a second shell (a new connection and a started
//             shell), each closed after, beside a shell of its own that stays
//             open: the median and the worst of the rounds
//   busy      the same while members m1-m3 hold 80 connections each, every
//             one with a Download of a 27.7 MB file on a stream window of
//             1 KiB that they never read (keep-alive every 5 s; a download
//             that ends is asked for again, a connection that ends is opened
//             again), from 15 s after they began; and the tries that failed
//   memory    the daemon's resident memory quiet, and the largest look while
//             the members are busy
//
// Each figure is a counter of one iteration.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/bench/smoke.hpp"
#include "base/tests/temp_dir.hpp"
#include "daemon/bench/median.hpp"
#include "daemon/bench/openssh.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "daemon/state_files.hpp"

namespace quorvel::daemon {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;
namespace rq = proto::agent_request;
namespace aa = proto::agent_answer;

constexpr std::string_view plain_agent = "quorvel/agent/4";

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// One place of a member: a connection that holds a download it never
// reads, both opened again whenever they end, until `stop`.
Task<void> hold_download(std::shared_ptr<p2p::Endpoint> member, proto::EndpointId machine, std::string path,
                         std::shared_ptr<std::atomic<bool>> stop) {
  while (!*stop) {
    p2p::ConnectOptions options;
    options.stream_window_bytes = 1024;
    auto conn = co_await member->connect(machine, std::string(plain_agent), options);
    if (!conn) {
      co_await sleep_ms(200);
      continue;
    }
    (*conn)->set_keep_alive(std::chrono::seconds(5));
    std::optional<p2p::QuicBiStream> held;
    while (!*stop && !(*conn)->close_reason()) {
      if ((*conn)->open_streams() == 0) {
        held.reset();
        auto stream = co_await (*conn)->open_bi_stream();
        if (stream) {
          proto::AgentRequestFrame frame;
          frame.request = rq::Download{path, 0};
          (void)co_await proto::send_frame(*stream->send, frame);
          (void)co_await stream->send->finish();
          held = std::move(*stream);
        }
      }
      co_await sleep_ms(250);
    }
    held.reset();
    (*conn)->close(0, "done");
  }
}

struct Rounds {
  std::vector<double> page_ms, shell_ms;
  int failed = 0;
};

// The admin's page and second shell, `n` times each.
Task<Rounds> admin_rounds(WorldDevice& admin, proto::EndpointId machine, std::string folder, int n) {
  Rounds out;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    auto conn = co_await admin.endpoint->connect(machine, std::string(plain_agent));
    Result<proto::AgentAnswer> listed = fail("connect");
    if (conn) {
      proto::AgentRequest listing = rq::List{folder};
      listed = co_await ask_agent(**conn, std::move(listing));
    }
    if (listed && std::holds_alternative<aa::List>(*listed)) out.page_ms.push_back(ms_since(start));
    else ++out.failed;
    if (conn) (*conn)->close(0, "done");

    start = Clock::now();
    conn = co_await admin.endpoint->connect(machine, std::string(plain_agent));
    Result<OpenedRequest> shell = fail("connect");
    if (conn) {
      proto::AgentRequest second = rq::Shell{80, 24, std::nullopt, std::nullopt};
      shell = co_await request_on_new_stream(**conn, std::move(second), false);
    }
    if (shell && std::holds_alternative<aa::ShellStarted>(shell->answer)) out.shell_ms.push_back(ms_since(start));
    else ++out.failed;
    if (conn) (*conn)->close(0, "done");
  }
  co_return out;
}

double worst(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
double middle(const std::vector<double>& v) { return v.empty() ? 0 : bench::median(v); }

void AdminBesideBusyMembers(benchmark::State& state) {
  for (auto _ : state) {
    p2p::testing::run([&](auto ex) -> Task<void> {
      World world(ex);
      co_await world.ready();
      std::vector<WorldDevice> members;
      for (int i = 0; i < 3; ++i) members.push_back(world.device());
      WorldDevice admin = world.device();
      quorvel::testing::TempDir folder;
      const std::filesystem::path big = folder.path() / "big.bin";
      std::ofstream(big).close();
      std::filesystem::resize_file(big, 27'700'000);
      std::vector<proto::EndpointId> ids{admin.id()};
      for (const auto& m : members) ids.push_back(m.id());
      auto machine = co_await serve_machine(world, co_await world.join_machine("nas"), [&](const auto& dir) {
        for (const auto& id : ids)
          if (!add_trusted_peer(dir, id)) throw std::runtime_error("trusted_peers");
      });
      if (auto online = co_await until_online(world, machine); !online)
        throw std::runtime_error("quorveld did not come online");
      const pid_t pid = machine.program->pid();
      const int rounds = quorvel::bench::smoke_or(10, 2);

      auto own = co_await admin.endpoint->connect(machine.id(), std::string(plain_agent));
      if (!own) throw std::runtime_error("the admin's shell: " + own.error().text());
      proto::AgentRequest shell = rq::Shell{80, 24, std::nullopt, std::nullopt};
      auto own_shell = co_await request_on_new_stream(**own, std::move(shell), false);
      if (!own_shell) throw std::runtime_error("the admin's shell: " + own_shell.error().text());
      co_await sleep_ms(1000);
      const double quiet_kib = bench::status_kib(pid, "VmRSS");
      const Rounds quiet = co_await admin_rounds(admin, machine.id(), folder.path().string(), rounds);

      auto stop = std::make_shared<std::atomic<bool>>(false);
      const int per_member = quorvel::bench::smoke_or(80, 8);
      for (auto& m : members)
        for (int i = 0; i < per_member; ++i)
          boost::asio::co_spawn(ex, hold_download(m.endpoint, machine.id(), big.string(), stop), boost::asio::detached);
      double busy_kib = 0;
      for (int i = 0; i < quorvel::bench::smoke_or(30, 2); ++i) {
        co_await sleep_ms(500);
        busy_kib = std::max(busy_kib, bench::status_kib(pid, "VmRSS"));
      }
      const Rounds busy = co_await admin_rounds(admin, machine.id(), folder.path().string(), rounds);
      busy_kib = std::max(busy_kib, bench::status_kib(pid, "VmRSS"));
      stop->store(true);

      state.counters["quiet_page_ms"] = middle(quiet.page_ms);
      state.counters["quiet_page_worst_ms"] = worst(quiet.page_ms);
      state.counters["quiet_shell_ms"] = middle(quiet.shell_ms);
      state.counters["quiet_shell_worst_ms"] = worst(quiet.shell_ms);
      state.counters["quiet_failed"] = quiet.failed;
      state.counters["busy_page_ms"] = middle(busy.page_ms);
      state.counters["busy_page_worst_ms"] = worst(busy.page_ms);
      state.counters["busy_shell_ms"] = middle(busy.shell_ms);
      state.counters["busy_shell_worst_ms"] = worst(busy.shell_ms);
      state.counters["busy_failed"] = busy.failed;
      state.counters["tries"] = 2 * rounds;
      state.counters["quiet_MiB"] = quiet_kib / 1024;
      state.counters["busy_max_MiB"] = busy_kib / 1024;
      co_await sleep_ms(500);
      (*own)->close(0, "done");
      (void)co_await machine.stop();
      co_await world.stop();
    });
  }
}
BENCHMARK(AdminBesideBusyMembers)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quorvel::daemon

BENCHMARK_MAIN();
