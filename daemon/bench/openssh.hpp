#pragma once
// What the benchmarks of `quorveld` share: OpenSSH's sshd on a port of this
// run's own with a key made for the run, children with piped input and
// output, a machine served to a peer of the test world, and a 1 GiB file.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/bench/smoke.hpp"
#include "base/tests/ports.hpp"
#include "base/tests/program.hpp"
#include "base/tests/temp_dir.hpp"
#include "daemon/run/tests/served_machine.hpp"

extern char** environ;

namespace quorvel::daemon::bench {

using namespace testing;
using Clock = std::chrono::steady_clock;

// User and system time so far, in seconds, from a stat file of /proc: a
// process's, or one thread's (/proc/<pid>/task/<tid>/stat).
inline double cpu_seconds_in(const std::string& stat_file) {
  // A process or thread that ends while it is read fails the read (the
  // library throws even without exceptions asked for): 0 then.
  std::string text;
  try {
    std::ifstream in(stat_file);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return 0;
  }
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// User and system time of a process so far, in seconds.
inline double cpu_seconds(pid_t pid) { return cpu_seconds_in("/proc/" + std::to_string(pid) + "/stat"); }

// CPU seconds the daemon and this process (the client, with the test world
// beside it) used since it was made: the cost per byte, which load beside
// the run moves far less than a throughput.
struct CpuSpent {
  explicit CpuSpent(pid_t daemon)
      : daemon_pid(daemon), daemon_at(cpu_seconds(daemon)), self_at(cpu_seconds(::getpid())) {}
  double daemon() const { return cpu_seconds(daemon_pid) - daemon_at; }
  double client() const { return cpu_seconds(::getpid()) - self_at; }
  pid_t daemon_pid;
  double daemon_at, self_at;
};

// The client side runs as the desktop app's run time does: work a handler
// queues stays on its thread.
constexpr bool client_runs_as_the_apps = true;

// The test world whose devices' endpoints are bound as the desktop app binds
// its own: to every address, without port mapping. The machine offers only
// its addresses that peers elsewhere reach; a client held to 127.0.0.1 that
// dials one of them hears the answers from 127.0.0.1, which is no path of
// its connection, so that connection never settles on a path and sends
// every packet to each of the machine's addresses.
inline quorvel::testing::WorldOptions world_as_the_apps() {
  quorvel::testing::WorldOptions options;
  p2p::EndpointOptions endpoint;
  endpoint.port_mapper = [](std::uint16_t) { return std::unique_ptr<p2p::PortMapping>{}; };
  options.device_endpoint = endpoint;
  return options;
}

// sshd on a port of its own that lets root in with a key made for the run.
// The port is one that nothing held a moment before; should another program
// take it first, sshd cannot listen and ends, and a new port is tried, so
// that the benchmark's ssh never logs in to a server that is not this one.
struct Sshd {
  quorvel::testing::TempDir dir;
  std::unique_ptr<quorvel::testing::Program> program;
  std::string key;
  int port = 0;
  Sshd() {
    std::filesystem::create_directories("/run/sshd");
    const auto host = (dir / "host_key").string();
    key = (dir / "client_key").string();
    quorvel::testing::run(dir.path(), {"-q", "-t", "ed25519", "-N", "", "-f", host}, {}, "/usr/bin/ssh-keygen");
    quorvel::testing::run(dir.path(), {"-q", "-t", "ed25519", "-N", "", "-f", key}, {}, "/usr/bin/ssh-keygen");
    std::filesystem::copy_file(key + ".pub", dir / "authorized_keys");
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = quorvel::testing::unused_tcp_port();
      std::ofstream(dir / "sshd_config")
          << "ListenAddress 127.0.0.1:" << port << "\nHostKey " << host
          << "\nPidFile none\nUsePAM no\nPermitRootLogin yes\nStrictModes no\nSubsystem sftp internal-sftp\n"
          << "AuthorizedKeysFile " << (dir / "authorized_keys").string() << "\n";
      program = std::make_unique<quorvel::testing::Program>(
          dir.path(), std::vector<std::string>{"-D", "-f", (dir / "sshd_config").string()},
          std::map<std::string, std::string>{}, "/usr/sbin/sshd");
      const auto until = Clock::now() + std::chrono::seconds(20);
      while (program->running() && !quorvel::testing::tcp_port_accepts(port) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (program->running() && quorvel::testing::tcp_port_accepts(port)) return;
      program->stop();
    }
    throw std::runtime_error("sshd did not listen: " + program->err());
  }
  std::vector<std::string> ssh(bool tty) const {
    std::vector<std::string> argv{"ssh", "-q", "-i", key, "-p", std::to_string(port), "-o", "BatchMode=yes",
                                  "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null"};
    if (tty) argv.push_back("-tt");
    argv.push_back("root@127.0.0.1");
    return argv;
  }
  // scp with the same key and options; a remote path is written "remote:PATH".
  std::vector<std::string> scp(const std::string& from, const std::string& to) const {
    auto side = [](const std::string& p) { return p.starts_with("remote:") ? "root@127.0.0.1:" + p.substr(7) : p; };
    return {"scp", "-q", "-i", key, "-P", std::to_string(port), "-o", "BatchMode=yes",
            "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", side(from), side(to)};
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
inline int run_status(std::vector<std::string> argv) {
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
inline void sshd_ready(const Sshd& sshd) {
  auto ssh = sshd.ssh(false);
  ssh.push_back("true");
  for (int i = 0; i < 100; ++i) {
    if (run_status(ssh) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  throw std::runtime_error("sshd did not let the key in");
}

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The machine's direct addresses, as it reported them to the control plane,
// given to the peer's endpoint, as the desktop app's watch of the control
// plane does: a person's computer reaches the machine at them, and so
// directly. Without them every connection went through the relay first.
inline Task<void> learn_direct_addresses(World& world, p2p::Endpoint& peer, const proto::EndpointId& machine) {
  std::optional<proto::DeviceAddrs> addrs;
  const std::function<bool()> machine_reported = [&] {
    addrs = world.server().inner().addrs.get(machine);
    return addrs && !addrs->direct.empty();
  };
  const bool reported = co_await eventually(machine_reported);
  if (!reported) throw std::runtime_error("the machine reported no direct address");
  std::vector<p2p::SocketAddr> direct;
  for (const auto& text : addrs->direct)
    if (auto at = p2p::SocketAddr::parse(text)) direct.push_back(*at);
  peer.add_addresses(machine, std::move(direct));
}

// A machine served to a peer of its own, with a connection that was let in once.
inline Task<TrustedMachine> served(World& world) {
  auto served = co_await serve_and_connect(world);
  if (!served.conn) throw std::runtime_error("not admitted");
  served.conn->close(0, "done");
  co_return served;
}

// The big file's size: 1 GiB, 32 MiB in the smoke run.
inline double big_file_bytes() { return quorvel::bench::smoke_or(64.0, 2.0) * (16 << 20); }

// big_file_bytes() that do not pack: 16 MiB of random bytes, again and
// again (further apart than a packer's window).
inline std::filesystem::path big_file(const std::filesystem::path& dir) {
  const auto path = dir / "big";
  std::vector<char> block(16 << 20);
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
    const auto v = random();
    std::memcpy(block.data() + i, &v, 8);
  }
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < big_file_bytes() / (16 << 20); ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  return path;
}

// A line of a process's status in KiB ("VmRSS", "RssAnon"), or of another
// file of its /proc folder in that form ("smaps_rollup": "Pss"); 0 when it
// cannot be read.
inline double status_kib(pid_t pid, const std::string& key, const std::string& file = "status") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::strtod(line.c_str() + key.size() + 1, nullptr);
  return 0;
}

}  // namespace quorvel::daemon::bench
