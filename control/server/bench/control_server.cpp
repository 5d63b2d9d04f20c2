// Loopback measurements of the control server at scale. The server runs in
// this process on a run time of its own (4 threads, or QV_SERVER_THREADS; 0
// is one per processor, as quorvel-control runs; and its blocking pool); the devices
// run in processes of their own (device_processes.hpp), a few thousand
// endpoints each, so that the figures are the server's.
//
//   BM_WatchFanout/N  N machines (QV_FANOUT_N, default 1000) hold watches.
//                     Each iteration enrols one client and announces it; the
//                     time runs until every watcher has a state that shows
//                     it. The state each gets is a machine's short view, so
//                     the cost is the rebuild and the delivery, not the size
//                     of the message. Afterwards, with the N still watching,
//                     200 new devices join at once.
//   BM_Joins          the same 200 joins against a server nobody watches;
//                     lock_wait_ms is how long the server's users of the
//                     store waited for its lock in one burst, summed.
//   BM_Churn          an hour of a network's comings and goings (a device a
//                     second; QV_CHURN_CYCLES of them, 3600 by default) run
//                     as fast as the server takes joins of new devices (9 a
//                     second), while 50 machines watch: in each cycle a new
//                     device joins with a reusable key, watches, reports its
//                     addresses, and an admin removes it, after it left
//                     (every other cycle) or while it still watches. The
//                     server's resident memory after the first tenth of the
//                     cycles (rss_start_mib, its caches and heaps warm) and
//                     after the last (rss_end_mib), and the growth between
//                     them for an hour's cycles (growth_mib_per_hour).
//
// Each join burst also reports the server's CPU time per join
// (cpu_ms_per_join), which other work on the machine sways far less than
// the rate, the page faults the server took per join (faults_per_join: its
// allocator growing its heaps, which no load sways), and the machine's load
// when it ended (load).
//
// 200 joins are what the budget of peers that are no devices yet allows at
// once; they come from four loopback addresses, 50 each, below the budget of
// one address.
//
// Counters of BM_WatchFanout: the server's resident memory with the N
// watching (rss_mib) and at most (peak_rss_mib), how long the N took to
// connect and get their first state (connect_s) and how many times each
// watch built its state meanwhile (connect_cycles_per_watch), joins a second with the N
// watching, and where the server's time went per round, summed over the
// watches (so more than the round's time when threads work side by side):
// building states (build_ms, reading the store included), comparing and
// encoding (encode_ms), handing frames to QUIC (send_ms), and waiting for
// the store's lock (lock_wait_ms, every user of the store).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/bench/smoke.hpp"
#include "base/runtime.hpp"
#include "base/semaphore.hpp"
#include "control/server/bench/device_processes.hpp"
#include "control/server/control_server.hpp"
#include "control/server/heap_settings.hpp"
#include "control/server/watch_costs.hpp"
#include "control/store/devices.hpp"
#include "control/store/join_keys.hpp"
#include "control/store/networks.hpp"
#include "crypto/encoding.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/control/sign_in_client.hpp"
#include "p2p/router.hpp"
#include "proto/control_stream.hpp"
#include "proto/frame.hpp"

