// One stream's throughput over the endpoint on loopback, side by side in one
// run with OpenSSH moving the same bytes over the same loopback
// (`ssh ... 'cat > /dev/null'` fed from a pipe) and with TLS over TCP
// (openssl s_client into s_server), and the connect times of the endpoint
// and OpenSSH. The program starts an sshd and an s_server of its own on free
// ports, with throw-away keys in temporary folders, as root or not; without
// them on the machine those rows are skipped. At the end it prints the
// ratios of the endpoint's figures to the others'. It measures only.
//
// For the endpoint the counters tell where each side's thread spent the
// transfer (busy, queued for a CPU, idle) and how many data packets went per
// acknowledgement. QV_SB, QV_SW and QV_CW (MiB) override the send buffer,
// the stream window and the connection window, to measure their effect.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "base/bench/smoke.hpp"
#include "base/tests/ports.hpp"
#include "p2p/core.hpp"
#include "p2p/endpoint.hpp"

extern char** environ;

namespace quorvel::p2p {
namespace {

const std::string bench_proto = "quorvel/bench/1";
constexpr std::size_t chunk_bytes = 1 << 20;

// A thread's time on the CPU and waiting for one, from the scheduler's
// books (nanoseconds); the rest of the wall time it was blocked.
struct ThreadTimes {
  double run = 0;
  double queued = 0;
};

ThreadTimes thread_times(pid_t tid) {
  ThreadTimes t;
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  in >> t.run >> t.queued;
  return t;
}

struct Loop {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::atomic<pid_t> tid{0};
  std::thread thread{[this] {
    tid = ::gettid();
    io.run();
  }};
  ~Loop() {
    work.reset();
    thread.join();
  }
  template <class T>
  T block(Task<T> task) {
    return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
  }
};

// Reads every stream to its end and answers a stream that starts with '?'.
Task<void> sink(std::shared_ptr<Endpoint> ep) {
  for (;;) {
    auto conn = co_await ep->accept();
    if (!conn) co_return;
    auto c = *conn;
    auto ex = co_await boost::asio::this_coro::executor;
    auto per_conn = [c]() -> Task<void> {
      for (;;) {
        auto s = co_await c->accept_bi_stream();
        if (!s) co_return;
        std::vector<std::uint8_t> buf(chunk_bytes);
        bool question = false;
        bool first = true;
        for (;;) {
          auto n = co_await s->recv->read_some(buf);
          if (!n || *n == 0) break;
          if (first) question = buf[0] == '?';
          first = false;
          if (question) break;
        }
        if (question) {
          std::uint8_t answer = '!';
          (void)co_await write_all(*s->send, std::span(&answer, 1));
        }
        (void)co_await s->send->finish();
        (void)co_await s->send->stopped();
      }
    };
    boost::asio::co_spawn(ex, std::move(per_conn), boost::asio::detached);
  }
}

// Server and client on io_contexts of their own, one thread each, as two
// programs would be.
struct Pair {
  Loop server_loop;
  Loop client_loop;
  std::shared_ptr<Endpoint> server;
  std::shared_ptr<Endpoint> client;
  Pair() {
    EndpointOptions opts;
    opts.bind = SocketAddr::loopback_v4(0);
    if (getenv("QV_SB")) opts.send_buffer_bytes = std::stoul(getenv("QV_SB")) << 20;
    if (getenv("QV_SW")) opts.stream_window_bytes = std::stoul(getenv("QV_SW")) << 20;
    if (getenv("QV_CW")) opts.connection_window_bytes = std::stoul(getenv("QV_CW")) << 20;
    server = Endpoint::bind(server_loop.io.get_executor(), SecretKey::generate(), {bench_proto}, opts).value();
    client = Endpoint::bind(client_loop.io.get_executor(), SecretKey::generate(), {}, opts).value();
    client->add_addresses(server->id(), {server->local_addr()});
    boost::asio::co_spawn(server_loop.io, sink(server), boost::asio::detached);
  }
  ~Pair() {
    client_loop.block(client->close());
    server_loop.block(server->close());
  }
};

Task<bool> send_bytes(std::shared_ptr<Connection> conn, std::size_t total) {
  auto s = co_await conn->open_bi_stream();
  if (!s) co_return false;
  std::vector<std::uint8_t> chunk(chunk_bytes, 0x5a);
  std::size_t sent = 0;
  while (sent < total) {
    auto w = co_await s->send->write_some(std::span(chunk).first(std::min(chunk.size(), total - sent)));
    if (!w) co_return false;
    sent += *w;
  }
  if (auto finished = co_await s->send->finish(); !finished) co_return false;
  auto done = co_await s->send->stopped();
  co_return done.has_value();
}

Task<bool> connect_and_ask(std::shared_ptr<Endpoint> client, EndpointId id) {
  auto conn = co_await client->connect(id, bench_proto);
  if (!conn) co_return false;
  auto s = co_await (*conn)->open_bi_stream();
  if (!s) co_return false;
  std::uint8_t q = '?';
  if (auto sent = co_await write_all(*s->send, std::span(&q, 1)); !sent) co_return false;
  std::uint8_t a = 0;
  auto r = co_await read_exact(*s->recv, std::span(&a, 1));
  (*conn)->close(0, "done");
  co_return r && a == '!';
}

// --- OpenSSH ---

// Starts `argv`; with `stdin_fd` >= 0 that is its standard input. Its
// output goes to /dev/null unless `keep_stderr`.
pid_t spawn(const std::vector<std::string>& argv, int stdin_fd = -1, bool keep_stderr = false) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (!keep_stderr) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Sshd {
 public:
  static Sshd& get() {
    static Sshd sshd;
    return sshd;
  }
  bool up() const { return pid_ > 0; }
  const std::string& why_not() const { return why_not_; }

  // ssh to the sshd running `command`.
  std::vector<std::string> ssh(const std::string& command) const {
    return {"/usr/bin/ssh", "-F", "/dev/null", "-p", std::to_string(port_), "-i", (dir_ / "client_key").string(),
            "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "LogLevel=ERROR", "-T", "127.0.0.1", command};
  }

  ~Sshd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait_for(pid_);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

 private:
  Sshd() {
    if (!std::filesystem::exists("/usr/sbin/sshd") || !std::filesystem::exists("/usr/bin/ssh")) {
      why_not_ = "no sshd or ssh on this machine";
      return;
    }
    char tmpl[] = "/tmp/qv-bench-sshd-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      why_not_ = "no temporary folder";
      return;
    }
    dir_ = tmpl;
    for (const char* key : {"host_key", "client_key"}) {
      auto keygen = spawn({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / key).string()});
      if (keygen < 0 || wait_for(keygen) != 0) {
        why_not_ = "ssh-keygen failed";
        return;
      }
    }
    std::filesystem::copy_file(dir_ / "client_key.pub", dir_ / "authorized_keys");
    // sshd as root wants its privilege separation folder.
    if (::geteuid() == 0) {
      std::error_code ec;
      std::filesystem::create_directories("/run/sshd", ec);
    }
    port_ = quorvel::testing::unused_tcp_port();
    {
      std::ofstream config(dir_ / "sshd_config");
      config << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << (dir_ / "host_key").string()
             << "\nAuthorizedKeysFile " << (dir_ / "authorized_keys").string()
             << "\nPidFile " << (dir_ / "sshd.pid").string()
             << "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                "PermitRootLogin prohibit-password\nPrintMotd no\nAcceptEnv none\n";
    }
    pid_ = spawn({"/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").string()});
    if (pid_ < 0) {
      why_not_ = "sshd did not start";
      return;
    }
    for (int i = 0; i < 500 && !quorvel::testing::tcp_port_accepts(port_); ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        why_not_ = "sshd ended at start";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto probe = spawn(ssh("true"));
    if (probe < 0 || wait_for(probe) != 0) {
      why_not_ = "ssh to the benchmark's sshd failed";
      ::kill(pid_, SIGTERM);
      wait_for(pid_);
      pid_ = -1;
    }
  }

  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string why_not_;
};

// An openssl s_server on a free port with a throw-away certificate, writing
// what it receives to /dev/null.
class TlsServer {
 public:
  static TlsServer& get() {
    static TlsServer server;
    return server;
  }
  bool up() const { return pid_ > 0; }
  std::vector<std::string> client() const {
    return {"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port_), "-quiet",
            "-no_ign_eof"};
  }
  ~TlsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait_for(pid_);
    }
    if (input_ >= 0) ::close(input_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

 private:
  TlsServer() {
    char tmpl[] = "/tmp/qv-bench-tls-XXXXXX";
    if (!std::filesystem::exists("/usr/bin/openssl") || ::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    const auto key = (dir_ / "key.pem").string();
    const auto cert = (dir_ / "cert.pem").string();
    auto req = spawn({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                      "-nodes", "-subj", "/CN=bench", "-days", "1", "-keyout", key, "-out", cert});
    if (req < 0 || wait_for(req) != 0) return;
    port_ = quorvel::testing::unused_tcp_port();
    // Its input stays open: at the end of its input s_server ends the
    // connection.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    input_ = fds[1];
    pid_ = spawn({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert", cert,
                  "-key", key, "-quiet"},
                 fds[0]);
    ::close(fds[0]);
    for (int i = 0; pid_ > 0 && i < 500 && !quorvel::testing::tcp_port_accepts(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (pid_ > 0 && !quorvel::testing::tcp_port_accepts(port_)) {
      ::kill(pid_, SIGTERM);
      wait_for(pid_);
      pid_ = -1;
    }
  }
  std::filesystem::path dir_;
  int port_ = 0;
  int input_ = -1;
  pid_t pid_ = -1;
};

// Pipes `total` bytes into the program of `argv`. The time runs from its
// first read of its input (after its handshake and login) to its exit.
std::optional<double> piped_transfer(const std::vector<std::string>& argv, std::size_t total) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  auto pid = spawn(argv, fds[0]);
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    return std::nullopt;
  }
  std::vector<char> chunk(chunk_bytes, 0x5a);
  std::size_t sent = 0;
  std::optional<std::chrono::steady_clock::time_point> start;
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  bool ok = true;
  while (sent < total && ok) {
    ssize_t n = ::write(fds[1], chunk.data(), std::min(chunk.size(), total - sent));
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN) {
      ok = false;
      break;
    }
    pollfd p{fds[1], POLLOUT, 0};
    ::poll(&p, 1, -1);
    if (p.revents & (POLLERR | POLLHUP)) ok = false;
    // The pipe was full; the program has started to read it.
    if (!start) start = std::chrono::steady_clock::now();
  }
  ::close(fds[1]);
  int rc = wait_for(pid);
  auto end = std::chrono::steady_clock::now();
  if (!ok || rc != 0 || !start) return std::nullopt;
  return std::chrono::duration<double>(end - *start).count();
}

// --- the benchmarks ---

void BM_EndpointStream(benchmark::State& state) {
  Pair pair;
  auto connect = pair.client->connect(pair.server->id(), bench_proto);
  auto conn = pair.client_loop.block(std::move(connect)).value();
  const std::size_t total = std::size_t(state.range(0)) << 20;
  const auto sender_before = thread_times(pair.client_loop.tid);
  const auto receiver_before = thread_times(pair.server_loop.tid);
  const auto wall_before = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!pair.client_loop.block(send_bytes(conn, total))) state.SkipWithError("transfer failed");
  }
  const double wall = double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now() - wall_before)
                                 .count());
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(total));
  // Where each side's thread spent the transfer: on the CPU (busy), ready
  // but waiting for one (queued: a loaded machine), or blocked on nothing to
  // do (idle: a stall).
  auto shares = [&](const char* side, ThreadTimes before, ThreadTimes after) {
    const double busy = (after.run - before.run) / wall;
    const double queued = (after.queued - before.queued) / wall;
    state.counters[std::string(side) + "_busy"] = busy;
    state.counters[std::string(side) + "_queued"] = queued;
    state.counters[std::string(side) + "_idle"] = std::max(0.0, 1 - busy - queued);
  };
  shares("snd", sender_before, thread_times(pair.client_loop.tid));
  shares("rcv", receiver_before, thread_times(pair.server_loop.tid));
  auto st = conn->stats();
  state.counters["rtt_us"] = double(st.rtt.count());
  state.counters["cwnd"] = double(st.cwnd);
  // Data packets per packet back (nearly all of those are acknowledgements).
  state.counters["pkts_per_ack"] = double(st.packets_sent) / double(std::max<std::uint64_t>(1, st.packets_received));
}

