// One forwarded TCP connection against OpenSSH's `ssh -L` on the same
// loopback, in one run: `quorveld run` as a process beside the test world
// serves nas, carol forwards a local port to it; sshd on a port of its own
// forwards the same servers.
//
//   throughput    iperf3 for 5 seconds through each local port to an iperf3
//                 server on the loopback (ratio of throughputs quorvel /
//                 ssh; goal >= 1.5)
//   connections   connections per second for 3 seconds through each local
//                 port to a server that greets each with one byte and
//                 closes it, one after the other (ratio quorvel / ssh)
//
// The forward's connections are meant to go directly: the run is labelled
// with the path they took, and fails when it was the relay.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bench/smoke.hpp"
#include "control/store/rules.hpp"
#include "daemon/bench/openssh.hpp"
#include "daemon/run/tests/port_rules.hpp"
#include "net/tests/iperf_result.hpp"
#include "p2p/bench/path_used.hpp"

namespace quorvel::daemon {
namespace {

using namespace testing;
using namespace bench;

const int iperf_seconds = quorvel::bench::smoke_or(5, 1);
const double connect_seconds = quorvel::bench::smoke_or(3.0, 0.5);

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A port of 127.0.0.1 that nobody listens on now.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(a.sin_port);
}

// One connection to 127.0.0.1:port that reads the server's one byte and the
// end; false when that fails.
bool greeted(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto a = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  char c = 0;
  if (ok) {
    pollfd p{fd, POLLIN, 0};
    ok = ::poll(&p, 1, 20000) == 1 && ::read(fd, &c, 1) == 1 && c == 'k';
  }
  ::close(fd);
  return ok;
}

// Greets every connection with "k" and closes it, on a thread of its own.
struct Greeter {
  int fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;
  Greeter() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("greeter");
    port = ntohs(a.sin_port);
    thread = std::thread([this] {
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        (void)::write(c, "k", 1);
        ::close(c);
      }
    });
  }
  ~Greeter() {
    stop = true;
    thread.join();
    ::close(fd);
  }
};