namespace quorvel::server {
namespace {

int server_threads() {
  if (const char* v = std::getenv("QV_SERVER_THREADS"); v && *v) {
    const long n = std::strtol(v, nullptr, 10);
    return n > 0 ? static_cast<int>(n) : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }
  return 4;
}
constexpr int device_threads = 2;
constexpr std::size_t devices_per_process = 2500;
constexpr std::size_t connects_at_once = 64;
constexpr int join_burst = 200;
constexpr int joins_per_address = 50;
// Below the 10 joins a second that all peers that are no devices yet get.
constexpr auto churn_spacing = std::chrono::milliseconds(110);

struct Loop {
  explicit Loop(int n) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Loop() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <class T>
  T block(Task<T> task) {
    return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
  }
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
};

// The server's connections keep quorvel-control's settings (it sends no
// keep-alives); a device keeps its watch open as the programs' watches do.
// Only the handshakes may take longer, as thousands connect at once.
p2p::EndpointOptions loopback(p2p::SocketAddr bind = p2p::SocketAddr::loopback_v4(0)) {
  p2p::EndpointOptions o;
  o.bind = bind;
  o.connection.handshake_timeout = std::chrono::seconds(60);
  return o;
}
p2p::EndpointOptions device_options(p2p::SocketAddr bind = p2p::SocketAddr::loopback_v4(0)) {
  auto o = loopback(bind);
  o.connection.keep_alive = mesh::watch_keep_alive;
  return o;
}

template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().text());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}
template <class T>
T must(store::StoreResult<T> r) {
  if (!r) throw std::runtime_error(r.error().display());
  return std::move(*r);
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

proto::JoinTicket ticket_of(const std::string& id_hex, const std::string& addr, std::string key) {
  proto::JoinTicket t;
  must(crypto::from_hex_into(id_hex, t.control));
  t.control_addrs.direct = {addr};
  t.key = std::move(key);
  return t;
}

// ---- the device processes ----------------------------------------------------------

// What the watches of one device process have seen.
struct Tally {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t ready = 0;
  std::size_t failed = 0;
  std::uint64_t round = 0;
  std::size_t seen = 0;
};

Task<void> watch_one(std::shared_ptr<p2p::Endpoint> device, proto::JoinTicket ticket, std::shared_ptr<Tally> tally,
                     std::shared_ptr<Semaphore> connects) {
  auto fail_one = [&] {
    std::lock_guard lock(tally->mutex);
    ++tally->failed;
    tally->changed.notify_all();
  };
  auto permit = co_await connects->acquire();
  auto conn = co_await mesh::connect_control(real_clock(), *device, ticket, std::chrono::seconds(120));
  if (!conn) co_return fail_one();
  auto stream = co_await (*conn)->open_bi_stream();
  if (!stream) co_return fail_one();
  proto::ControlRequest request{proto::control_protocol_version,
                                proto::control_request::Watch{{"m", "linux", "x86_64", "bench"}}};
  const auto body = proto::encode_control_request(request);
  if (auto sent = co_await proto::write_frame(*stream->send, body); !sent) co_return fail_one();
  bool first = true;
  std::uint64_t counted = 0;
  for (;;) {
    auto frame = co_await proto::read_frame(*stream->recv, proto::MAX_FRAME_LEN);
    if (!frame) co_return fail_one();
    auto event = proto::decode_control_stream_message(*frame);
    if (!event) continue;
    auto* snapshot = std::get_if<proto::watch_event::Snapshot>(&*event);
    if (!snapshot) continue;
    std::lock_guard lock(tally->mutex);
    if (first) {
      first = false;
      permit->release();
      ++tally->ready;
      tally->changed.notify_all();
      continue;
    }
    // Each round adds one client; a state that shows this round's count of
    // clients counts once.
    if (tally->round != counted && snapshot->devices.size() >= tally->round) {
      counted = tally->round;
      ++tally->seen;
      tally->changed.notify_all();
    }
  }
}

// watch <control id> <address> <run> <first> <count>: reports "ready" once
// every watch has its first state; then for each "round r" it answers
// "armed r" and, when every watch has seen the round, "seen r".
int watch_devices(const std::vector<std::string>& args, bench::BenchmarkLink& link) {
  const auto ticket = ticket_of(args.at(0), args.at(1), "");
  const std::uint64_t run = std::stoull(args.at(2));
  const std::size_t first = std::stoull(args.at(3)), count = std::stoull(args.at(4));
  auto tally = std::make_shared<Tally>();
  std::vector<std::shared_ptr<p2p::Endpoint>> endpoints;
  {
    Loop loop(device_threads);
    auto connects = std::make_shared<Semaphore>(connects_at_once);
    for (std::size_t i = first; i < first + count; ++i) {
      auto e = must(p2p::Endpoint::bind(loop.io.get_executor(), bench::device_key(run, i), {}, device_options()));
      endpoints.push_back(e);
      boost::asio::co_spawn(loop.io, watch_one(e, ticket, tally, connects), boost::asio::detached);
    }
    {
      std::unique_lock lock(tally->mutex);
      tally->changed.wait(lock, [&] { return tally->ready + tally->failed >= count; });
      if (tally->failed > 0) {
        link.tell("error " + std::to_string(tally->failed) + " watches failed");
        return 1;
      }
    }
    link.tell("ready");
    for (std::string command; link.next(command);) {
      const auto w = words(command);
      if (w.size() != 2 || w[0] != "round") continue;
      const std::uint64_t round = std::stoull(w[1]);
      {
        std::lock_guard lock(tally->mutex);
        tally->round = round;
        tally->seen = 0;
      }
      link.tell("armed " + w[1]);
      std::unique_lock lock(tally->mutex);
      tally->changed.wait(lock, [&] { return tally->seen >= count || tally->failed > 0; });
      if (tally->failed > 0) {
        link.tell("error a watch ended");
        return 1;
      }
      link.tell("seen " + w[1]);
    }
    for (auto& e : endpoints) loop.block(e->close());
  }
  return 0;
}

Task<bool> join_one(std::shared_ptr<p2p::Endpoint> device, proto::JoinTicket ticket, std::string host) {
  proto::DeviceInfo info{std::move(host), "linux", "x86_64", "bench"};
  auto joined = co_await mesh::ticket_join(real_clock(), *device, ticket, info, std::chrono::seconds(120));
  co_return joined.has_value();
}

// join <control id> <address> <key> <count>: binds `count` endpoints, 50 to
// each of 127.0.0.2, 127.0.0.3, ...; "ready"; on "go" they all join at once,
// and it reports "joined <ok> <microseconds>".
int join_devices(const std::vector<std::string>& args, bench::BenchmarkLink& link) {
  const auto ticket = ticket_of(args.at(0), args.at(1), args.at(2));
  const int count = std::stoi(args.at(3));
  Loop loop(device_threads);
  std::vector<std::shared_ptr<p2p::Endpoint>> endpoints;
  for (int i = 0; i < count; ++i) {
    const std::string ip = "127.0.0." + std::to_string(2 + i / joins_per_address) + ":0";
    endpoints.push_back(must(p2p::Endpoint::bind(loop.io.get_executor(), crypto::SecretKey::generate(), {},
                                                 device_options(must(p2p::SocketAddr::parse(ip))))));
  }
  link.tell("ready");
  std::string command;
  if (!link.next(command)) return 1;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<bool>> all;
  for (int i = 0; i < count; ++i) {
    all.push_back(boost::asio::co_spawn(loop.io, join_one(endpoints[i], ticket, "j" + std::to_string(i)),
                                        boost::asio::use_future));
  }
  int ok = 0;
  for (auto& f : all) ok += f.get() ? 1 : 0;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  link.tell("joined " + std::to_string(ok) + " " + std::to_string(us.count()));
  for (auto& e : endpoints) loop.block(e->close());
  return 0;
}

// One cycle of the churn: a device joins from `bind`, watches until it has
// the network's state, and is removed by the admin, after it left or while
// it watches (then it leaves). Whether every step went as it should.
Task<bool> churn_one(boost::asio::any_io_executor ex, p2p::Endpoint& admin, proto::JoinTicket ticket,
                     p2p::SocketAddr bind, bool removed_while_watching) {
  auto device = p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {}, device_options(bind));
  if (!device) co_return false;
  auto close = [&]() -> Task<void> { co_await (*device)->close(); };
  proto::DeviceInfo info{"c" + crypto::to_hex((*device)->id()).substr(0, 8), "linux", "x86_64", "bench"};
  auto joined = co_await mesh::ticket_join(real_clock(), **device, ticket, info, std::chrono::seconds(60));
  if (!joined) {
    co_await close();
    co_return false;
  }
  ticket.key.clear();
  auto conn = co_await mesh::connect_control(real_clock(), **device, ticket, std::chrono::seconds(60));
  bool watched = false;
  std::optional<p2p::QuicBiStream> stream;
  if (conn) {
    auto opened = co_await (*conn)->open_bi_stream();
    if (opened) {
      stream.emplace(std::move(*opened));
      proto::ControlRequest request{proto::control_protocol_version, proto::control_request::Watch{info}};
      const auto body = proto::encode_control_request(request);
      auto sent = co_await proto::write_frame(*stream->send, body);
      if (sent) {
        auto first = co_await proto::read_frame(*stream->recv, proto::MAX_FRAME_LEN);
        watched = first.has_value();
      }
      // Where it is, as a machine with a few interfaces reports it.
      proto::DeviceAddrs addrs;
      addrs.relays = {"https://relay.example.net:8443/"};
      for (int a = 0; a < 6; ++a) addrs.direct.push_back(fmt::format("192.168.{}.{}:41641", a, 7 + a));
      addrs.direct.push_back(bind.text());
      const proto::StreamReport report = proto::stream_report::Addresses{addrs};
      const auto report_body = proto::encode_body(report);
      watched = watched && co_await proto::write_frame(*stream->send, report_body);
      // Long enough for the server to take the report.
      co_await real_clock().sleep(std::chrono::milliseconds(20));
    }
  }
  auto remove = [&]() -> Task<bool> {
    const proto::ControlRequestKind request = proto::control_request::RemoveDevice{crypto::to_hex((*device)->id())};
    auto removed =
        co_await mesh::control_request(real_clock(), admin, ticket.control, std::chrono::seconds(60), request);
    co_return removed && std::holds_alternative<proto::control_answer::Removed>(*removed);
  };
  bool removed = true;
  if (removed_while_watching) removed = co_await remove();
  if (conn) (*conn)->close(0, "bye");
  stream.reset();
  co_await close();
  if (!removed_while_watching) removed = co_await remove();
  co_return watched && removed;
}

