// iperf3 from a computer to a machine in two homes behind ordinary Linux
// routers (nftables masquerade and nothing else), against the same two
// namespaces joined by a veth pair, side by side in one run:
//
//   direct   iperf3 from the computer's namespace to the machine's private
//            address: the computer's tunnel, its quorvel-net and
//            quorvel-network, the quorvel/ip/1 link straight through both
//            NATs and the router between them, quorveld and quorvel-net on
//            the machine
//   relay    the same once the router drops UDP between the NATs: the link
//            through the world's relay on the router
//   veth     iperf3 between the two namespaces over a veth pair of their
//            own, before the programs start and after they stop
//
// Counters: the seconds from the ping's first answer through the link until
// each NAT has let in a direct packet of the other side's (0 when both had
// before it); the throughput of each (Mbit/s), direct / veth and relay /
// veth. Needs root, iperf3 and ping.
//
//   router   the world (control plane and relay at a.1), forwarding
//   na, nb   the NATs, a.2 and a.6 outside
//   pc       quorvel-network and quorvel-net, a.10
//   nas      quorveld run and quorvel-net, a.14, and the iperf3 server

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "base/bench/smoke.hpp"
#include "base/runtime.hpp"
#include "base/tests/programs.hpp"
#include "net/tests/iperf_view.hpp"
#include "network/tests/tunnel_world.hpp"

