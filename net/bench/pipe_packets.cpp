// Packets through quorvel-net's pipe against a plain veth pair, in one run.
//
//   pipe: a UDP socket in a namespace sends to a private address; the route
//         takes the packet into the tunnel, `quorvel-net run` hands it to its
//         caller over the pipe, the caller sends it straight back (addresses and
//         ports swapped, so no checksum changes), and the helper writes it to
//         the tunnel, where the kernel delivers it to the socket.
//   veth: the same socket sends to an echo thread in a second namespace behind
//         a veth pair, which sends each datagram back.
//
// Both keep a window of datagrams in flight and count what comes back; the
// counters are datagrams and bytes a second each way, and pipe over veth.
// Needs root.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "base/tests/temp_dir.hpp"
#include "control/cli/tests/program.hpp"
#include "ip/net_pipe_client.hpp"
#include "p2p/tests/netns.hpp"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;
constexpr int packets_per_round = 20000;
constexpr int window = 128;

void enter(const p2p::testing::Netns& ns) {
  const int fd = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
  ::close(fd);
}

int udp_socket(const char* bind_to, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, bind_to, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  timeval t{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  int buffer = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  return fd;
}

struct Round {
  double seconds = 0;
  int back = 0;
};

// Sends packets_per_round datagrams to `to` with at most `window` in
// flight; a datagram that does not come back within 200 ms counts as lost.
Round send_window(int fd, const char* to, std::uint16_t port, std::size_t payload) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, to, &a.sin_addr);
  std::vector<char> out(payload, 'q'), in(payload + 64);
  int sent = 0, back = 0, lost = 0;
  const auto start = Clock::now();
  while (back + lost < packets_per_round) {
    while (sent < packets_per_round && sent - back - lost < window) {
      if (::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) break;
      ++sent;
    }
    if (::recv(fd, in.data(), in.size(), 0) > 0) {
      ++back;
    } else {
      lost = sent - back;
    }
  }
  return {std::chrono::duration<double>(Clock::now() - start).count(), back};
}

// One round from a socket of `ns`, made on first use and kept in `fd`.
Round round_from(const p2p::testing::Netns& ns, int& fd, const char* from, const char* to, std::uint16_t port,
                 std::size_t payload) {
  Round r;
  std::thread t([&] {
    enter(ns);
    if (fd < 0) fd = udp_socket(from, 0);
    r = send_window(fd, to, port, payload);
  });
  t.join();
  return r;
}

// The veth pair with its echo thread.
struct Veth {
  p2p::testing::Netns a{"bench-a"}, b{"bench-b"};
  std::atomic<bool> stop{false};
  std::thread echo;
  int fd = -1;
  Veth() {
    p2p::testing::link(a, "va", "10.88.0.1/24", b, "vb", "10.88.0.2/24");
    echo = std::thread([this] {
      enter(b);
      const int s = udp_socket("10.88.0.2", 9000);
      std::vector<char> buf(65536);
      while (!stop) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(s, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) ::sendto(s, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
      ::close(s);
    });
  }
  ~Veth() {
    stop = true;
    echo.join();
  }
  Round round(std::size_t payload) { return round_from(a, fd, "10.88.0.1", "10.88.0.2", 9000, payload); }
};

// quorvel-net in a namespace, and a caller that sends every packet back.
struct Pipe {
  p2p::testing::Netns ns{"bench-p"};
  quorvel::testing::TempDir dir;
  std::unique_ptr<quorvel::testing::Program> helper;
  boost::asio::io_context io;
  std::thread caller;
  int fd = -1;

  Pipe() {
    const auto pipe = dir / "pipe";
    helper = std::make_unique<quorvel::testing::Program>(
        dir.path(),
        std::vector<std::string>{"netns", "exec", ns.name(), quorvel::testing::program_path("quorvel-net").string(),
                                 "run", "--pipe", pipe.string(), "--state-dir", (dir / "state").string()},
        std::map<std::string, std::string>{}, "/usr/sbin/ip");
    for (int i = 0; i < 1200 && !std::filesystem::is_socket(pipe); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::atomic<bool> ready{false};
    boost::asio::co_spawn(io, echo(pipe.string(), ready), boost::asio::detached);
    caller = std::thread([this] { io.run(); });
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Pipe() {
    helper->signal(SIGTERM);
    helper->wait();
    io.stop();
    caller.join();
  }

  static Task<void> echo(std::string pipe, std::atomic<bool>& ready) {
    namespace cm = ip::caller_message;
    auto connection = co_await ip::connect_net_pipe(pipe, ip::CallerRole::Machine);
    if (!connection) std::abort();
    ip::AdapterSettings s;
    s.range_v4.octets = {198, 18, 16, 0};
    s.range_v6.octets = {0xfd, 1, 2, 3, 4, 5};
    s.ipv4 = proto::Ipv4Addr{{198, 18, 16, 9}};
    s.ipv6.octets = {0xfd, 1, 2, 3, 4, 5, 9, 9, 9, 9};
    const ip::CallerMessage addresses = cm::UseAddresses{s};
    if (auto sent = co_await connection->sender->send(addresses); !sent) std::abort();
    for (;;) {
      auto item = co_await connection->receiver->next();
      if (!item) co_return;
      if (item->as_message()) {
        if (std::holds_alternative<ip::net_message::AdapterState>(*item->as_message())) ready = true;
        continue;
      }
      auto packet = *item->as_raw();
      if (packet.size() >= 28 && packet[0] == 0x45) {
        std::swap_ranges(packet.begin() + 12, packet.begin() + 16, packet.begin() + 16);
        std::swap_ranges(packet.begin() + 20, packet.begin() + 22, packet.begin() + 22);
        (void)connection->sender->add_packet(packet);
      }
      // Everything that came in one read goes back in one write.
      if (!connection->receiver->buffered()) {
        if (auto flushed = co_await connection->sender->flush(); !flushed) co_return;
      }
    }
  }

  Round round(std::size_t payload) { return round_from(ns, fd, "198.18.16.9", "198.18.16.77", 9, payload); }
};

void BM_PipeAgainstVeth(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  const auto payload = static_cast<std::size_t>(state.range(0));
  Veth veth;
  Pipe pipe;
  double pipe_seconds = 0, veth_seconds = 0;
  double pipe_back = 0, veth_back = 0;
  for (auto _ : state) {
    auto v = veth.round(payload);
    auto p = pipe.round(payload);
    veth_seconds += v.seconds;
    veth_back += v.back;
    pipe_seconds += p.seconds;
    pipe_back += p.back;
    state.SetIterationTime(p.seconds);
  }
  const double ip_bytes = static_cast<double>(payload + 28);
  const double pipe_pps = pipe_back / pipe_seconds, veth_pps = veth_back / veth_seconds;
  state.counters["pipe_pps"] = pipe_pps;
  state.counters["veth_pps"] = veth_pps;
  state.counters["pps_ratio"] = pipe_pps / veth_pps;
  state.counters["pipe_MBps"] = pipe_pps * ip_bytes / 1e6;
  state.counters["veth_MBps"] = veth_pps * ip_bytes / 1e6;
  state.counters["lost"] = (state.iterations() * packets_per_round) - pipe_back;
}

BENCHMARK(BM_PipeAgainstVeth)->Arg(64)->Arg(1200)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