void BM_OpenSshStream(benchmark::State& state) {
  if (!Sshd::get().up()) {
    state.SkipWithError(Sshd::get().why_not().c_str());
    return;
  }
  const std::size_t total = std::size_t(state.range(0)) << 20;
  for (auto _ : state) {
    auto seconds = piped_transfer(Sshd::get().ssh("cat > /dev/null"), total);
    if (!seconds) {
      state.SkipWithError("ssh transfer failed");
      break;
    }
    state.SetIterationTime(*seconds);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(total));
}

// TLS over TCP: openssl s_client into s_server.
void BM_TlsTcpStream(benchmark::State& state) {
  if (!TlsServer::get().up()) {
    state.SkipWithError("no openssl s_server");
    return;
  }
  const std::size_t total = std::size_t(state.range(0)) << 20;
  for (auto _ : state) {
    auto seconds = piped_transfer(TlsServer::get().client(), total);
    if (!seconds) {
      state.SkipWithError("s_client transfer failed");
      break;
    }
    state.SetIterationTime(*seconds);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(total));
}

void BM_EndpointConnect(benchmark::State& state) {
  Pair pair;
  for (auto _ : state) {
    if (!pair.client_loop.block(connect_and_ask(pair.client, pair.server->id())))
      state.SkipWithError("connect failed");
  }
}