namespace quorvel::network {
namespace {

using namespace quorvel::network::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const int iperf_seconds = quorvel::bench::smoke_or(5, 1);
constexpr int port = 5201;

// Counts the UDP packets from `other` (the other NAT's outside address)
// that `nat` lets in to its home: only those that an entry of a packet from
// inside expects get past it.
void count_let_in(const p2p::testing::Netns& nat, const std::string& other) {
  nat.sh("nft add table ip seen && nft add chain ip seen in { type filter hook forward priority 0 \\; } && "
         "nft add rule ip seen in iifname eth0 ip saddr " + other + " ip protocol udp counter");
}

std::uint64_t let_in(const p2p::testing::Netns& nat) { return nat.counted("seen", "in"); }

// Looks at both NATs' counters until each let a packet in, and keeps when.
class DirectWatch {
 public:
  explicit DirectWatch(const NattedPair& pair)
      : looker_([this, &pair] {
          while (!stop_ && !direct_) {
            if (let_in(pair.nat_a) > 0 && let_in(pair.nat_b) > 0) {
              at_ = Clock::now();
              direct_ = true;
            }
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~DirectWatch() {
    stop_ = true;
    looker_.join();
  }
  std::optional<Clock::time_point> at() const { return direct_ ? std::optional<Clock::time_point>(at_) : std::nullopt; }

 private:
  std::atomic<bool> stop_{false}, direct_{false};
  Clock::time_point at_{};
  std::thread looker_;
};

struct Runs {
  net::testing::IperfRun veth, veth_after, direct, relayed;
  double direct_after_s = 0;
  std::string problem;
};

// The veth pair between the two homes, for one run of iperf3 across it.
net::testing::IperfRun over_veth(NattedPair& pair) {
  p2p::testing::link(pair.computer.ns(), "v0", "10.77.0.1/30", pair.machine.ns(), "v0", "10.77.0.2/30");
  auto run = net::testing::iperf_run(pair.computer.ns().name(), "10.77.0.2", port, iperf_seconds);
  // Gone before the programs start: its addresses would give the link a
  // way around the NATs.
  pair.computer.ns().sh("ip link del v0");
  return run;
}

Runs direct_relayed_and_veth() {
  Runs out;
  NattedPair pair;
  pair.router.forward();
  if (!pair.start()) {
    out.problem = "quorvel-net did not start";
    return out;
  }
  net::testing::IperfServer server(pair.machine.ns(), port);
  out.veth = over_veth(pair);
  count_let_in(pair.nat_a, pair.a + "6");
  count_let_in(pair.nat_b, pair.a + "2");
  DirectWatch watch(pair);
  InNamespace in_router(pair.router);
  run([&](auto ex) -> Task<void> {
    World n(ex, with_relay_at(pair.a + "1"));
    co_await n.ready();
    Office o = co_await office(n);
    const proto::EndpointId nas_id = o.nas.id();
    ComputerService service;
    auto nas = co_await serve_nas_for(n, o, pair.computer, pair.machine, service);
    auto stop = [&]() -> Task<void> {
      if (service.program) {
        service.program->signal(SIGTERM);
        (void)service.program->wait();
      }
      if (nas) {
        nas->daemon->signal(SIGTERM);
        (void)nas->daemon->wait();
      }
      co_await n.stop();
    };
    if (!nas) {
      out.problem = "the machine is not served for the computer";
      co_await stop();
      co_return;
    }
    const auto ping = start_ping(service, pair.computer, nas->v4);
    if (!net::testing::eventually([&] { return ping_answers(*ping) > 0; })) {
      out.problem = "the machine does not answer the computer's ping: " + nas->daemon->err();
      co_await stop();
      co_return;
    }
    const auto first_answer = Clock::now();
    if (!net::testing::eventually([&] { return watch.at().has_value(); })) {
      out.problem = "the link does not go direct: " + nas->daemon->err();
      co_await stop();
      co_return;
    }
    out.direct_after_s = std::max(0.0, std::chrono::duration<double>(*watch.at() - first_answer).count());
    out.direct = co_await run_blocking(
        [&] { return net::testing::iperf_run(pair.computer.ns().name(), nas->v4, port, iperf_seconds); });

    pair.router.sh("nft add table ip shut && nft add chain ip shut pass { type filter hook forward priority 0 \\; } "
                   "&& nft add rule ip shut pass ip protocol udp drop");
    const bool relayed = net::testing::eventually([&] {
      const auto way = nas_link_way(n, nas_id);
      return way && std::holds_alternative<proto::way::Relayed>(*way);
    });
    if (!relayed) {
      out.problem = "the link does not go back to the relay: " + nas->daemon->err();
      co_await stop();
      co_return;
    }
    out.relayed = co_await run_blocking(
        [&] { return net::testing::iperf_run(pair.computer.ns().name(), nas->v4, port, iperf_seconds); });
    ping->signal(SIGINT);
    (void)ping->wait();
    co_await stop();
  });
  out.veth_after = over_veth(pair);
  for (const auto& [stream, name] : {std::pair{&out.veth, "veth"}, std::pair{&out.direct, "the direct link"},
                                     std::pair{&out.relayed, "the relayed link"}, std::pair{&out.veth_after, "veth"}})
    if (out.problem.empty() && !*stream) out.problem = std::string("iperf3 over ") + name + " failed: " + stream->error;
  return out;
}

void TwoHomesBehindOrdinaryRouters(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  quorvel::testing::require_program("iperf3", "iperf3");
  quorvel::testing::require_program("ping", "iputils-ping");
  for (auto _ : state) {
    // Whatever fails, the rig's processes and namespaces end with it, and
    // the run says what failed.
    Runs runs;
    try {
      runs = direct_relayed_and_veth();
    } catch (const std::exception& e) {
      runs.problem = e.what();
    }
    if (!runs.problem.empty()) {
      state.SkipWithError(runs.problem.c_str());
      return;
    }
    // veth's own stream swings widely from run to run on a shared machine:
    // it runs before and after the others and counts as their mean.
    const double veth_bits = (runs.veth.bits + runs.veth_after.bits) / 2;
    state.counters["direct_after_s"] = runs.direct_after_s;
    state.counters["veth_Mbit_s"] = veth_bits / 1e6;
    state.counters["direct_Mbit_s"] = runs.direct.bits / 1e6;
    state.counters["relay_Mbit_s"] = runs.relayed.bits / 1e6;
    state.counters["direct_over_veth"] = runs.direct.bits / veth_bits;
    state.counters["relay_over_veth"] = runs.relayed.bits / veth_bits;
    state.counters["direct_retransmits"] = runs.direct.retransmits;
    state.counters["relay_retransmits"] = runs.relayed.retransmits;
  }
}
BENCHMARK(TwoHomesBehindOrdinaryRouters)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quorvel::network

BENCHMARK_MAIN();
