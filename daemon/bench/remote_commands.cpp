// Commands and shells on a machine, against OpenSSH on this computer, in one
// run: `quorveld run` as a process beside the test world, and sshd on a port
// of its own with a key made for the run.
//
//   true from nothing   a new connection (handshake, proof, admission) and
//                       the exit status of a remote `true`, against
//                       `ssh localhost true` (ratio quorvel / ssh; goal <= 0.05)
//   cat 1 GiB           a remote `cat` of a 1 GiB file through `run`, against
//                       `ssh localhost cat` of the same file (ratio of
//                       throughputs quorvel / ssh; goal >= 1.5)
//   keystroke echo      one byte typed into a shell until its echo comes
//                       back, against `ssh -tt localhost` (ratio of times
//                       quorvel / ssh, the medians of 15 rounds of 40 keys
//                       that take turns; goal <= 1), with the packets of
//                       one keystroke both ways and the processor time of
//                       both processes per keystroke
//   shell output        `yes | head -c 256M` in a shell read as fast as the
//                       client can, on a connection with the desktop
//                       terminal's window (512 KiB), against `ssh -tt`
//                       (MiB per second of the terminal's output, ratio of
//                       throughputs quorvel / ssh)
//
//   QV_ROUNDS=500 bench_remote_commands --benchmark_filter=Keystroke
//                       rounds of keys (15), so that a profile or a count of
//                       system calls sees them more than the setup

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/bench/median.hpp"
#include "daemon/bench/openssh.hpp"
#include "p2p/bench/path_used.hpp"
#include "mesh/session/agent_connection.hpp"
#include "mesh/session/agent_requests.hpp"
#include "p2p/connection_strand.hpp"

