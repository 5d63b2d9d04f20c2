// Datagrams through the relay on loopback, beside the same datagrams over a
// plain loopback UDP socket: a sender and a receiver device connected to one
// relay server, and the memory that 1,000 connected idle
// devices cost (relay and devices in this one process, so an upper bound
// for the relay alone).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "p2p/relay/client.hpp"
#include "p2p/relay/server.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::p2p::relay;
namespace asio = boost::asio;

struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  explicit Loop(int n) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Loop() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <class T>
  T wait(Task<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }
};

template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

RelaySetting setting(const RelayServer& s) {
  auto r = must(parse_relay_address("http://127.0.0.1:" + std::to_string(s.http_addr().port()) + "/"));
  return r;
}

std::shared_ptr<RelayServer> loopback_server(Loop& loop) {
  RelayServerConfig c;
  c.http_bind = p2p::SocketAddr::loopback_v4(0);
  c.limits.device_bytes_per_sec = 0;  // measure the relay, not its pacing
  c.limits.max_pending = 4096;
  return must(RelayServer::start(loop.io.get_executor(), c));
}

// What one receiver has taken, and when the last of it arrived.
struct Arrivals {
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::int64_t> last_ns{0};
  void note() {
    last_ns.store(std::chrono::steady_clock::now().time_since_epoch().count());
    count.fetch_add(1);
  }
};

// Waits until `want` datagrams arrived after `from`, or until nothing has
// arrived for `quiet`: a datagram that was dropped is simply not counted.
void wait_arrivals(const Arrivals& arrived, std::uint64_t from, std::uint64_t want, std::chrono::milliseconds quiet) {
  std::uint64_t seen = arrived.count.load();
  auto progress = std::chrono::steady_clock::now();
  while (seen - from < want) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::uint64_t now_seen = arrived.count.load();
    if (now_seen != seen) {
      seen = now_seen;
      progress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - progress > quiet) {
      return;
    }
  }
}

constexpr int batch = 20000;
constexpr auto drain_quiet = std::chrono::milliseconds(200);

// The rounds of one benchmark: `batch` datagrams of `size` bytes each
// through `send_one` (false: the sender's queue is full, so it waits a
// little, the way a congestion controller would). A round's time runs from
// its first send to its last arrival; only what arrived counts, and what was
// lost is shown beside it.
void timed_rounds(benchmark::State& state, std::size_t size, const Arrivals& arrived,
                  const std::function<bool()>& send_one) {
  std::uint64_t received = 0, sent = 0;
  for (auto _ : state) {
    const std::uint64_t before = arrived.count.load();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < batch;) {
      if (send_one()) {
        ++i;
        ++sent;
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
    wait_arrivals(arrived, before, batch, drain_quiet);
    const std::uint64_t got = arrived.count.load() - before;
    received += got;
    auto end = std::chrono::steady_clock::now();
    if (got) end = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(arrived.last_ns.load()));
    state.SetIterationTime(std::max(1e-9, std::chrono::duration<double>(end - start).count()));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(received));
  state.SetBytesProcessed(static_cast<std::int64_t>(received * size));
  state.counters["lost"] = static_cast<double>(sent - received);
}

// Datagrams of one size from one device to another through the relay.
void BM_RelayForward(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Loop loop(4);
  auto server = loopback_server(loop);
  const auto relay = setting(*server);
  const auto ka = SecretKey::generate(), kb = SecretKey::generate();
  auto a = must(loop.wait(RelayClient::connect(loop.io.get_executor(), relay, ka)));
  auto b = must(loop.wait(RelayClient::connect(loop.io.get_executor(), relay, kb)));
  const std::vector<std::uint8_t> datagram(size, 0x5a);
  Arrivals arrived;
  auto reader = asio::co_spawn(
      loop.io,
      [&]() -> Task<void> {
        for (;;) {
          auto ev = co_await b->receive();
          if (!ev) co_return;
          arrived.note();
        }
      },
      asio::use_future);
  timed_rounds(state, size, arrived, [&] { return a->send(b->id(), datagram); });
  state.counters["dropped_at_relay"] = static_cast<double>(server->stats().datagrams_dropped);
  a->close();
  b->close();
  reader.wait_for(std::chrono::seconds(5));
  loop.wait(server->stop());
}
BENCHMARK(BM_RelayForward)->Arg(1200)->Arg(16384)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// The peer: the same datagrams straight from one UDP socket to another on
// loopback, timed the same way, so that the relay's figures read as a ratio.
void BM_LoopbackUdp(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // As roomy a queue as the relay's clients get; what does not fit is lost
  // and not counted, as through the relay.
  const int buffer = 16 << 20;
  if (::setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
    ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(tx, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("no loopback UDP socket");
    return;
  }
  Arrivals arrived;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(65536);
    timeval tv{0, 100000};
    ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!stop.load()) {
      if (::recv(rx, buf.data(), buf.size(), 0) > 0) arrived.note();
    }
  });
  const std::vector<std::uint8_t> datagram(size, 0x5a);
  timed_rounds(state, size, arrived, [&] {
    return ::send(tx, datagram.data(), datagram.size(), MSG_DONTWAIT) == static_cast<ssize_t>(size);
  });
  stop = true;
  reader.join();
  ::close(rx);
  ::close(tx);
}
BENCHMARK(BM_LoopbackUdp)->Arg(1200)->Arg(16384)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0, pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return static_cast<double>(pages_resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_IdleDevices(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  rlimit lim;
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  for (auto _ : state) {
    Loop loop(4);
    auto server = loopback_server(loop);
    const auto relay = setting(*server);
    const double before = rss_mib();
    std::vector<std::shared_ptr<RelayClient>> clients;
    for (int i = 0; i < devices; ++i) {
      const auto key = SecretKey::generate();
      auto c = loop.wait(RelayClient::connect(loop.io.get_executor(), relay, key));
      if (!c) {
        state.SkipWithError(c.error().text().c_str());
        break;
      }
      clients.push_back(std::move(*c));
    }
    const double after = rss_mib();
    state.counters["devices"] = static_cast<double>(server->stats().devices);
    state.counters["MiB"] = after - before;
    state.counters["KiB_per_device"] = (after - before) * 1024.0 / devices;
    for (auto& c : clients) c->close();
    loop.wait(server->stop());
  }
}
BENCHMARK(BM_IdleDevices)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
