// Loopback measurements of the control server: how many devices join per
// second, and how long a change of the network takes to reach every one of
// N watching devices (QV_FANOUT_N, default 1000; the state each gets is a
// machine's short view, so the cost measured is the rebuild and the
// delivery, not the size of the message).
//
// The server runs on its own io_context with two threads; the devices on
// another with two threads, as separate programs would.

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "base/notifier.hpp"
#include "control/server/control_server.hpp"
#include "control/store/devices.hpp"
#include "control/store/join_keys.hpp"
#include "control/store/networks.hpp"
#include "mesh/control/sign_in_client.hpp"
#include "p2p/router.hpp"
#include "proto/control_stream.hpp"
#include "proto/frame.hpp"

namespace quorvel::server {
namespace {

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

p2p::EndpointOptions loopback() {
  p2p::EndpointOptions o;
  o.bind = p2p::SocketAddr::loopback_v4(0);
  // Watches are quiet between changes; the devices keep them open.
  o.connection.keep_alive = std::chrono::seconds(5);
  return o;
}

template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}
template <class T>
T must(store::StoreResult<T> r) {
  if (!r) throw std::runtime_error(r.error().display());
  return std::move(*r);
}

struct Server {
  Server() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    server = std::make_unique<ControlServer>(must(open_control_server(dir / "control.db")));
    endpoint = must(p2p::Endpoint::bind(loop.io.get_executor(), crypto::SecretKey::generate(),
                                        {std::string(control_protocol)}, loopback()));
    server->inner().endpoint.set(endpoint);
    router = std::make_unique<p2p::Router>(loop.io.get_executor(), endpoint);
    router->add(std::string(control_protocol), std::make_shared<ControlServer>(*server));
    router->start();
    auto locked = server->lock_store();
    network = must(store::store_create_network(locked, "bench", store::InitialPolicy::AllowAll, std::nullopt,
                                               server->now_ms()));
  }
  ~Server() {
    auto down = router->shutdown(std::chrono::milliseconds(200));
    (void)loop.block(std::move(down));
    router.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  proto::JoinTicket ticket(std::string key) const {
    proto::JoinTicket t;
    t.control = endpoint->id();
    t.control_addrs.direct = {endpoint->local_addr().text()};
    t.key = std::move(key);
    return t;
  }
  std::string reusable_key() {
    auto locked = server->lock_store();
    store::JoinKeySpec spec;
    spec.kind = proto::DeviceKind::Agent;
    spec.reusable = true;
    return must(store::store_create_join_key(locked, network, spec, store::KeyMaker{}, server->now_ms())).key;
  }

  Loop loop;
  std::filesystem::path dir;
  std::unique_ptr<ControlServer> server;
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::unique_ptr<p2p::Router> router;
  std::string network;
};

Task<bool> join_one(std::shared_ptr<p2p::Endpoint> device, proto::JoinTicket ticket, std::string host) {
  proto::DeviceInfo info{host, "linux", "x86_64", "bench"};
  auto joined = co_await mesh::ticket_join(real_clock(), *device, ticket, info);
  co_return joined.has_value();
}

// Joins of 50 new devices at once, each with its own endpoint: a batch stays
// below the budget one address has for connections of strangers.
void BM_Joins(benchmark::State& state) {
  constexpr int batch = 50;
  Loop devices;
  std::int64_t joined = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Server s;
    const auto ticket = s.ticket(s.reusable_key());
    std::vector<std::shared_ptr<p2p::Endpoint>> endpoints;
    for (int i = 0; i < batch; ++i) {
      endpoints.push_back(must(p2p::Endpoint::bind(devices.io.get_executor(), crypto::SecretKey::generate(), {},
                                                   loopback())));
    }
    state.ResumeTiming();
    std::vector<std::future<bool>> all;
    for (int i = 0; i < batch; ++i) {
      all.push_back(boost::asio::co_spawn(devices.io, join_one(endpoints[i], ticket, "d" + std::to_string(i)),
                                          boost::asio::use_future));
    }
    for (auto& f : all) joined += f.get() ? 1 : 0;
    state.PauseTiming();
    for (auto& e : endpoints) devices.block(e->close());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(joined);
  state.counters["joins_per_second"] = benchmark::Counter(static_cast<double>(joined), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Joins)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Counts the watchers whose newest state shows the marked device.
struct Tally {
  std::atomic<std::size_t> seen{0};
  std::atomic<std::uint64_t> round{0};
  Notifier changed;
};

Task<void> watch_one(std::shared_ptr<p2p::Endpoint> device, proto::JoinTicket ticket, std::shared_ptr<Tally> tally,
                     std::shared_ptr<std::atomic<std::size_t>> ready) {
  auto conn = co_await mesh::connect_control(real_clock(), *device, ticket);
  if (!conn) co_return;
  auto stream = co_await (*conn)->open_bi_stream();
  if (!stream) co_return;
  proto::ControlRequest request{proto::control_protocol_version,
                                proto::control_request::Watch{{"m", "linux", "x86_64", "bench"}}};
  const auto body = proto::encode_control_request(request);
  if (!co_await proto::write_frame(*stream->send, body)) co_return;
  bool first = true;
  std::uint64_t counted = 0;
  for (;;) {
    auto frame = co_await proto::read_frame(*stream->recv, proto::MAX_FRAME_LEN);
    if (!frame) co_return;
    auto event = proto::decode_control_stream_message(*frame);
    if (!event) continue;
    auto* snapshot = std::get_if<proto::watch_event::Snapshot>(&*event);
    if (!snapshot) continue;
    if (first) {
      first = false;
      ++*ready;
      tally->changed.notify_all();
      continue;
    }
    // Each round adds one client; a state that shows this round's count of
    // clients counts once.
    const auto round = tally->round.load();
    if (round != counted && snapshot->devices.size() >= round) {
      counted = round;
      ++tally->seen;
      tally->changed.notify_all();
    }
  }
}

void BM_WatchFanout(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  Server s;
  Loop devices;
  const auto ticket = s.ticket("");
  auto tally = std::make_shared<Tally>();
  auto ready = std::make_shared<std::atomic<std::size_t>>(0);
  std::vector<std::shared_ptr<p2p::Endpoint>> endpoints;
  for (std::size_t i = 0; i < n; ++i) {
    auto e = must(p2p::Endpoint::bind(devices.io.get_executor(), crypto::SecretKey::generate(), {}, loopback()));
    {
      auto locked = s.server->lock_store();
      proto::DeviceInfo info{"m" + std::to_string(i), "linux", "x86_64", "bench"};
      must(store::store_enrol_device(locked, s.network, e->id(), info, proto::DeviceKind::Agent, proto::Role::Member,
                                     std::nullopt, store::EnrolOptions{true, ""}, s.server->now_ms()));
    }
    endpoints.push_back(e);
    boost::asio::co_spawn(devices.io, watch_one(e, ticket, tally, ready), boost::asio::detached);
  }
  while (ready->load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::uint64_t round = 0;
  for (auto _ : state) {
    ++round;
    tally->seen = 0;
    tally->round = round;
    const auto start = std::chrono::steady_clock::now();
    {
      auto locked = s.server->lock_store();
      EndpointId id{};
      id[0] = static_cast<std::uint8_t>(round);
      id[1] = 0xC1;
      proto::DeviceInfo info{"c" + std::to_string(round), "linux", "x86_64", "bench"};
      must(store::store_enrol_device(locked, s.network, id, info, proto::DeviceKind::Client, proto::Role::Member,
                                     std::nullopt, store::EnrolOptions{true, ""}, s.server->now_ms()));
    }
    announce_change(*s.server, s.network);
    while (tally->seen.load() < n) std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["watchers"] = static_cast<double>(n);
  for (auto& e : endpoints) devices.block(e->close());
}

std::int64_t fanout_n() {
  if (const char* v = std::getenv("QV_FANOUT_N"); v && *v) return std::max(1L, std::strtol(v, nullptr, 10));
  return 1000;
}
BENCHMARK(BM_WatchFanout)->Arg(fanout_n())->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
}  // namespace quorvel::server
BENCHMARK_MAIN();