namespace quorvel::daemon {
namespace {

using namespace testing;
using namespace bench;
namespace session = mesh::session;

std::vector<std::string> true_words() { return {"true"}; }
std::vector<std::string> cat_words() { return {"cat"}; }

void TrueFromNothing(benchmark::State& state) {
  constexpr int rounds = 20;
  for (auto _ : state) {
    Sshd sshd;
    sshd_ready(sshd);
    auto ssh = sshd.ssh(false);
    ssh.push_back("true");
    const auto ssh_started = Clock::now();
    for (int i = 0; i < rounds; ++i)
      if (run_status(ssh) != 0) throw std::runtime_error("ssh true failed");
    const double ssh_s = seconds_since(ssh_started) / rounds;

    double quorvel_s = 0;
    p2p::testing::run([&](auto ex) -> Task<void> {
      World world(ex, world_as_the_apps());
      co_await world.ready();
      auto trusted = co_await served(world);
      auto& peer = trusted.peer;
      auto& machine = trusted.machine;
      const auto started = Clock::now();
      for (int i = 0; i < rounds; ++i) {
        auto conn = co_await session::reach_agent(peer.endpoint, machine.id(), std::chrono::seconds(20));
        if (!conn) throw std::runtime_error(conn.error().text());
        auto result = co_await session::exec_command(**conn, true_words());
        if (!result || result->exit_code != std::optional<std::int32_t>(0)) throw std::runtime_error("true failed");
        (*conn)->close(0, "done");
      }
      quorvel_s = seconds_since(started) / rounds;
      (void)co_await machine.stop();
      co_await world.stop();
    });
    state.counters["quorvel_ms"] = quorvel_s * 1000;
    state.counters["ssh_ms"] = ssh_s * 1000;
    state.counters["quorvel_vs_ssh"] = quorvel_s / ssh_s;
  }
}
BENCHMARK(TrueFromNothing)->Iterations(1)->Unit(benchmark::kSecond);

void Cat1GiB(benchmark::State& state) {
  const double bytes = big_file_bytes();
  for (auto _ : state) {
    Sshd sshd;
    sshd_ready(sshd);
    const auto file = big_file(sshd.dir.path());
    auto ssh = sshd.ssh(false);
    ssh.push_back("cat " + file.string());
    const auto ssh_started = Clock::now();
    if (run_status(ssh) != 0) throw std::runtime_error("ssh cat failed");
    const double ssh_s = seconds_since(ssh_started);

    double quorvel_s = 0, daemon_cpu = 0, client_cpu = 0;
    std::string path;
    p2p::testing::run([&](auto ex) -> Task<void> {
      World world(ex, world_as_the_apps());
      co_await world.ready();
      auto trusted = co_await served(world);
      auto& peer = trusted.peer;
      auto& machine = trusted.machine;
      co_await learn_direct_addresses(world, *peer.endpoint, machine.id());
      auto conn = co_await session::reach_agent(peer.endpoint, machine.id(), std::chrono::seconds(20));
      if (!conn) throw std::runtime_error(conn.error().text());
      const auto started = Clock::now();
      const CpuSpent cpu(machine.program->pid());
      auto run = co_await session::RunClient::start(**conn, "cat " + file.string());
      if (!run) throw std::runtime_error(run.error().text());
      (void)co_await run->finish_input();
      std::uint64_t got = 0;
      for (;;) {
        auto event = co_await run->next();
        if (!event || !*event) break;
        if (const auto* o = std::get_if<proto::run_event::Stdout>(&**event)) {
          got += o->bytes.size();
          continue;
        }
        break;
      }
      quorvel_s = seconds_since(started);
      daemon_cpu = cpu.daemon();
      client_cpu = cpu.client();
      if (got != static_cast<std::uint64_t>(bytes)) throw std::runtime_error("cat came short");
      path = co_await p2p::bench::direct_path_used(*peer.endpoint, machine.id());
      (*conn)->close(0, "done");
      (void)co_await machine.stop();
      co_await world.stop();
    }, client_runs_as_the_apps);
    std::filesystem::remove(file);
    state.SetLabel(path);
    state.counters["quorvel_MiB_per_s"] = bytes / quorvel_s / (1 << 20);
    state.counters["ssh_MiB_per_s"] = bytes / ssh_s / (1 << 20);
    state.counters["quorvel_vs_ssh"] = ssh_s / quorvel_s;
    state.counters["daemon_cpu_s_per_GiB"] = daemon_cpu / (bytes / (1 << 30));
    state.counters["client_cpu_s_per_GiB"] = client_cpu / (bytes / (1 << 30));
  }
}
BENCHMARK(Cat1GiB)->Iterations(1)->Unit(benchmark::kSecond);

std::span<const std::uint8_t> one_byte(const char& c) { return {reinterpret_cast<const std::uint8_t*>(&c), 1}; }

// Processor time of all of a process's threads in seconds, to the
// nanosecond (the scheduler's own count), where /proc/PID/stat counts ticks
// of 10 ms, too coarse for a round of keys.
double run_seconds(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    if (in >> ns) total += ns / 1e9;
  }
  return total;
}

// The two shells take turns, a round of keys each, so that both meet the same
// load on a shared machine; each side's figure is the median of its rounds.
// The client types as a terminal would, its typing and reading on the
// connection's strand.
void KeystrokeEcho(benchmark::State& state) {
  const char* rounds_asked = std::getenv("QV_ROUNDS");
  const int rounds =
      rounds_asked && *rounds_asked ? std::max(1, std::atoi(rounds_asked)) : quorvel::bench::smoke_or(15, 2);
  constexpr int keys_per_round = 40;
  const auto key_of = [](int i) { return static_cast<char>('b' + i % 20); };
  for (auto _ : state) {
    Sshd sshd;
    sshd_ready(sshd);
    auto argv = sshd.ssh(true);
    argv.push_back("cat");
    Piped ssh(argv);
    std::string seen;
    const char first = 'a';
    if (::write(ssh.in, &first, 1) != 1 || !ssh.read_until("a", seen)) throw std::runtime_error("ssh shell");
    const auto ssh_round = [&] {
      const auto started = Clock::now();
      for (int i = 0; i < keys_per_round; ++i) {
        const char key = key_of(i);
        seen.clear();
        if (::write(ssh.in, &key, 1) != 1 || !ssh.read_until(std::string(1, key), seen))
          throw std::runtime_error("ssh echo");
      }
      return seconds_since(started) / keys_per_round;
    };

    std::vector<double> ssh_s, quorvel_s;
    double packets_per_key = 0, client_packets = 0, daemon_cpu_s = 0, client_cpu_s = 0;
    std::string path;
    p2p::testing::run([&](auto ex) -> Task<void> {
      World world(ex, world_as_the_apps());
      co_await world.ready();
      auto trusted = co_await served(world);
      auto& peer = trusted.peer;
      auto& machine = trusted.machine;
      co_await learn_direct_addresses(world, *peer.endpoint, machine.id());
      auto conn = co_await session::reach_agent(peer.endpoint, machine.id(), std::chrono::seconds(20));
      if (!conn) throw std::runtime_error(conn.error().text());
      auto shell = co_await session::ShellClient::open(**conn, 80, 24, cat_words());
      if (!shell) throw std::runtime_error(shell.error().text());
      // A round of keys, typed and read as a terminal's pump does, on the
      // connection's strand: a read that waits for the echo waits there in
      // place instead of going over to the strand's thread and back.
      std::string failed;
      double round_s = 0;
      auto type_round = [&]() -> Task<void> {
        const auto started = Clock::now();
        for (int i = 0; i < keys_per_round; ++i) {
          const char key = key_of(i);
          auto typed = co_await shell->type(one_byte(key));
          if (!typed) {
            failed = "typing";
            co_return;
          }
          for (bool echoed = false; !echoed;) {
            auto out = co_await shell->next();
            if (!out || !*out) {
              failed = "shell ended";
              co_return;
            }
            if (const auto* d = std::get_if<proto::shell_output::Data>(&**out))
              echoed = std::find(d->bytes.begin(), d->bytes.end(), static_cast<std::uint8_t>(key)) != d->bytes.end();
          }
        }
        round_s = seconds_since(started) / keys_per_round;
      };
      const auto before = (*conn)->stats();
      for (int round = 0; round < rounds; ++round) {
        ssh_s.push_back(ssh_round());
        // The readings of the processor times stay outside the round's time
        // and outside the client's share (they read a file for every thread).
        const double daemon_at = run_seconds(machine.program->pid());
        const double client_at = run_seconds(::getpid());
        auto typing = type_round();
        co_await p2p::on_connection_strand(**conn, std::move(typing));
        if (!failed.empty()) throw std::runtime_error(failed);
        quorvel_s.push_back(round_s);
        client_cpu_s += run_seconds(::getpid()) - client_at;
        daemon_cpu_s += run_seconds(machine.program->pid()) - daemon_at;
      }
      // Both ways, keystrokes, echoes and acknowledgements.
      const auto after = (*conn)->stats();
      packets_per_key = double(after.packets_sent - before.packets_sent + after.packets_received -
                               before.packets_received) / (rounds * keys_per_round);
      client_packets = double(after.packets_sent - before.packets_sent) / (rounds * keys_per_round);
      (void)co_await shell->close();
      path = co_await p2p::bench::direct_path_used(*peer.endpoint, machine.id());
      (*conn)->close(0, "done");
      (void)co_await machine.stop();
      co_await world.stop();
    }, client_runs_as_the_apps);
    const double q = median(quorvel_s), o = median(ssh_s);
    state.SetLabel(path);
    state.counters["quorvel_us"] = q * 1e6;
    state.counters["ssh_us"] = o * 1e6;
    state.counters["quorvel_vs_ssh"] = q / o;
    state.counters["packets_per_key"] = packets_per_key;
    state.counters["client_packets_per_key"] = client_packets;
    // Both processes' processor time while the quorvel shell is typed into.
    state.counters["daemon_cpu_us_per_key"] = daemon_cpu_s * 1e6 / (rounds * keys_per_round);
    state.counters["client_cpu_us_per_key"] = client_cpu_s * 1e6 / (rounds * keys_per_round);
  }
}
BENCHMARK(KeystrokeEcho)->Iterations(1)->Unit(benchmark::kSecond);

// The shell reads the count from its own words, so that the command is the
// same text for both.
std::string output_command() {
  return "yes | head -c " + std::to_string(quorvel::bench::smoke_or(256, 4) << 20);
}
std::vector<std::string> output_words() { return {"sh", "-c", output_command()}; }

void ShellOutput(benchmark::State& state) {
  constexpr std::uint64_t terminal_window_bytes = 512 << 10;
  for (auto _ : state) {
    Sshd sshd;
    sshd_ready(sshd);
    auto ssh = sshd.ssh(true);
    ssh.push_back(output_command());
    // Each side is timed from its first byte of output: the log-in and the
    // shell's start are not the flow.
    std::uint64_t ssh_bytes = 0;
    auto ssh_started = Clock::now();
    {
      Piped child(ssh);
      std::vector<char> buf(1 << 16);
      for (ssize_t n; (n = ::read(child.out, buf.data(), buf.size())) > 0;) {
        if (ssh_bytes == 0) ssh_started = Clock::now();
        ssh_bytes += static_cast<std::uint64_t>(n);
      }
    }
    const double ssh_s = seconds_since(ssh_started);

    double quorvel_s = 0, daemon_cpu = 0;
    std::uint64_t got = 0;
    std::string path, failed;
    p2p::testing::run([&](auto ex) -> Task<void> {
      World world(ex, world_as_the_apps());
      co_await world.ready();
      auto trusted = co_await served(world);
      auto& peer = trusted.peer;
      auto& machine = trusted.machine;
      co_await learn_direct_addresses(world, *peer.endpoint, machine.id());
      auto conn = co_await session::reach_agent(peer.endpoint, machine.id(), std::chrono::seconds(20),
                                                terminal_window_bytes);
      if (!conn) throw std::runtime_error(conn.error().text());
      auto started = Clock::now();
      const CpuSpent cpu(machine.program->pid());
      auto shell = co_await session::ShellClient::open(**conn, 80, 24, output_words());
      if (!shell) throw std::runtime_error(shell.error().text());
      // Read as a terminal's pump reads, on the connection's strand.
      auto read_all = [&]() -> Task<void> {
        for (;;) {
          auto out = co_await shell->next();
          if (!out || !*out) {
            failed = "the shell's output ended without its exit";
            co_return;
          }
          const auto* d = std::get_if<proto::shell_output::Data>(&**out);
          if (!d) co_return;
          if (got == 0) started = Clock::now();
          got += d->bytes.size();
        }
      };
      co_await p2p::on_connection_strand(**conn, read_all());
      quorvel_s = seconds_since(started);
      daemon_cpu = cpu.daemon();
      path = co_await p2p::bench::direct_path_used(*peer.endpoint, machine.id());
      (*conn)->close(0, "done");
      (void)co_await machine.stop();
      co_await world.stop();
    }, client_runs_as_the_apps);
    if (!failed.empty()) throw std::runtime_error(failed);
    const double mib = 1 << 20;
    state.SetLabel(path);
    state.counters["quorvel_MiB_per_s"] = static_cast<double>(got) / quorvel_s / mib;
    state.counters["ssh_MiB_per_s"] = static_cast<double>(ssh_bytes) / ssh_s / mib;
    state.counters["quorvel_vs_ssh"] = (static_cast<double>(got) / quorvel_s) / (static_cast<double>(ssh_bytes) / ssh_s);
    state.counters["daemon_cpu_s_per_GiB"] = daemon_cpu / (static_cast<double>(got) / (1 << 30));
  }
}
BENCHMARK(ShellOutput)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quorvel::daemon

BENCHMARK_MAIN();