// churn <control id> <address> <key> <run>: the admin is device 0 of the
// run; on each "go <first> <count>" it runs cycles first.. one after the
// other and answers "done <failed>".
int churn_devices(const std::vector<std::string>& args, bench::BenchmarkLink& link) {
  const auto ticket = ticket_of(args.at(0), args.at(1), args.at(2));
  const std::uint64_t run = std::stoull(args.at(3));
  Loop loop(device_threads);
  auto admin = must(p2p::Endpoint::bind(loop.io.get_executor(), bench::device_key(run, 0), {}, device_options()));
  must(mesh::add_control_address(*admin, ticket));
  link.tell("ready");
  for (std::string command; link.next(command);) {
    const auto w = words(command);
    if (w.size() != 3 || w[0] != "go") continue;
    const std::size_t first = std::stoull(w[1]), count = std::stoull(w[2]);
    std::size_t failed = 0;
    // Joins come no faster than the server lets peers that are no devices
    // yet come, all of them together.
    const auto began = std::chrono::steady_clock::now();
    for (std::size_t i = first; i < first + count; ++i) {
      std::this_thread::sleep_until(began + churn_spacing * (i - first));
      // Each address joins a few dozen times at most: the budget of one
      // address for peers that are no devices yet.
      const auto bind =
          must(p2p::SocketAddr::parse("127.0.1." + std::to_string(1 + (i / joins_per_address) % 250) + ":0"));
      if (!loop.block(churn_one(loop.io.get_executor(), *admin, ticket, bind, i % 2 == 1))) ++failed;
    }
    link.tell("done " + std::to_string(failed));
  }
  loop.block(admin->close());
  return 0;
}

