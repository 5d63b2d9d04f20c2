// The computer's internet traffic through its exit nas while a program
// stops: nas's daemon, whose end the computer's quorvel-network tells
// within seconds, and the computer's own quorvel-net and quorvel-network,
// restarted the way their units restart them, during which no packet
// leaves beside the exit. The exit is quorveld in a namespace of its own,
// both behind a router that holds the world's control plane and relay and
// leads on to a host of the internet. Needs root.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "control/world/subnet_rules.hpp"
#include "mesh/control/trust_client.hpp"
#include "network/tests/tunnel_world.hpp"

namespace quorvel::network {
namespace {

using namespace quorvel::network::testing;
using Steady = std::chrono::steady_clock;

double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

const std::string internet_url = "http://" + std::string(RoutedPair::internet_host) + ":8000/";

// A program of the computer's that keeps asking the internet host, a few
// times a second, until it is stopped.
std::unique_ptr<Program> ask_the_internet(const ComputerService& service, const RoutedPair& pair) {
  return std::make_unique<Program>(
      service.dir.path(),
      std::vector<std::string>{"netns", "exec", pair.computer.ns().name(), "sh", "-c",
                               "while :; do curl -s -m 1 -o /dev/null " + internet_url + "; sleep 0.1; done"},
      std::map<std::string, std::string>{}, "/usr/sbin/ip");
}

// The world's control plane and relay on the router, as machines have them.
WorldOptions with_relay_at(const std::string& address) {
  WorldOptions options = world_at(address);
  options.relay = true;
  options.relay_address = address;
  return options;
}

struct ExitWorld {
  RoutedPair& pair;
  ComputerService service;
  std::filesystem::path nas_state;
  std::unique_ptr<Program> nas;

