// Datagrams through the relay on loopback, against the same datagrams sent
// directly over UDP on loopback in the same run: a sender and a receiver
// device connected to one relay server, and the memory that 1,000 connected
// idle devices cost (relay and devices in this one process, so an upper
// bound for the relay alone).
//
// Datagrams are unreliable on both ways, so the figures count what arrived:
// an iteration sends a batch, and its time runs from the first send to the
// last arrival. A batch of which some datagrams were lost ends once nothing
// has arrived for a while; that wait is not measured. What was lost is
// reported beside the rates.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "p2p/relay/client.hpp"
#include "p2p/relay/server.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::p2p::relay;
namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

constexpr int batch = 20000;
// A batch whose arrivals stop for this long has lost the rest.
constexpr auto quiet = std::chrono::milliseconds(200);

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

// What the receiving side saw: how many arrived, and when the last did.
struct Arrivals {
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::int64_t> last_ns{0};
  void note() {
    last_ns.store(Steady::now().time_since_epoch().count(), std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_release);
  }
};

// Until `want` more than `base` arrived, or nothing arrived for `quiet`.
void await_batch(const Arrivals& arrivals, std::uint64_t base, std::uint64_t want) {
  std::uint64_t seen = arrivals.count.load(std::memory_order_acquire);
  auto moved = Steady::now();
  while (seen - base < want && Steady::now() - moved < quiet) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    const std::uint64_t now = arrivals.count.load(std::memory_order_acquire);
    if (now != seen) {
      seen = now;
      moved = Steady::now();
    }
  }
}

// One measured batch: `send` is called until it has taken `batch` datagrams.
template <class Send>
void run_batches(benchmark::State& state, std::size_t size, const Arrivals& arrivals, Send send) {
  std::uint64_t received = 0, sent = 0;
  for (auto _ : state) {
    const std::uint64_t base = arrivals.count.load(std::memory_order_acquire);
    const auto start = Steady::now();
    for (int i = 0; i < batch;) {
      if (send()) {
        ++i;
        ++sent;
      } else {
        // A full queue: the sender backs off as a congestion controller would.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
    await_batch(arrivals, base, batch);
    const std::uint64_t got = arrivals.count.load(std::memory_order_acquire) - base;
    received += got;
    const auto last = Steady::time_point(Steady::duration(arrivals.last_ns.load(std::memory_order_relaxed)));
    const auto measured = got == 0 ? Steady::now() - start : last - start;
    state.SetIterationTime(std::chrono::duration<double>(measured).count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(received));
  state.SetBytesProcessed(static_cast<std::int64_t>(received * size));
  state.counters["lost"] = static_cast<double>(sent - received);
}

void BM_RelayForward(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Loop loop(4);
  auto server = loopback_server(loop);
  const auto relay = setting(*server);
  const auto ka = SecretKey::generate(), kb = SecretKey::generate();
  auto a = must(loop.wait(RelayClient::connect(loop.io.get_executor(), relay, ka)));
  auto b = must(loop.wait(RelayClient::connect(loop.io.get_executor(), relay, kb)));
  const std::vector<std::uint8_t> datagram(size, 0x5a);
  Arrivals arrivals;
  auto reader = asio::co_spawn(
      loop.io,
      [&]() -> Task<void> {
        for (;;) {
          auto ev = co_await b->receive();
          if (!ev) co_return;
          arrivals.note();
        }
      },
      asio::use_future);
  run_batches(state, size, arrivals, [&] { return a->send(b->id(), datagram); });
  state.counters["dropped_at_relay"] = static_cast<double>(server->stats().datagrams_dropped);
  a->close();
  b->close();
  reader.wait();
  loop.wait(server->stop());
}
BENCHMARK(BM_RelayForward)->Arg(1200)->Arg(16384)->Unit(benchmark::kMillisecond)->UseManualTime();

// The peer: the same datagrams from one UDP socket to another on loopback.
void BM_DirectUdp(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int rx = ::socket(AF_INET, SOCK_DGRAM, 0), tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const int buffer = 4 << 20;
  ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  if (::bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(tx, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("no UDP sockets on loopback");
    return;
  }
  timeval tick{0, 50'000};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  Arrivals arrivals;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(65536);
    while (!done) {
      if (::recv(rx, buf.data(), buf.size(), 0) > 0) arrivals.note();
    }
  });
  const std::vector<std::uint8_t> datagram(size, 0x5a);
  run_batches(state, size, arrivals,
              [&] { return ::send(tx, datagram.data(), datagram.size(), MSG_DONTWAIT) == static_cast<ssize_t>(size); });
  done = true;
  reader.join();
  ::close(rx);
  ::close(tx);
}
BENCHMARK(BM_DirectUdp)->Arg(1200)->Arg(16384)->Unit(benchmark::kMillisecond)->UseManualTime();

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
