// Datagrams through the relay on loopback: a sender and a receiver device
// connected to one relay server, and the memory that 1,000 connected idle
// devices cost (relay and devices in this one process, so an upper bound
// for the relay alone).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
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

void BM_RelayForward(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Loop loop(4);
  auto server = loopback_server(loop);
  const auto relay = setting(*server);
  const auto ka = SecretKey::generate(), kb = SecretKey::generate();
  auto a = must(loop.wait(RelayClient::connect(loop.io.get_executor(), relay, ka)));
  auto b = must(loop.wait(RelayClient::connect(loop.io.get_executor(), relay, kb)));
  const std::vector<std::uint8_t> datagram(size, 0x5a);
  constexpr int batch = 20000;
  std::uint64_t received = 0, sent = 0;
  for (auto _ : state) {
    std::atomic<int> got{0};
    auto reader = asio::co_spawn(
        loop.io,
        [&]() -> Task<void> {
          while (got < batch) {
            auto ev = co_await b->receive();
            if (!ev) co_return;
            ++got;
          }
        },
        asio::use_future);
    // Datagrams are unreliable through the relay too; the sender keeps the
    // queue from overflowing the way a congestion controller would.
    for (int i = 0; i < batch;) {
      if (a->send(b->id(), datagram)) {
        ++i;
        ++sent;
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
    reader.wait_for(std::chrono::seconds(30));
    received += static_cast<std::uint64_t>(got.load());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(received));
  state.SetBytesProcessed(static_cast<std::int64_t>(received * size));
  state.counters["dropped_at_relay"] = static_cast<double>(server->stats().datagrams_dropped);
  a->close();
  b->close();
  loop.wait(server->stop());
}
BENCHMARK(BM_RelayForward)->Arg(1200)->Arg(16384)->Unit(benchmark::kMillisecond)->UseRealTime();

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
