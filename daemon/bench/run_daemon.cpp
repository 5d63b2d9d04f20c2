// `quorveld run` as a process beside the test world, in one run:
//
//   idle memory      the resident memory of a joined machine's daemon that
//                    serves and follows its network, against OpenSSH's sshd
//                    listening idle on this computer (ratio daemon / sshd)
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

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/program.hpp"
#include "base/tests/temp_dir.hpp"
#include "base/timeout.hpp"
#include "control/server/control_server.hpp"
#include "control/store/rules.hpp"
#include "control/world/world.hpp"
#include "crypto/device_key.hpp"
#include "daemon/state_files.hpp"
#include "proto/agent.hpp"
#include "proto/frame.hpp"

namespace quorvel::daemon {
namespace {

using quorvel::testing::World;
using quorvel::testing::WorldDevice;
using Clock = std::chrono::steady_clock;

struct Loop {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread a{[this] { io.run(); }};
  std::thread b{[this] { io.run(); }};
  ~Loop() {
    work.reset();
    io.stop();
    a.join();
    b.join();
  }
  template <class T>
  T block(Task<T> task) {
    return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
  }
};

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

// A line of a process's status in KiB ("VmRSS", "RssAnon"), 0 when it cannot be read.
double status_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::strtod(line.c_str() + key.size() + 1, nullptr);
  return 0;
}
double rss_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }

Task<void> pause(std::chrono::milliseconds ms) {
  co_await real_clock().sleep(ms);
}

Task<bool> until(std::function<bool()> pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) co_return true;
    co_await pause(std::chrono::milliseconds(5));
  }
  co_return false;
}

Task<bool> asks_info(p2p::Connection& conn) {
  auto stream = co_await conn.open_bi_stream();
  if (!stream) co_return false;
  proto::AgentRequestFrame frame{proto::agent_protocol_version, proto::agent_request::Info{}};
  if (!co_await proto::send_frame(*stream->send, frame)) co_return false;
  (void)co_await stream->send->finish();
  auto answer = co_await proto::recv_frame<proto::AgentAnswer>(*stream->recv);
  co_return answer && std::holds_alternative<proto::agent_answer::Info>(*answer);
}

// A joined machine served by quorveld; `prepare` writes into its folder first.
struct Daemon {
  WorldDevice device;
  std::unique_ptr<quorvel::testing::Program> program;
};
Task<Daemon> serve(World& world, WorldDevice machine, std::function<void(const std::filesystem::path&)> prepare) {
  const auto seed = machine.endpoint->secret_key().seed();
  if (!crypto::write_new_file(machine.state / crypto::device_key_file_name, seed)) throw std::runtime_error("key");
  co_await machine.endpoint->close();
  if (prepare) prepare(machine.state);
  Daemon d{std::move(machine), nullptr};
  d.program = std::make_unique<quorvel::testing::Program>(
      d.device.state, std::vector<std::string>{"--state-dir", d.device.state.string(), "run"},
      std::map<std::string, std::string>{}, "quorveld");
  if (!co_await until([&] { return world.server().inner().presence.count(d.device.id()) > 0; }))
    throw std::runtime_error("quorveld did not come online: " + d.program->err());
  co_return d;
}

