// iperf3 into a machine's subnet from a real computer against plain veth,
// side by side in one run:
//
//   forwarder   iperf3 in the computer's namespace to the subnet's host:
//               the computer's tunnel, its quorvel-net and quorvel-network,
//               the quorvel/ip/1 link, quorveld's forwarder on the machine
//               (its user-space TCP endpoint and a real connection from the
//               machine), the LAN veth
//   veth        iperf3 in the machine's namespace to the same host over the
//               LAN veth alone, before and after the forwarder's run
//
// Counters: throughput of each (Mbit/s), forwarder / veth (goal: at least
// 0.3), the forwarded run's retransmissions, and the computer's TCP sender
// half-way through the run (its round trip, smallest round trip, packets in
// flight, the window the forwarder offers it and the share of its busy time
// that window held it back). Needs root and iperf3.
//
// The machine offers its LAN with `quorveld subnet offer` before it serves
// and the admin approves it in the first signed rules, as people do: the
// forwarder carries only what both said. A run that fails says why (iperf3's
// own error) and leaves no process or namespace behind.
//
//   router   the world (control plane and relay at a.1, b.1), forwarding
//   pc       quorvel-network and quorvel-net; eth0 a.2
//   nas      quorveld run and quorvel-net; eth0 b.2; lan0 fd77:1::1
//   lan      fd77:1::2, the iperf3 server

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/bench/smoke.hpp"
#include "base/runtime.hpp"
#include "base/tests/program.hpp"
#include "base/tests/programs.hpp"
#include "control/world/subnet_rules.hpp"
#include "mesh/control/trust_client.hpp"
#include "net/tests/iperf_view.hpp"
#include "network/tests/tunnel_world.hpp"

