// The forwarder into a subnet against plain veth, side by side in one run
// (namespaces of the forwarding tests, daemon/packets/tests/gateway_rig.hpp):
//
//   iperf3 into a subnet   iperf3 from the computer's namespace to the
//                          subnet's host: tun, the computer's quorvel/ip/1
//                          link, quorveld's forwarder (its user-space TCP
//                          endpoint and a real connection from the machine),
//                          the LAN veth; against iperf3 from the machine's
//                          namespace to the same host over the LAN veth
//                          alone (ratio of throughputs forwarder / veth;
//                          goal >= 0.3)
//
// Besides the throughputs: the link's round trip and window, idle after the
// run and as the median of samples every 20 ms during it, and the computer's
// TCP sender half-way through the run (its round trip, smallest round trip,
// packets in flight, the window the forwarder offers it and the share of its
// busy time that window held it back).
//
// Needs root. The computer's end of the link is the rig's bridge, a stand-in
// for the network service's engine: network/bench/subnet_forwarding.cpp
// measures the same path from a real computer.

#include <benchmark/benchmark.h>

#include "base/bench/smoke.hpp"
#include "daemon/bench/median.hpp"
#include "daemon/packets/tests/gateway_rig.hpp"
#include "net/tests/iperf_view.hpp"

namespace quorvel::daemon {
namespace {

using namespace testing;

const int iperf_seconds = quorvel::bench::smoke_or(4, 1);

void IperfIntoSubnet(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  for (auto _ : state) {
    Rig rig;
    if (!rig.helper.start()) {
      state.SkipWithError("quorvel-net did not start");
      return;
    }
    const std::string pidfile = "/tmp/qv-forwarding-iperf3-" + std::to_string(::getpid()) + ".pid";
    rig.lan.sh("iperf3 -s -D -p " + std::to_string(allowed_port) + " -I " + pidfile);
    net::testing::IperfRun veth, forwarded;
    bool direct = false;
    double link_rtt_us = 0, link_cwnd = 0;
    // Filled by the sampler while the forwarded run goes on.
    struct Samples {
      std::atomic<bool> carrying{true}, done{false};
      std::vector<double> rtts, cwnds;
      net::testing::TcpView sender;
    };
    auto samples = std::make_shared<Samples>();
    {
      p2p::testing::InNamespace in_router(rig.router);
      run([&](boost::asio::any_io_executor ex) -> Task<void> {
        World world(ex);
        auto gateway = co_await open_gateway(world, rig, false, "fd77:1::/64");
        if (!gateway.conn) co_return;
        // The link's path: direct once the endpoints found each other.
        auto is_direct = [&] {
          for (const auto& path : gateway.conn->paths())
            if (path.selected && path.kind == p2p::PathKind::direct) return true;
          return false;
        };
        direct = co_await eventually(is_direct, std::chrono::seconds(10));
        const std::string computer = rig.computer.name(), router = rig.router.name();
        veth = co_await run_blocking(
            [&] { return net::testing::iperf_run(router, host_address, allowed_port, iperf_seconds); });
        auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(
            executor,
            [](std::shared_ptr<Samples> samples, std::shared_ptr<p2p::Connection> conn, std::string ns) -> Task<void> {
              for (int tick = 1; samples->carrying; ++tick) {
                co_await sleep_ms(20);
                const auto s = conn->stats();
                samples->rtts.push_back(static_cast<double>(s.rtt.count()));
                samples->cwnds.push_back(static_cast<double>(s.cwnd));
                if (tick == iperf_seconds * 25)
                  samples->sender = co_await run_blocking([&] { return net::testing::tcp_view(ns, allowed_port); });
              }
              samples->done = true;
            }(samples, gateway.conn, computer),
            boost::asio::detached);
        forwarded = co_await run_blocking(
            [&] { return net::testing::iperf_run(computer, host_address, allowed_port, iperf_seconds); });
        samples->carrying = false;
        (void)co_await eventually([&] { return samples->done.load(); });
        const auto stats = gateway.conn->stats();
        link_rtt_us = static_cast<double>(stats.rtt.count());
        link_cwnd = static_cast<double>(stats.cwnd);
        gateway.conn->close(0, "done");
        (void)co_await gateway.machine.stop();
        co_await world.stop();
      });
    }
    // The server started above, by its own pid.
    std::system(("kill $(cat " + pidfile + ") 2>/dev/null; rm -f " + pidfile).c_str());
    if (!forwarded || !veth) {
      state.SkipWithError((!veth ? "iperf3 over veth failed: " + veth.error
                                 : "iperf3 through the forwarder failed: " + forwarded.error)
                              .c_str());
      return;
    }
    if (!direct) {
      state.SkipWithError("the computer's link went through the relay");
      return;
    }
    state.counters["veth_Mbit_s"] = veth.bits / 1e6;
    state.counters["forwarder_Mbit_s"] = forwarded.bits / 1e6;
    state.counters["forwarder_retransmits"] = forwarded.retransmits;
    state.counters["direct_path"] = direct ? 1 : 0;
    state.counters["link_rtt_us"] = link_rtt_us;
    state.counters["link_cwnd"] = link_cwnd;
    if (samples->done && !samples->rtts.empty()) {
      state.counters["loaded_link_rtt_us"] = bench::median(samples->rtts);
      state.counters["loaded_link_cwnd"] = bench::median(samples->cwnds);
    }
    state.counters["sender_rtt_ms"] = samples->sender.rtt_ms;
    state.counters["sender_min_rtt_ms"] = samples->sender.min_rtt_ms;
    state.counters["sender_unacked"] = samples->sender.unacked;
    state.counters["sender_window"] = samples->sender.send_window;
    state.counters["sender_window_limited"] = samples->sender.window_limited;
    state.counters["ratio"] = veth.bits > 0 ? forwarded.bits / veth.bits : 0;
  }
}
BENCHMARK(IperfIntoSubnet)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quorvel::daemon

BENCHMARK_MAIN();
