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
//                       quorvel / ssh; goal <= 1)

#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/program.hpp"
#include "base/tests/temp_dir.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "mesh/session/agent_connection.hpp"
#include "mesh/session/agent_requests.hpp"

extern char** environ;

namespace quorvel::daemon {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;
namespace session = mesh::session;

// A port of this run's own.
const int ssh_port = 43000 + static_cast<int>(::getpid() % 2000);

// sshd on its own port that lets root in with a key made for the run.
struct Sshd {
  quorvel::testing::TempDir dir;
  std::unique_ptr<quorvel::testing::Program> program;
  std::string key;
  Sshd() {
    std::filesystem::create_directories("/run/sshd");
    const auto host = (dir / "host_key").string();
    key = (dir / "client_key").string();
    quorvel::testing::run(dir.path(), {"-q", "-t", "ed25519", "-N", "", "-f", host}, {}, "/usr/bin/ssh-keygen");
    quorvel::testing::run(dir.path(), {"-q", "-t", "ed25519", "-N", "", "-f", key}, {}, "/usr/bin/ssh-keygen");
    std::filesystem::copy_file(key + ".pub", dir / "authorized_keys");
    std::ofstream(dir / "sshd_config") << "ListenAddress 127.0.0.1:" << ssh_port << "\nHostKey " << host
                                       << "\nPidFile none\nUsePAM no\nPermitRootLogin yes\nStrictModes no\n"
                                       << "AuthorizedKeysFile " << (dir / "authorized_keys").string() << "\n";
    program = std::make_unique<quorvel::testing::Program>(
        dir.path(), std::vector<std::string>{"-D", "-f", (dir / "sshd_config").string()},
        std::map<std::string, std::string>{}, "/usr/sbin/sshd");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::vector<std::string> ssh(bool tty) const {
    std::vector<std::string> argv{"ssh", "-q", "-i", key, "-p", std::to_string(ssh_port), "-o", "BatchMode=yes",
                                  "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null"};
    if (tty) argv.push_back("-tt");
    argv.push_back("root@127.0.0.1");
    return argv;
  }
};

// A child with its standard input and output as pipes.
struct Piped {
  pid_t pid = -1;
  int in = -1, out = -1;
  explicit Piped(std::vector<std::string> argv) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(to[0]);
    ::close(from[1]);
    in = to[1];
    out = from[0];
  }
  ~Piped() {
    ::close(in);
    ::close(out);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Reads until `wanted` arrived.
  bool read_until(const std::string& wanted, std::string& seen) {
    char buf[65536];
    while (seen.find(wanted) == std::string::npos) {
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return false;
      const ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
};

// The wait status of the command; its output is read and dropped.
int run_status(std::vector<std::string> argv) {
  Piped child(std::move(argv));
  ::close(child.in);
  child.in = ::open("/dev/null", O_RDONLY);
  std::vector<char> buf(1 << 20);
  while (::read(child.out, buf.data(), buf.size()) > 0) {
  }
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  child.pid = -1;
  return status;
}

// Until sshd lets the key in; the first login also warms its caches.
void sshd_ready(const Sshd& sshd) {
  auto ssh = sshd.ssh(false);
  ssh.push_back("true");
  for (int i = 0; i < 100; ++i) {
    if (run_status(ssh) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  throw std::runtime_error("sshd did not let the key in");
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A machine served to a peer, with a connection that was let in once.
Task<TrustedMachine> served(World& world) {
  auto served = co_await serve_and_connect(world);
  if (!served.conn) throw std::runtime_error("not admitted");
  served.conn->close(0, "done");
  co_return served;
}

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
      World world(ex);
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

// 1 GiB that does not pack: 16 MiB of random bytes, 64 times (further apart
// than a packer's window).
std::filesystem::path big_file(const std::filesystem::path& dir) {
  const auto path = dir / "big";
  std::vector<char> block(16 << 20);
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
    const auto v = random();
    std::memcpy(block.data() + i, &v, 8);
  }
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < 64; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  return path;
}

void Cat1GiB(benchmark::State& state) {
  constexpr double bytes = 1024.0 * 1024 * 1024;
  for (auto _ : state) {
    Sshd sshd;
    sshd_ready(sshd);
    const auto file = big_file(sshd.dir.path());
    auto ssh = sshd.ssh(false);
    ssh.push_back("cat " + file.string());
    const auto ssh_started = Clock::now();
    if (run_status(ssh) != 0) throw std::runtime_error("ssh cat failed");
    const double ssh_s = seconds_since(ssh_started);

    double quorvel_s = 0;
    p2p::testing::run([&](auto ex) -> Task<void> {
      World world(ex);
      co_await world.ready();
      auto trusted = co_await served(world);
      auto& peer = trusted.peer;
      auto& machine = trusted.machine;
      auto conn = co_await session::reach_agent(peer.endpoint, machine.id(), std::chrono::seconds(20));
      if (!conn) throw std::runtime_error(conn.error().text());
      const auto started = Clock::now();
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
      if (got != static_cast<std::uint64_t>(bytes)) throw std::runtime_error("cat came short");
      (*conn)->close(0, "done");
      (void)co_await machine.stop();
      co_await world.stop();
    });
    std::filesystem::remove(file);
    state.counters["quorvel_MiB_per_s"] = bytes / quorvel_s / (1 << 20);
    state.counters["ssh_MiB_per_s"] = bytes / ssh_s / (1 << 20);
    state.counters["quorvel_vs_ssh"] = ssh_s / quorvel_s;
  }
}
BENCHMARK(Cat1GiB)->Iterations(1)->Unit(benchmark::kSecond);

std::span<const std::uint8_t> one_byte(const char& c) { return {reinterpret_cast<const std::uint8_t*>(&c), 1}; }

void KeystrokeEcho(benchmark::State& state) {
  constexpr int keys = 200;
  for (auto _ : state) {
    Sshd sshd;
    sshd_ready(sshd);
    auto argv = sshd.ssh(true);
    argv.push_back("cat");
    Piped ssh(argv);
    std::string seen;
    double ssh_s = 0;
    {
      const char first = 'a';
      if (::write(ssh.in, &first, 1) != 1 || !ssh.read_until("a", seen)) throw std::runtime_error("ssh shell");
      const auto started = Clock::now();
      for (int i = 0; i < keys; ++i) {
        const char key = static_cast<char>('b' + i % 20);
        seen.clear();
        if (::write(ssh.in, &key, 1) != 1 || !ssh.read_until(std::string(1, key), seen))
          throw std::runtime_error("ssh echo");
      }
      ssh_s = seconds_since(started) / keys;
    }

    double quorvel_s = 0;
    p2p::testing::run([&](auto ex) -> Task<void> {
      World world(ex);
      co_await world.ready();
      auto trusted = co_await served(world);
      auto& peer = trusted.peer;
      auto& machine = trusted.machine;
      auto conn = co_await session::reach_agent(peer.endpoint, machine.id(), std::chrono::seconds(20));
      if (!conn) throw std::runtime_error(conn.error().text());
      auto shell = co_await session::ShellClient::open(**conn, 80, 24, cat_words());
      if (!shell) throw std::runtime_error(shell.error().text());
      const auto started = Clock::now();
      for (int i = 0; i < keys; ++i) {
        const char key = static_cast<char>('b' + i % 20);
        if (!co_await shell->type(one_byte(key))) throw std::runtime_error("typing");
        for (bool echoed = false; !echoed;) {
          auto out = co_await shell->next();
          if (!out || !*out) throw std::runtime_error("shell ended");
          if (const auto* d = std::get_if<proto::shell_output::Data>(&**out))
            echoed = std::find(d->bytes.begin(), d->bytes.end(), static_cast<std::uint8_t>(key)) != d->bytes.end();
        }
      }
      quorvel_s = seconds_since(started) / keys;
      (void)co_await shell->close();
      (*conn)->close(0, "done");
      (void)co_await machine.stop();
      co_await world.stop();
    });
    state.counters["quorvel_us"] = quorvel_s * 1e6;
    state.counters["ssh_us"] = ssh_s * 1e6;
    state.counters["quorvel_vs_ssh"] = quorvel_s / ssh_s;
  }
}
BENCHMARK(KeystrokeEcho)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quorvel::daemon

BENCHMARK_MAIN();