// sshd listening idle on a port of its own, with a host key made for it.
struct Sshd {
  quorvel::testing::TempDir dir;
  std::unique_ptr<quorvel::testing::Program> program;
  Sshd() {
    // What sshd's own service makes for it: its privilege-separation folder.
    std::filesystem::create_directories("/run/sshd");
    const auto key = (dir / "host_key").string();
    quorvel::testing::run(dir.path(), {"-q", "-t", "ed25519", "-N", "", "-f", key}, {}, "/usr/bin/ssh-keygen");
    std::ofstream(dir / "sshd_config") << "ListenAddress 127.0.0.1:42022\nHostKey " << key
                                       << "\nPidFile none\nUsePAM no\n";
    program = std::make_unique<quorvel::testing::Program>(
        dir.path(), std::vector<std::string>{"-D", "-f", (dir / "sshd_config").string()}, std::map<std::string, std::string>{},
        "/usr/sbin/sshd");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
};

void DaemonMemoryIdleAndWith100Peers(benchmark::State& state) {
  Loop loop;
  for (auto _ : state) {
    Sshd sshd;
    const double sshd_kib = rss_kib(pid_with((sshd.dir / "sshd_config").string()));
    loop.block([&]() -> Task<void> {
      World world(loop.io.get_executor());
      co_await world.ready();
      std::vector<WorldDevice> peers;
      for (int i = 0; i < 100; ++i) peers.push_back(world.device());
      auto machine = co_await world.join_machine("nas");
      auto daemon = co_await serve(world, std::move(machine), [&](const auto& dir) {
        for (const auto& p : peers)
          if (!add_trusted_peer(dir, p.id())) throw std::runtime_error("trusted_peers");
      });
      co_await pause(std::chrono::seconds(3));
      const pid_t pid = pid_with(daemon.device.state.string());
      const double idle = rss_kib(pid);
      std::vector<std::shared_ptr<p2p::Connection>> open;
      for (auto& p : peers) {
        auto conn = co_await p.endpoint->connect(daemon.device.id(), "quorvel/agent/4");
        if (!conn || !co_await asks_info(**conn)) throw std::runtime_error("a peer was not served");
        open.push_back(*conn);
      }
      co_await pause(std::chrono::seconds(2));
      const double busy = rss_kib(pid);
      state.counters["idle_MiB"] = idle / 1024;
      state.counters["idle_anon_MiB"] = status_kib(pid, "RssAnon") / 1024;
      state.counters["sshd_idle_MiB"] = sshd_kib / 1024;
      state.counters["idle_vs_sshd"] = sshd_kib > 0 ? idle / sshd_kib : 0;
      state.counters["peers100_MiB"] = busy / 1024;
      state.counters["peers100_vs_idle"] = idle > 0 ? busy / idle : 0;
      for (auto& c : open) c->close(0, "done");
      daemon.program->stop();
      co_await world.stop();
    }());
  }
}
BENCHMARK(DaemonMemoryIdleAndWith100Peers)->Iterations(1)->Unit(benchmark::kSecond);

void RulesChangeAppliedByTheDaemon(benchmark::State& state) {
  Loop loop;
  constexpr int changes = 10;
  for (auto _ : state) {
    loop.block([&]() -> Task<void> {
      World world(loop.io.get_executor());
      co_await world.ready();
      world.add_person("carol@example.com", proto::Role::Member, "Carol");
      auto carol = co_await world.join_app("carol@example.com", "carol-laptop");
      auto daemon = co_await serve(world, co_await world.join_machine("nas"), {});
      double total_ms = 0, worst_ms = 0;
      for (int i = 0; i < changes; ++i) {
        std::shared_ptr<p2p::Connection> conn;
        for (int tries = 0; tries < 400 && !conn; ++tries) {
          auto c = co_await carol.endpoint->connect(daemon.device.id(), "quorvel/agent/4");
          if (c && co_await asks_info(**c)) conn = *c;
          else co_await pause(std::chrono::milliseconds(20));
        }
        if (!conn) throw std::runtime_error("carol was not let in");
        std::uint64_t rule = 0;
        {
          auto locked = world.server().lock_store();
          rule = store::store_rules(locked, world.network).value().front().id;
          (void)store::store_remove_rule(locked, world.network, rule);
        }
        const auto changed = Clock::now();
        server::announce_change(world.server(), world.network);
        if (!co_await until([&] { return conn->close_reason().has_value(); }))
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
      daemon.program->stop();
      co_await world.stop();
    }());
  }
}
BENCHMARK(RulesChangeAppliedByTheDaemon)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quorvel::daemon

BENCHMARK_MAIN();