void BM_OpenSshConnect(benchmark::State& state) {
  if (!Sshd::get().up()) {
    state.SkipWithError(Sshd::get().why_not().c_str());
    return;
  }
  for (auto _ : state) {
    auto pid = spawn(Sshd::get().ssh("true"));
    if (pid < 0 || wait_for(pid) != 0) {
      state.SkipWithError("ssh true failed");
      break;
    }
  }
}

BENCHMARK(BM_EndpointStream)->Arg(quorvel::bench::smoke_or(256, 16))->Arg(quorvel::bench::smoke_or(1024, 32))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenSshStream)->Arg(quorvel::bench::smoke_or(256, 16))->Arg(quorvel::bench::smoke_or(1024, 32))->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_TlsTcpStream)->Arg(quorvel::bench::smoke_or(256, 16))->Arg(quorvel::bench::smoke_or(1024, 32))->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_EndpointConnect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenSshConnect)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints as usual, and remembers each run's figures for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      auto name = r.benchmark_name();
      auto bps = r.counters.find("bytes_per_second");
      figures_[name] = bps != r.counters.end() ? double(bps->second) : r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nEndpoint against OpenSSH and TLS over TCP on this loopback (above 1 the endpoint is faster):\n");
    for (std::string size : {"256", "1024"}) {
      ratio("throughput " + size + " MiB, OpenSSH", "BM_EndpointStream/" + size + "/real_time",
            "BM_OpenSshStream/" + size + "/manual_time", false);
      ratio("throughput " + size + " MiB, TLS/TCP", "BM_EndpointStream/" + size + "/real_time",
            "BM_TlsTcpStream/" + size + "/manual_time", false);
    }
    ratio("connect to first answer", "BM_EndpointConnect/real_time", "BM_OpenSshConnect/real_time", true);
  }

 private:
  void ratio(const std::string& what, const std::string& ours, const std::string& theirs, bool lower_is_better) {
    auto a = figures_.find(ours);
    auto b = figures_.find(theirs);
    if (a == figures_.end() || b == figures_.end() || a->second <= 0 || b->second <= 0) {
      std::printf("  %-34s not measured\n", what.c_str());
      return;
    }
    double r = lower_is_better ? b->second / a->second : a->second / b->second;
    std::printf("  %-34s %.2f\n", what.c_str(), r);
  }
  std::map<std::string, double> figures_;
};

}  // namespace
}  // namespace quorvel::p2p

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quorvel::p2p::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