// Until something listens on 127.0.0.1:port, seen without connecting to it
// (iperf3's server takes any connection for a test and is busy until it
// notices that none comes); false at once once `running` says the program
// that was to listen ended.
bool until_bound(std::uint16_t port, const std::function<bool()>& running = [] { return true; }) {
  for (int i = 0; i < 200 && running(); ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto a = loopback(port);
    const bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    ::close(fd);
    if (taken) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Until 127.0.0.1:port takes connections (a forward that is starting).
bool until_listening(std::uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto a = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// iperf3's server on a port that nothing held a moment before. Should
// another program take it first, the server cannot listen and ends, and a
// new port is tried, as for sshd.
std::unique_ptr<quorvel::testing::Program> iperf_server(const std::filesystem::path& dir, std::uint16_t& port) {
  std::string why;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = free_port();
    auto server = std::make_unique<quorvel::testing::Program>(
        dir, std::vector<std::string>{"-s", "-p", std::to_string(port)}, std::map<std::string, std::string>{},
        "/usr/bin/iperf3");
    if (until_bound(port, [&] { return server->running(); })) return server;
    why = server->err();
    server->stop();
  }
  throw std::runtime_error("iperf3 did not listen: " + why);
}

// The forward each measurement goes through, as its errors name it.
const std::string through_ssh = "through ssh -L";
const std::string through_quorvel = "through quorvel's local port forward";

// The end of what iperf3's server wrote to its standard error: its side of
// a run that failed.
std::string server_said(const quorvel::testing::Program& server) {
  std::string err = server.err();
  if (err.size() > 400) err = "..." + err.substr(err.size() - 400);
  while (!err.empty() && err.back() == '\n') err.pop_back();
  return err.empty() ? std::string() : " (iperf3's server: " + err + ")";
}

// Bits per second that iperf3's server received through 127.0.0.1:port, the
// local end of the forward `path`.
double iperf_through(std::uint16_t port, const std::string& path, const quorvel::testing::Program& server) {
  Piped client({"iperf3", "-c", "127.0.0.1", "-p", std::to_string(port), "-t", std::to_string(iperf_seconds), "-J"});
  ::close(client.in);
  client.in = ::open("/dev/null", O_RDONLY);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(client.out, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  const auto run = net::testing::read_iperf(out);
  if (!run) throw std::runtime_error(path + ": " + run.error + server_said(server));
  return run.bits;
}

// Connections per second, one after the other, through 127.0.0.1:port, the
// local end of the forward `path`.
double connections_through(std::uint16_t port, const std::string& path) {
  const auto started = Clock::now();
  std::uint64_t done = 0;
  while (seconds_since(started) < connect_seconds) {
    if (!greeted(port)) throw std::runtime_error(path + ": a connection was not greeted");
    ++done;
  }
  return static_cast<double>(done) / seconds_since(started);
}

// Runs `work` on a thread of its own while the world's run time goes on.
Task<void> off_the_run_time(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::exception_ptr failure;
  std::thread thread([&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    done = true;
  });
  while (!done) co_await sleep_ms(50);
  thread.join();
  if (failure) std::rethrow_exception(failure);
}

void ForwardedConnection(benchmark::State& state) {
  for (auto _ : state) {
    Sshd sshd;
    sshd_ready(sshd);
    Greeter greeter;
    std::uint16_t iperf_port = 0;
    const auto iperf = iperf_server(sshd.dir.path(), iperf_port);

    double ssh_bps = 0, ssh_cps = 0;
    {
      const std::uint16_t to_iperf = free_port(), to_greeter = free_port();
      auto argv = sshd.ssh(false);
      const std::vector<std::string> forwards{
          "-N", "-L", std::to_string(to_iperf) + ":127.0.0.1:" + std::to_string(iperf_port),
          "-L", std::to_string(to_greeter) + ":127.0.0.1:" + std::to_string(greeter.port)};
      argv.insert(argv.end() - 1, forwards.begin(), forwards.end());
      Piped ssh(argv);
      if (!until_bound(to_iperf) || !until_listening(to_greeter)) throw std::runtime_error("ssh -L did not listen");
      ssh_bps = iperf_through(to_iperf, through_ssh, *iperf);
      ssh_cps = connections_through(to_greeter, through_ssh);
    }

    double quorvel_bps = 0, quorvel_cps = 0, daemon_cpu_per_gib = 0, client_cpu_per_gib = 0;
    std::string path;
    p2p::testing::run([&](auto ex) -> Task<void> {
      World world(ex, world_as_the_apps());
      co_await world.ready();
      quorvel::testing::Office o = co_await quorvel::testing::office(world);
      const std::array<std::uint16_t, 2> ports{iperf_port, greeter.port};
      {
        auto locked = world.server().lock_store();
        for (const std::uint16_t port : ports)
          if (!store::store_add_port_rule(locked, world.network, carol_to_nas(port)))
            throw std::runtime_error("no port rule");
      }
      auto machine = co_await serve_machine(world, std::move(o.nas));
      if (auto online = co_await until_online(world, machine); !online)
        throw std::runtime_error("not online: " + machine.err());
      co_await learn_direct_addresses(world, *o.carol.endpoint, machine.id());
      for (const std::uint16_t port : ports) {
        const std::string allowed = co_await until_allowed(o.carol, machine.id(), port);
        if (allowed != "allowed") throw std::runtime_error(allowed);
      }
      auto to_iperf = co_await mesh::listen_local_port(o.carol.endpoint, machine.id(), std::nullopt, iperf_port, 0);
      auto to_greeter = co_await mesh::listen_local_port(o.carol.endpoint, machine.id(), std::nullopt, greeter.port, 0);
      if (!to_iperf || !to_greeter) throw std::runtime_error("no local port");
      const std::uint16_t iperf_local = to_iperf->local().port(), greeter_local = to_greeter->local().port();
      co_await off_the_run_time([&] {
        const CpuSpent cpu(machine.program->pid());
        quorvel_bps = iperf_through(iperf_local, through_quorvel, *iperf);
        const double gib = quorvel_bps * iperf_seconds / 8 / (1 << 30);
        daemon_cpu_per_gib = cpu.daemon() / gib;
        client_cpu_per_gib = cpu.client() / gib;
        quorvel_cps = connections_through(greeter_local, through_quorvel);
      });
      path = co_await p2p::bench::direct_path_used(*o.carol.endpoint, machine.id());
      to_iperf->stop();
      to_greeter->stop();
      (void)co_await machine.stop();
      co_await world.stop();
    }, client_runs_as_the_apps);

    state.SetLabel(path);
    state.counters["quorvel_Mbit_per_s"] = quorvel_bps / 1e6;
    state.counters["ssh_Mbit_per_s"] = ssh_bps / 1e6;
    state.counters["quorvel_vs_ssh"] = quorvel_bps / ssh_bps;
    state.counters["quorvel_conns_per_s"] = quorvel_cps;
    state.counters["ssh_conns_per_s"] = ssh_cps;
    state.counters["quorvel_vs_ssh_conns"] = quorvel_cps / ssh_cps;
    state.counters["daemon_cpu_s_per_GiB"] = daemon_cpu_per_gib;
    state.counters["client_cpu_s_per_GiB"] = client_cpu_per_gib;
  }
}
BENCHMARK(ForwardedConnection)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quorvel::daemon

BENCHMARK_MAIN();