// ---- the server --------------------------------------------------------------------

// The server's run time as quorvel-control has it: its threads and the
// blocking pool beside them, where joins wait for the disk.
struct ServerLoop {
  explicit ServerLoop(int n) : runtime(RuntimeOptions{.threads = static_cast<std::size_t>(n)}), io(runtime.io()) {}
  template <class T>
  T block(Task<T> task) {
    return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
  }
  Runtime runtime;
  boost::asio::io_context& io;
};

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
  std::string id_hex() const { return crypto::to_hex(endpoint->id()); }
  std::string address() const { return endpoint->local_addr().text(); }
  std::string reusable_key() {
    auto locked = server->lock_store();
    store::JoinKeySpec spec;
    spec.kind = proto::DeviceKind::Agent;
    spec.reusable = true;
    return must(store::store_create_join_key(locked, network, spec, store::KeyMaker{}, server->now_ms())).key;
  }
  void enrol(const EndpointId& id, std::string name, proto::DeviceKind kind, proto::Role role = proto::Role::Member) {
    auto locked = server->lock_store();
    proto::DeviceInfo info{std::move(name), "linux", "x86_64", "bench"};
    must(store::store_enrol_device(locked, network, id, info, kind, role, std::nullopt, store::EnrolOptions{true, ""},
                                   server->now_ms()));
  }

  ServerLoop loop{server_threads()};
  std::filesystem::path dir;
  std::unique_ptr<ControlServer> server;
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::unique_ptr<p2p::Router> router;
  std::string network;
};

// The CPU time this process (the server: the devices run in processes of
// their own) has used, in milliseconds, and the page faults it took.
struct ServerUse {
  double cpu_ms = 0;
  double faults = 0;
};
ServerUse server_use() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
  return {ms(usage.ru_utime) + ms(usage.ru_stime), static_cast<double>(usage.ru_minflt + usage.ru_majflt)};
}

// The machine's load over the last minute, for reading the rates beside it.
double load_average() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

struct JoinBurst {
  double per_second = 0;
  double cpu_ms_per_join = 0;  // the server's, which the machine's load does not inflate
  double faults_per_join = 0;
};

