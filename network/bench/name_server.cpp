// The private network's name server against dnsmasq, side by side in one
// run: dnsperf in the computer's namespace asks the network's own names of
// quorvel-network's name server (through the tunnel, quorvel-net's pipe and
// back) and the same names of a dnsmasq that serves them on the computer's
// own address, taking turns of 2 seconds five times. The counter `ratio` is
// the name server's mean queries per second over dnsmasq's (goal: at least
// 1.0). Needs root.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/bench/smoke.hpp"
#include "base/tests/programs.hpp"
#include "ip/dns.hpp"
#include "network/tests/computer.hpp"

namespace quorvel::network {
namespace {

using namespace quorvel::network::testing;
using namespace std::chrono_literals;

// dnsperf's "Queries per second" of 2 seconds with 4 clients and at most
// 100 questions in flight; 0 when it did not run.
double queries_per_second(const net::testing::HelperWorld& computer, const std::string& server,
                          const std::filesystem::path& names) {
  const std::string out = computer.in_ns("dnsperf -s " + server + " -d '" + names.string() +
                                         "' -l " + std::to_string(quorvel::bench::smoke_or(2, 1)) +
                                         " -c 4 -q 100 -t 2");
  const auto at = out.find("Queries per second:");
  if (at == std::string::npos) return 0;
  return std::stod(out.substr(at + 19));
}

void NameServerAgainstDnsmasq(benchmark::State& state) {
  quorvel::testing::require_program("dnsperf", "dnsperf");
  quorvel::testing::require_program("dnsmasq", "dnsmasq-base");
  for (auto _ : state) {
    RoutedComputer routed;
    const std::string& subnet = routed.subnet;
    net::testing::HelperWorld& computer = routed.computer;
    if (!computer.start()) {
      state.SkipWithError("quorvel-net does not start");
      return;
    }
    InNamespace in_router(routed.router);
    double ours = 0, theirs = 0;
    std::string problem;
    run([&](auto ex) -> Task<void> {
      World n(ex, world_at(subnet + "1"));
      Office o = co_await office(n);
      ComputerService service;
      if (auto joined = co_await start_and_join(n, computer, service); !joined) {
        problem = "the computer did not join";
        co_await n.stop();
        co_return;
      }
      auto ready = [](const mesh::ServiceStatus& s) { return s.ready; };
      (void)co_await status_when(service.client, ready);
      const std::optional<proto::Map> map = co_await map_holding(n, service, o.nas.id());
      if (!map) {
        problem = "the computer's map never held the machine";
        service.program->signal(SIGTERM);
        (void)service.program->wait();
        co_await n.stop();
        co_return;
      }
      const std::string domain = map->label + ".quorvel";
      const std::filesystem::path names = service.dir / "names.txt";
      {
        std::ofstream out(names);
        for (const auto& p : map->peers) out << p.name << "." << domain << " A\n";
        out << map->me.name << "." << domain << " A\n";
      }
      std::vector<std::string> dnsmasq{"netns", "exec", computer.ns().name(), "/usr/sbin/dnsmasq",
                                       "--keep-in-foreground", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                       "--listen-address=" + subnet + "2", "--port=53", "--user=root", "--pid-file",
                                       "--cache-size=1000"};
      for (const auto& p : map->peers) {
        if (p.v4) dnsmasq.push_back("--host-record=" + p.name + "." + domain + "," + p.v4->to_string());
      }
      if (map->me.v4) dnsmasq.push_back("--host-record=" + map->me.name + "." + domain + "," + map->me.v4->to_string());
      Program peer(service.dir.path(), dnsmasq, {}, "/usr/sbin/ip");
      co_await real_clock().sleep(1s);
      const std::string server = ip::name_server_v4(map->ranges.v4).to_string();
      // Turn about, so that the load of the machine weighs on both alike.
      const int rounds = quorvel::bench::smoke_or(5, 1);
      for (int round = 0; round < rounds; ++round) {
        ours += queries_per_second(computer, server, names) / rounds;
        theirs += queries_per_second(computer, subnet + "2", names) / rounds;
      }
      service.program->signal(SIGTERM);
      (void)service.program->wait();
      co_await n.stop();
    });
    (void)computer.stop();
    if (problem.empty() && ours == 0) problem = "dnsperf got no answer from the name server";
    if (problem.empty() && theirs == 0) problem = "dnsperf got no answer from dnsmasq";
    if (!problem.empty()) {
      state.SkipWithError(problem.c_str());
      return;
    }
    state.counters["name_server_qps"] = ours;
    state.counters["dnsmasq_qps"] = theirs;
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  }
}
BENCHMARK(NameServerAgainstDnsmasq)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quorvel::network

BENCHMARK_MAIN();
