// From an admin's proposal of a new version of the signed rules to every
// watching device having received it: N machines of one network each hold a
// rules watch on quorvel/trust/1 over their own endpoint on loopback (on
// threads apart from the server's); each iteration proposes one version
// (made beforehand) and waits until every watch has delivered an answer
// naming it. The time covers the server's chain check and store, the
// announcement, and N answers built and sent. Counters: the answer's size
// (answer_kib), and per round, summed over the watches, the time spent
// building answers (build_ms, the store included), comparing (encode_ms),
// handing them to QUIC (send_ms) and waiting for the store's lock; and,
// from the round's start, when the server announced the version
// (announced_ms), answered the admin (taken_ms), and when the first, the
// middle and the last watcher had it (first_ms, middle_ms, last_ms).
//
//   bench_rules_watchers --benchmark_filter='/1000/'     N = 1000
//   QV_WATCHERS=2000 bench_rules_watchers                another N as well
//   QV_SERVER_THREADS=8 bench_rules_watchers              the server's threads
//                                                        (4; 0 is one per
//                                                        processor)
//   QV_ROUNDS=100 bench_rules_watchers                    rounds (10), so that
//                                                        a profile sees them
//                                                        more than the setup

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <pthread.h>
#include <thread>

#include "base/bench/smoke.hpp"
#include "base/tests/temp_dir.hpp"
#include "control/server/control_server.hpp"
#include "control/server/heap_settings.hpp"
#include "control/server/watch_costs.hpp"
#include "control/signed/trust_server.hpp"
#include "control/store/devices.hpp"
#include "control/store/networks.hpp"
#include "control/store/people.hpp"
#include "control/store/rules.hpp"
#include "control/world/world.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/rules/chain.hpp"
#include "mesh/rules/device_edits.hpp"
#include "mesh/rules/first_version.hpp"
#include "mesh/rules/messages.hpp"
#include "mesh/rules/next_version.hpp"

namespace quorvel::signed_rules {
namespace {

namespace rules = mesh::rules;

template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().text());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}
template <class T>
T must(store::StoreResult<T> r) {
  if (!r) throw std::runtime_error(r.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

p2p::EndpointOptions loopback() {
  p2p::EndpointOptions o;
  o.bind = p2p::SocketAddr::loopback_v4(0);
  return o;
}

// An io_context run by a few threads, and a way to wait for one task.
struct Loop {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
  // Threads named `name`, so that a profile tells the server's from the devices'.
  Loop(int n, const char* name) {
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([this] { io.run(); });
      pthread_setname_np(threads.back().native_handle(), name);
    }
  }
  ~Loop() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <class T>
  T block(Task<T> task) {
    std::promise<T> done;
    auto future = done.get_future();
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      if (e)
        done.set_exception(e);
      else
        done.set_value(std::move(value));
    });
    return future.get();
  }
};

struct Watcher {
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::optional<mesh::RulesWatch> watch;
};

Task<mesh::RulesWatch> open_watch(const mesh::RulesClient& c) {
  auto w = must(co_await mesh::RulesWatch::open(c, std::nullopt));
  must(co_await w.next());
  co_return std::move(w);
}

Task<void> wait_for(mesh::RulesWatch& w, std::uint64_t n, std::atomic<std::size_t>& left, std::promise<void>& all,
                    std::atomic<std::size_t>& answer_bytes, std::chrono::steady_clock::time_point& told) {
  for (;;) {
    auto a = co_await w.next();
    if (!a) break;
    const auto* s = std::get_if<proto::trust_answer::State>(&*a);
    if (s && !s->state.headers.empty() && s->state.headers.back().header.number >= n) {
      told = std::chrono::steady_clock::now();
      // One watcher's answer gives the size: encoding every watcher's again
      // would put a copy of each answer on the watchers' threads.
      if (answer_bytes.load() == 0) answer_bytes.store(proto::encode_body(*a).size());
      break;
    }
  }
  if (left.fetch_sub(1) == 1) all.set_value();
}