// 200 joins at once from another process.
JoinBurst run_join_burst(Server& s) {
  bench::DeviceProcess joiner({"join", s.id_hex(), s.address(), s.reusable_key(), std::to_string(join_burst)});
  joiner.expect("ready");
  const ServerUse before = server_use();
  joiner.say("go");
  const auto w = words(joiner.expect("joined"));
  const ServerUse after = server_use();
  const int ok = std::stoi(w.at(0));
  const double seconds = std::stod(w.at(1)) / 1e6;
  if (ok != join_burst) throw std::runtime_error(std::to_string(join_burst - ok) + " joins failed");
  joiner.finish();
  return {ok / seconds, (after.cpu_ms - before.cpu_ms) / ok, (after.faults - before.faults) / ok};
}

void BM_Joins(benchmark::State& state) {
  double rate = 0, cpu = 0, faults = 0;
  std::uint64_t waited_ns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Server s;
    const std::uint64_t waited_before = s.server->store().lock_wait_ns();
    state.ResumeTiming();
    const auto burst = run_join_burst(s);
    rate += burst.per_second;
    cpu += burst.cpu_ms_per_join;
    faults += burst.faults_per_join;
    waited_ns += s.server->store().lock_wait_ns() - waited_before;
  }
  const double bursts = static_cast<double>(state.iterations());
  state.counters["joins_per_second"] = rate / bursts;
  state.counters["cpu_ms_per_join"] = cpu / bursts;
  state.counters["faults_per_join"] = faults / bursts;
  state.counters["lock_wait_ms"] = static_cast<double>(waited_ns) / 1e6 / bursts;
  state.counters["load"] = load_average();
}
BENCHMARK(BM_Joins)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(quorvel::bench::smoke_or(3, 1));

struct CostMarks {
  explicit CostMarks(const Server& s) {
    auto costs = s.server->part<WatchCosts>();
    build = costs->build_ns.load();
    encode = costs->encode_ns.load();
    send = costs->send_ns.load();
    wait = s.server->store().lock_wait_ns();
  }
  std::uint64_t build, encode, send, wait;
};

void BM_WatchFanout(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  Server s;
  const std::uint64_t run = static_cast<std::uint64_t>(::getpid());
  for (std::size_t i = 0; i < n; ++i) s.enrol(bench::device_key(run, i).public_key(), "m" + std::to_string(i),
                                              proto::DeviceKind::Agent);

  const auto connect_start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<bench::DeviceProcess>> processes;
  for (std::size_t first = 0; first < n; first += devices_per_process) {
    const std::size_t count = std::min(devices_per_process, n - first);
    processes.push_back(std::make_unique<bench::DeviceProcess>(std::vector<std::string>{
        "watch", s.id_hex(), s.address(), std::to_string(run), std::to_string(first), std::to_string(count)}));
  }
  for (auto& p : processes) p->expect("ready");
  const double connect_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - connect_start).count();
  const double rss = bench::status_mib("VmRSS");
  const double connect_cycles = static_cast<double>(s.server->part<WatchCosts>()->cycles.load());

  const CostMarks before(s);
  std::uint64_t round = 0;
  for (auto _ : state) {
    ++round;
    const std::string word = std::to_string(round);
    for (auto& p : processes) p->say("round " + word);
    for (auto& p : processes) p->expect("armed");
    const auto start = std::chrono::steady_clock::now();
    EndpointId id{};
    id[0] = static_cast<std::uint8_t>(round);
    id[1] = 0xC1;
    s.enrol(id, "c" + word, proto::DeviceKind::Client);
    announce_change(*s.server, s.network);
    for (auto& p : processes) p->expect("seen");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  const CostMarks after(s);
  const double rounds = static_cast<double>(state.iterations());
  const auto per_round_ms = [&](std::uint64_t from, std::uint64_t to) { return (to - from) / 1e6 / rounds; };
  state.counters["watchers"] = static_cast<double>(n);
  state.counters["server_threads"] = server_threads();
  state.counters["connect_s"] = connect_s;
  state.counters["connect_cycles_per_watch"] = connect_cycles / static_cast<double>(n);
  state.counters["rss_mib"] = rss;
  state.counters["build_ms"] = per_round_ms(before.build, after.build);
  state.counters["encode_ms"] = per_round_ms(before.encode, after.encode);
  state.counters["send_ms"] = per_round_ms(before.send, after.send);
  state.counters["lock_wait_ms"] = per_round_ms(before.wait, after.wait);
  const auto burst = run_join_burst(s);
  state.counters["joins_per_second"] = burst.per_second;
  state.counters["cpu_ms_per_join"] = burst.cpu_ms_per_join;
  state.counters["faults_per_join"] = burst.faults_per_join;
  state.counters["load"] = load_average();
  state.counters["peak_rss_mib"] = bench::status_mib("VmHWM");
  for (auto& p : processes) p->finish();
  processes.clear();
}