namespace quorvel::network {
namespace {

using namespace quorvel::network::testing;
using namespace std::chrono_literals;

const int iperf_seconds = quorvel::bench::smoke_or(4, 1);
constexpr std::uint16_t port = 8080;
const std::string host = "fd77:1::2";

// The forwarded and veth runs; what failed, when something did.
struct Runs {
  net::testing::IperfRun veth, veth_after, forwarded;
  net::testing::TcpView sender;
  std::string problem;
};

Runs forwarded_and_veth() {
  Runs out;
  RoutedPair pair;
  p2p::testing::Netns lan("lan");
  p2p::testing::link(pair.machine.ns(), "lan0", "fd77:1::1/64 nodad", lan, "eth0", host + "/64 nodad");
  if (!pair.start()) {
    out.problem = "quorvel-net did not start";
    return out;
  }
  net::testing::IperfServer server(lan, port);
  auto sender = std::make_shared<net::testing::TcpView>();
  InNamespace in_router(pair.router);
  run([&](auto ex) -> Task<void> {
    WorldOptions options = world_at(pair.a + "1");
    options.relay = true;
    options.relay_address = pair.a + "1";
    World n(ex, options);
    co_await n.ready();
    Office o = co_await office(n);
    const WorldDevice nas_device = o.nas;
    // The machine's owner offers its LAN, as a person types it.
    const auto offered = co_await run_blocking([&] {
      return quorvel::testing::run(nas_device.state,
                                   {"--state-dir", nas_device.state.string(), "subnet", "offer",
                                    std::string(quorvel::testing::test_subnet)},
                                   {}, "quorveld");
    });
    if (offered.status != 0) {
      out.problem = "quorveld subnet offer failed: " + offered.err;
      co_await n.stop();
      co_return;
    }
    auto nas = co_await serve_machine_in(std::move(o.nas), pair.machine);
    ComputerService service;
    auto stop = [&]() -> Task<void> {
      if (service.program) {
        service.program->signal(SIGTERM);
        (void)service.program->wait();
      }
      nas->signal(SIGTERM);
      (void)nas->wait();
      co_await n.stop();
    };
    if (auto joined = co_await start_and_join(n, pair.computer, service); !joined) {
      out.problem = "the computer did not join";
      co_await stop();
      co_return;
    }
    auto ready = [](const mesh::ServiceStatus& s) { return s.ready; };
    (void)co_await status_when(service.client, ready);
    // The admin approves the offered LAN in the first signed rules.
    // Named, not a temporary of the co_await: g++ 12 destroys those twice.
    proto::TrustRequest version =
        quorvel::testing::subnet_version(n, o.alice, nas_device, "laptop-network", false, port);
    auto asked = co_await mesh::ask_trust(o.alice.client, std::move(version));
    if (!asked || !std::holds_alternative<proto::trust_answer::Done>(*asked)) {
      out.problem = "the rules were not signed";
      co_await stop();
      co_return;
    }
    // The subnet is routed into the computer's tunnel, and a connection
    // through it is answered.
    bool routed = false;
    for (int i = 0; i < 600 && !routed; ++i) {
      routed = pair.computer.in_ns("ip -6 route show " + std::string(quorvel::testing::test_subnet))
                   .find("dev quorvel0") != std::string::npos;
      if (!routed) co_await real_clock().sleep(100ms);
    }
    if (!routed) {
      out.problem = "the subnet is not routed: " + service.program->err();
      co_await stop();
      co_return;
    }
    out.veth = co_await run_blocking(
        [&] { return net::testing::iperf_run(pair.machine.ns().name(), host, port, iperf_seconds); });
    // The sender's view half-way through the run.
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        executor,
        [](std::shared_ptr<net::testing::TcpView> sender, std::string ns) -> Task<void> {
          co_await real_clock().sleep(std::chrono::milliseconds(iperf_seconds * 500));
          *sender = co_await run_blocking([&] { return net::testing::tcp_view(ns, port); });
        }(sender, pair.computer.ns().name()),
        boost::asio::detached);
    out.forwarded = co_await run_blocking(
        [&] { return net::testing::iperf_run(pair.computer.ns().name(), host, port, iperf_seconds); });
    if (!out.forwarded)
      out.problem = "iperf3 through the forwarder failed (" + out.forwarded.error + "): " + nas->err();
    out.veth_after = co_await run_blocking(
        [&] { return net::testing::iperf_run(pair.machine.ns().name(), host, port, iperf_seconds); });
    if (out.problem.empty() && !out.veth) out.problem = "iperf3 over the LAN veth failed: " + out.veth.error;
    if (out.problem.empty() && !out.veth_after) out.problem = "iperf3 over the LAN veth failed: " + out.veth_after.error;
    co_await stop();
  });
  out.sender = *sender;
  return out;
}

void IperfIntoSubnetFromComputer(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  quorvel::testing::require_program("iperf3", "iperf3");
  for (auto _ : state) {
    // Whatever fails, the rig's processes and namespaces end with it, and
    // the run says what failed.
    Runs runs;
    try {
      runs = forwarded_and_veth();
    } catch (const std::exception& e) {
      runs.problem = e.what();
    }
    if (!runs.problem.empty()) {
      state.SkipWithError(runs.problem.c_str());
      return;
    }
    const auto& [veth, veth_after, forwarded, sender, problem] = runs;
    // veth's own stream swings widely from run to run on a shared machine:
    // it runs before and after the forwarded one and counts as their mean.
    const double veth_bits = (veth.bits + veth_after.bits) / 2;
    state.counters["veth_Mbit_s"] = veth_bits / 1e6;
    state.counters["veth_before_Mbit_s"] = veth.bits / 1e6;
    state.counters["veth_after_Mbit_s"] = veth_after.bits / 1e6;
    state.counters["forwarder_Mbit_s"] = forwarded.bits / 1e6;
    state.counters["forwarder_retransmits"] = forwarded.retransmits;
    state.counters["ratio"] = forwarded.bits / veth_bits;
    state.counters["sender_rtt_ms"] = sender.rtt_ms;
    state.counters["sender_min_rtt_ms"] = sender.min_rtt_ms;
    state.counters["sender_unacked"] = sender.unacked;
    state.counters["sender_window"] = sender.send_window;
    state.counters["sender_window_limited"] = sender.window_limited;
  }
}
BENCHMARK(IperfIntoSubnetFromComputer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quorvel::network

BENCHMARK_MAIN();