// Stamps the first announcement the server makes after `listen` was taken.
Task<void> stamp_announcement(server::Broadcast<server::NetworkChange>::Receiver listen,
                              std::promise<std::chrono::steady_clock::time_point>& at) {
  auto event = co_await listen.recv();
  (void)event;
  at.set_value(std::chrono::steady_clock::now());
}

Task<int> shut(p2p::Router& r) {
  (void)co_await r.shutdown(std::chrono::milliseconds(200));
  co_return 0;
}

int server_threads() {
  if (const char* v = std::getenv("QV_SERVER_THREADS"); v && *v) {
    const long n = std::strtol(v, nullptr, 10);
    return n > 0 ? static_cast<int>(n) : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }
  return 4;
}

proto::RulesVersions as_versions(const rules::NextVersion& v) { return {v.headers, v.document, v.directory, v.seals}; }

void BM_ProposalToEveryWatcher(benchmark::State& state) {
  const auto watchers = static_cast<std::size_t>(state.range(0));
  // The server and the watchers on threads of their own, so that the
  // watchers' reading does not take the server's threads.
  Loop loop(server_threads(), "server");
  Loop device_loop(4, "devices");
  auto ex = loop.io.get_executor();
  auto device_ex = device_loop.io.get_executor();
  quorvel::testing::TempDir dir;
  auto server = must(server::open_control_server(dir / "control.db"));
  auto endpoint =
      must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {std::string(trust_protocol)}, loopback()));
  server.inner().endpoint.set(endpoint);
  p2p::Router router(ex, endpoint);
  router.add(std::string(trust_protocol), std::make_shared<TrustServer>(server));
  router.start();

  auto client_of = [&](std::shared_ptr<p2p::Endpoint> e) {
    mesh::RulesClient c;
    c.endpoint = std::move(e);
    c.control = endpoint->id();
    c.control_direct = {endpoint->local_addr()};
    c.limit = std::chrono::seconds(120);
    return c;
  };
  auto admin = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {}, loopback()));
  std::string network;
  std::vector<Watcher> devices(watchers);
  {
    auto locked = server.lock_store();
    network = must(store::store_create_network(locked, "bench", store::InitialPolicy::AllowAll, std::nullopt,
                                               server.now_ms()));
    must(store::store_add_user(locked, network, "admin@example.com", proto::Role::Admin, "Admin", server.now_ms()));
    must(store::store_enrol_for_person(locked, network, "admin@example.com", admin->id(),
                                       {"admin", "linux", "x86_64", "0.5.0"}, {}, server.now_ms()));
    for (std::size_t i = 0; i < watchers; ++i) {
      devices[i].endpoint = must(p2p::Endpoint::bind(device_ex, crypto::SecretKey::generate(), {}, loopback()));
      must(store::store_enrol_device(locked, network, devices[i].endpoint->id(),
                                     {"m" + std::to_string(i), "linux", "x86_64", "0.5.0"}, proto::DeviceKind::Agent,
                                     proto::Role::Member, std::nullopt, {}, server.now_ms()));
    }
  }
  // The first version, from the network as the store holds it.
  const auto& key = admin->secret_key();
  auto first = quorvel::testing::stored_first_version(server, network, admin->id(), key);
  auto admin_client = client_of(admin);
  auto propose = [&](const rules::NextVersion& v) {
    proto::TrustRequest request = proto::trust_request::Propose{as_versions(v)};
    auto answer = loop.block(mesh::ask_trust(admin_client, std::move(request)));
    if (!answer || !std::holds_alternative<proto::trust_answer::Done>(*answer))
      throw std::runtime_error("a proposal was not taken");
  };
  propose(first);
  auto held = must(rules::check_first_version(rules::as_trust_state(rules::RulesVersions{
      first.headers, first.document, first.directory, first.seals})));

  // Every watcher opens its watch and reads the first answer.
  for (auto& d : devices) {
    const mesh::RulesClient c = client_of(d.endpoint);
    d.watch = device_loop.block(open_watch(c));
  }

  const auto costs = server.part<server::RulesWatchCosts>();
  const std::uint64_t build0 = costs->build_ns, encode0 = costs->encode_ns, send0 = costs->send_ns;
  const std::uint64_t wait0 = server.store().lock_wait_ns();
  std::atomic<std::size_t> answer_bytes{0};
  std::uint64_t flip = 0;
  // When the proposal was taken, and when the first, the middle and the last
  // watcher had the version, from the round's start, summed over the rounds.
  double announced_ms = 0, taken_ms = 0, first_ms = 0, middle_ms = 0, last_ms = 0;
  std::vector<std::chrono::steady_clock::time_point> told(watchers);
  for (auto _ : state) {
    state.PauseTiming();
    auto draft = must(rules::begin_draft(held, admin->id(), rules::unix_now_ms()));
    const std::vector<std::string> add{flip % 2 ? "a" : "b"}, remove{flip % 2 ? "b" : "a"};
    ++flip;
    must(rules::draft_set_tags(draft, "m0", add, remove));
    auto next = *must(rules::make_next_version(std::move(draft), &held, key));
    held = must(rules::check_rules_chain(held, rules::as_trust_state(rules::RulesVersions{
                                                   next.headers, next.document, next.directory, next.seals}),
                                         rules::unix_now_ms()));
    const std::uint64_t number = held.newest_number();
    state.ResumeTiming();

    const auto start = std::chrono::steady_clock::now();
    std::atomic<std::size_t> left{watchers};
    std::promise<void> all_told;
    for (std::size_t i = 0; i < watchers; ++i)
      boost::asio::co_spawn(device_loop.io, wait_for(*devices[i].watch, number, left, all_told, answer_bytes, told[i]),
                            boost::asio::detached);
    std::promise<std::chrono::steady_clock::time_point> announced;
    boost::asio::co_spawn(loop.io, stamp_announcement(server.inner().changes.subscribe(), announced),
                          boost::asio::detached);
    propose(next);
    const auto taken = std::chrono::steady_clock::now();
    all_told.get_future().wait();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::sort(told.begin(), told.end());
    const auto ms = [&](std::chrono::steady_clock::time_point t) {
      return std::chrono::duration<double, std::milli>(t - start).count();
    };
    announced_ms += ms(announced.get_future().get());
    taken_ms += ms(taken);
    first_ms += ms(told.front());
    middle_ms += ms(told[watchers / 2]);
    last_ms += ms(told.back());
  }
  const double rounds = static_cast<double>(state.iterations());
  const auto per_round_ms = [&](std::uint64_t from, std::uint64_t to) { return (to - from) / 1e6 / rounds; };
  state.counters["watchers"] = static_cast<double>(watchers);
  state.counters["answer_kib"] = static_cast<double>(answer_bytes.load()) / 1024.0;
  state.counters["build_ms"] = per_round_ms(build0, costs->build_ns);
  state.counters["encode_ms"] = per_round_ms(encode0, costs->encode_ns);
  state.counters["send_ms"] = per_round_ms(send0, costs->send_ns);
  state.counters["lock_wait_ms"] = per_round_ms(wait0, server.store().lock_wait_ns());
  state.counters["announced_ms"] = announced_ms / rounds;
  state.counters["taken_ms"] = taken_ms / rounds;
  state.counters["first_ms"] = first_ms / rounds;
  state.counters["middle_ms"] = middle_ms / rounds;
  state.counters["last_ms"] = last_ms / rounds;
  for (auto& d : devices) d.watch->close();
  loop.block(shut(router));
}

void watcher_counts(benchmark::internal::Benchmark* b) {
  b->Arg(100)->Arg(1000);
  if (const char* n = std::getenv("QV_WATCHERS")) b->Arg(std::atoll(n));
  const char* rounds = std::getenv("QV_ROUNDS");
  b->Iterations(rounds && *rounds ? std::max(1LL, std::atoll(rounds)) : quorvel::bench::smoke_or(10, 2));
}

BENCHMARK(BM_ProposalToEveryWatcher)
    ->Apply(watcher_counts)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel::signed_rules

// The allocator set as quorvel-control sets it (the watchers, in this
// process, share its settings).
int main(int argc, char** argv) {
  quorvel::server::use_server_heap_settings();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