std::size_t churn_cycles() {
  if (const char* v = std::getenv("QV_CHURN_CYCLES"); v && *v) return std::max(10L, std::strtol(v, nullptr, 10));
  return quorvel::bench::smoke_or<std::size_t>(3600, 20);
}

void BM_Churn(benchmark::State& state) {
  constexpr std::size_t watchers = 50;
  constexpr double hour_cycles = 3600;
  const std::size_t cycles = churn_cycles();
  const std::size_t warm = std::max<std::size_t>(1, cycles / 10);
  Server s;
  const std::uint64_t run = static_cast<std::uint64_t>(::getpid());
  s.enrol(bench::device_key(run, 0).public_key(), "admin", proto::DeviceKind::Client, proto::Role::Admin);
  for (std::size_t i = 1; i <= watchers; ++i)
    s.enrol(bench::device_key(run, i).public_key(), "m" + std::to_string(i), proto::DeviceKind::Agent);
  bench::DeviceProcess watching({"watch", s.id_hex(), s.address(), std::to_string(run), "1", std::to_string(watchers)});
  watching.expect("ready");
  bench::DeviceProcess churning({"churn", s.id_hex(), s.address(), s.reusable_key(), std::to_string(run)});
  churning.expect("ready");
  double start_mib = 0, end_mib = 0, seconds = 0;
  std::size_t failed = 0;
  for (auto _ : state) {
    churning.say("go 0 " + std::to_string(warm));
    failed += std::stoull(words(churning.expect("done")).at(0));
    start_mib = bench::status_mib("VmRSS");
    const auto began = std::chrono::steady_clock::now();
    churning.say("go " + std::to_string(warm) + " " + std::to_string(cycles - warm));
    failed += std::stoull(words(churning.expect("done")).at(0));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    end_mib = bench::status_mib("VmRSS");
  }
  if (failed > 0) state.SkipWithError((std::to_string(failed) + " cycles failed").c_str());
  state.counters["cycles"] = static_cast<double>(cycles);
  state.counters["rss_start_mib"] = start_mib;
  state.counters["rss_end_mib"] = end_mib;
  state.counters["growth_mib_per_hour"] = (end_mib - start_mib) * hour_cycles / static_cast<double>(cycles - warm);
  state.counters["cycles_per_second"] = static_cast<double>(cycles - warm) / seconds;
  {
    auto locked = s.server->lock_store();
    state.counters["devices_left"] = static_cast<double>(must(store::store_list_devices(locked, s.network)).size());
  }
  churning.finish();
  watching.finish();
}
BENCHMARK(BM_Churn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

std::int64_t fanout_n() {
  if (const char* v = std::getenv("QV_FANOUT_N"); v && *v) return std::max(1L, std::strtol(v, nullptr, 10));
  return quorvel::bench::smoke_or(1000, 100);
}
BENCHMARK(BM_WatchFanout)->Arg(fanout_n())->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(
    quorvel::bench::smoke_or(5, 1));

}  // namespace
}  // namespace quorvel::server

int main(int argc, char** argv) {
  if (argc > 2 && std::string_view(argv[1]) == "--devices") {
    quorvel::bench::raise_descriptor_limit();
    std::vector<std::string> args(argv + 3, argv + argc);
    quorvel::bench::BenchmarkLink link;
    const std::string_view role = argv[2];
    try {
      if (role == "watch") return quorvel::server::watch_devices(args, link);
      if (role == "join") return quorvel::server::join_devices(args, link);
      if (role == "churn") return quorvel::server::churn_devices(args, link);
    } catch (const std::exception& e) {
      link.tell(std::string("error ") + e.what());
      return 1;
    }
    return 2;
  }
  quorvel::bench::raise_descriptor_limit();
  // The server's process as quorvel-control runs it; the device processes
  // keep the allocator's defaults, as the devices' programs do.
  quorvel::server::use_server_heap_settings();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