  std::string through_nas() const { return "hello from the internet, you are " + pair.b + "2\n"; }
  std::string fetched() const { return pair.computer.in_ns("curl -s -m 3 " + internet_url); }
  Task<std::optional<ip::service_answer::ExitState>> exit_state() {
    auto asked = co_await mesh::ask_service_exit(service.client, ip::service_request::GetExit{});
    if (!asked || !*asked) co_return std::nullopt;
    co_return **asked;
  }
  // Traffic leaves through nas, and the service says so. Asked only once
  // quorvel-net routes through the exit: a fetch while nas is chosen but not
  // yet routed to goes out beside it, as it may before the exit is in place,
  // and would count as leaked.
  Task<bool> leaving_through_nas(Duration limit = std::chrono::seconds(60)) {
    co_return co_await within(limit, [&]() -> Task<bool> {
      auto e = co_await exit_state();
      co_return e && e->fourth == std::optional<std::string>("nas") && e->fifth && fetched() == through_nas();
    });
  }
  std::string log() const { return service.program->err() + (nas ? nas->err() : "") + pair.computer.log(); }
};

// nas offers to be an exit, the first signed rules (alice's) let the
// computer's service use it, the service joined, is ready, chose nas, and
// the computer reaches the internet through it.
Task<bool> through_nas(World& n, Office& o, ExitWorld& w) {
  const WorldDevice nas_device = o.nas;
  std::ofstream(o.nas.state / "exit_offer") << "# this machine offers to be an exit\n";
  w.nas_state = o.nas.state;
  w.nas = co_await serve_machine_in(std::move(o.nas), w.pair.machine);
  if (!co_await start_and_join(n, w.pair.computer, w.service)) co_return false;
  auto ready = co_await status_when(w.service.client, [](const mesh::ServiceStatus& s) { return s.ready; });
  if (!ready || !ready->ready) {
    ADD_FAILURE() << "the service is not ready\n" << w.log();
    co_return false;
  }
  auto asked =
      co_await mesh::ask_trust(o.alice.client, subnet_version(n, o.alice, nas_device, "laptop-network", true, 8080));
  if (!asked || !std::holds_alternative<proto::trust_answer::Done>(*asked)) {
    ADD_FAILURE() << "the rules were not signed";
    co_return false;
  }
  auto chosen = co_await mesh::set_service_exit(w.service.client, "nas");
  if (!chosen || !*chosen) {
    ADD_FAILURE() << "nas was not chosen: " << (chosen ? "no answer" : chosen.error().text());
    co_return false;
  }
  if (!co_await w.leaving_through_nas()) {
    ADD_FAILURE() << "the internet is not reached through nas\n" << w.log();
    co_return false;
  }
  co_return true;
}

TEST(ExitStops, AnExitWhoseMachineStopsAnsweringIsToldWithinFiveSeconds) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  quorvel::testing::require_program("curl", "curl");
  RoutedPair pair;
  pair.add_internet(8000);
  ASSERT_TRUE(pair.start());
  InNamespace in_router(pair.router);
  ASSERT_TRUE(in_router.entered());
  run([&](auto ex) -> Task<void> {
    World n(ex, with_relay_at(pair.a + "1"));
    Office o = co_await office(n);
    ExitWorld w{pair, {}, {}, {}};
    CO_ASSERT_TRUE(co_await through_nas(n, o, w));
    auto asking = ask_the_internet(w.service, pair);

    struct Case {
      const char* what;
      std::function<void()> stop, start;
    };
    const std::string link = "ip link set eth0 ";
    const std::string route = "ip route replace default via " + pair.b + "1";
    const std::vector<Case> cases = {
        {"its daemon killed", [&] { w.nas->signal(SIGKILL), w.nas->wait(); },
         [&] { w.nas = machine_program(w.nas_state, pair.machine); }},
        {"its link down", [&] { pair.machine.ns().sh(link + "down"); },
         [&] { pair.machine.ns().sh(link + "up && " + route); }},
        {"its daemon stopped", [&] { w.nas->signal(SIGTERM), w.nas->wait(); },
         [&] { w.nas = machine_program(w.nas_state, pair.machine); }},
    };
    const std::string silent = "the exit does not answer now; internet traffic stops until it does";
    for (const Case& c : cases) {
      c.stop();
      const auto stopped = Steady::now();
      std::optional<ip::service_answer::ExitState> state;
      const bool told = co_await within(std::chrono::seconds(40), [&]() -> Task<bool> {
        state = co_await w.exit_state();
        co_return state && !state->fourth && state->seventh == std::optional<std::string>(silent);
      });
      const double took = seconds_since(stopped);
      EXPECT_TRUE(told) << c.what << ": " << (state ? state->seventh.value_or("-") : "no state") << "\n" << w.log();
      EXPECT_LT(took, 5.0) << c.what;
      std::printf("%s: told %.1f s later\n", c.what, took);
      c.start();
      EXPECT_TRUE(co_await w.leaving_through_nas()) << c.what << "\n" << w.log();
    }

    asking->signal(SIGTERM);
    asking->wait();
    w.service.program->signal(SIGTERM);
    EXPECT_EQ(w.service.program->wait(), 0) << w.service.program->err();
    w.nas->signal(SIGTERM);
    EXPECT_EQ(w.nas->wait(), 0) << w.nas->err();
    co_await n.stop();
  });
  EXPECT_EQ(pair.computer.stop(), 0) << pair.computer.log();
}

// How many packets from the computer's own address reached the internet
// host: each went beside the exit (through nas they come from nas).
std::uint64_t leaked(const RoutedPair& pair) {
  const std::string listed =
      net::testing::command_output("ip netns exec " + pair.internet->name() + " nft list chain ip leaks in");
  std::smatch m;
  if (!std::regex_search(listed, m, std::regex("packets ([0-9]+)"))) return UINT64_MAX;
  return std::stoull(m[1]);
}

TEST(ExitStops, NoPacketLeavesBesideTheExitWhileEitherProgramRestartsAsItsUnitRestartsIt) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  quorvel::testing::require_program("curl", "curl");
  quorvel::testing::require_program("nft", "nftables");
  RoutedPair pair;
  pair.add_internet(8000);
  pair.internet->sh(
      fmt::format("nft add table ip leaks && "
                  "nft add chain ip leaks in {{ type filter hook input priority 0 \\; }} && "
                  "nft add rule ip leaks in ip saddr {}2 counter",
                  pair.a));
  ASSERT_TRUE(pair.start());
  InNamespace in_router(pair.router);
  ASSERT_TRUE(in_router.entered());
  run([&](auto ex) -> Task<void> {
    World n(ex, with_relay_at(pair.a + "1"));
    Office o = co_await office(n);
    ExitWorld w{pair, {}, {}, {}};
    CO_ASSERT_TRUE(co_await through_nas(n, o, w));
    CO_ASSERT_TRUE(leaked(pair) == 0);
    auto asking = ask_the_internet(w.service, pair);

    const std::string state = "--state-dir '" + pair.computer.state().string() + "'";
    // What systemd's ExecStopPost gets after each end (RestartSec=1 later
    // the unit starts again).
    const std::map<std::string, std::string> clean{
        {"SERVICE_RESULT", "success"}, {"EXIT_CODE", "exited"}, {"EXIT_STATUS", "0"}};
    const std::map<std::string, std::string> killed{
        {"SERVICE_RESULT", "signal"}, {"EXIT_CODE", "killed"}, {"EXIT_STATUS", "KILL"}};
    auto restore = [&](const std::map<std::string, std::string>& env) {
      auto ran = pair.computer.command("restore " + state, env);
      EXPECT_EQ(ran.status, 0) << ran.err;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    };
    struct Case {
      const char* what;
      std::function<Task<void>()> restart;
    };
    const std::vector<Case> cases = {
        {"quorvel-net stopped and started again",
         [&]() -> Task<void> {
           EXPECT_EQ(pair.computer.stop(), 0);
           restore(clean);
           EXPECT_TRUE(pair.computer.start()) << pair.computer.log();
           co_return;
         }},
        {"quorvel-net killed and started again",
         [&]() -> Task<void> {
           pair.computer.kill9();
           restore(killed);
           EXPECT_TRUE(pair.computer.start()) << pair.computer.log();
           co_return;
         }},
        {"quorvel-network stopped and started again",
         [&]() -> Task<void> {
           w.service.program->signal(SIGTERM);
           EXPECT_EQ(w.service.program->wait(), 0) << w.service.program->err();
           co_await real_clock().sleep(std::chrono::seconds(3));
           EXPECT_TRUE(co_await start_service(pair.computer, w.service));
         }},
    };
    for (const Case& c : cases) {
      const std::uint64_t before = leaked(pair);
      co_await c.restart();
      EXPECT_TRUE(co_await w.leaving_through_nas()) << c.what << "\n" << w.log();
      const std::uint64_t out = leaked(pair) - before;
      EXPECT_EQ(out, 0u) << c.what;
      std::printf("%s: %llu packets went out beside the exit\n", c.what, static_cast<unsigned long long>(out));
    }

    asking->signal(SIGTERM);
    asking->wait();
    w.service.program->signal(SIGTERM);
    EXPECT_EQ(w.service.program->wait(), 0) << w.service.program->err();
    w.nas->signal(SIGTERM);
    EXPECT_EQ(w.nas->wait(), 0) << w.nas->err();
    co_await n.stop();
  });
  EXPECT_EQ(pair.computer.stop(), 0) << pair.computer.log();
}

}  // namespace
}  // namespace quorvel::network
