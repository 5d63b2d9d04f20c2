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
#include "ip/net_pipe_client.hpp"
#include "mesh/control/trust_client.hpp"
#include "network/tests/exit_world.hpp"

namespace quorvel::network {
namespace {

using namespace quorvel::network::testing;
using Steady = std::chrono::steady_clock;

// The exit stops three ways while the computer's programs keep asking the
// internet: the service tells that it does not answer (a silent one before
// its link ends for the silence, which takes the connection's own limit and
// a move to the relay first), and keeps telling it, through the link's end
// and the tries that follow, until the exit is back. How soon it tells is
// the exit_silence benchmark's figure. Then the same while the computer is
// idle: nothing goes into its tunnel, not even the service's own questions
// to the exit's name server. The service tries the exit again by itself and
// tells that traffic leaves through it within moments of its return, where
// it waited for the next packet to try.
TEST(ExitStops, AnExitThatStopsAnsweringIsToldUntilItIsBackAndItsReturnAlsoWhileTheComputerIsIdle) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  quorvel::testing::require_program("curl", "curl");
  quorvel::testing::require_program("nft", "nftables");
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

    std::optional<ip::service_answer::ExitState> state;
    auto told = [&]() -> Task<bool> {
      state = co_await w.exit_state();
      co_return state && !state->fourth && state->seventh == std::optional<std::string>(exit_silent_text);
    };
    auto shown = [&] { return state ? state->fourth.value_or("-") + ": " + state->seventh.value_or("-") : "no state"; };
    for (const ExitStop& c : exit_stops(pair, w.nas, w.nas_state)) {
      const std::size_t ended_before = count_of(link_ended_text, w.service.program->err());
      c.stop();
      const auto stopped = Steady::now();
      const bool said = co_await within(std::chrono::seconds(40), told);
      const double took = seconds_since(stopped);
      EXPECT_TRUE(said) << c.what << ": " << shown() << "\n" << w.log();
      if (c.silent) {
        EXPECT_EQ(count_of(link_ended_text, w.service.program->err()), ended_before)
            << c.what << ": told only once the link had ended\n"
            << w.log();
      }
      EXPECT_NE(w.service.program->err().find("the exit does not answer machine="), std::string::npos) << c.what;
      // Past the link's end for the silence and into the tries after it.
      const auto hold_until = Steady::now() + std::chrono::seconds(12);
      bool kept = true;
      while (kept && Steady::now() < hold_until) {
        kept = co_await told();
        co_await real_clock().sleep(std::chrono::milliseconds(100));
      }
      EXPECT_TRUE(kept) << c.what << ": " << shown() << " " << seconds_since(stopped) << " s after the stop\n"
                        << w.log();
      std::printf("%s: told %.1f s later\n", c.what, took);
      c.start();
      EXPECT_TRUE(co_await w.leaving_through_nas()) << c.what << "\n" << w.log();
    }

    asking->signal(SIGTERM);
    asking->wait();
    pair.computer.ns().sh(fmt::format(
        "nft add table inet idle && nft add chain inet idle out {{ type filter hook output priority 0 \\; }} && "
        "nft add rule inet idle out oifname {} drop",
        proto::private_network_tunnel));
    auto through = [&](std::optional<std::string> exit) {
      return [&, exit]() -> Task<bool> {
        state = co_await w.exit_state();
        co_return state && state->fourth == exit;
      };
    };
    for (const ExitStop& c : exit_stops(pair, w.nas, w.nas_state)) {
      c.stop();
      EXPECT_TRUE(co_await within(std::chrono::seconds(40), through(std::nullopt))) << c.what << "\n" << w.log();
      c.start();
      const auto back = Steady::now();
      const bool again = co_await within(std::chrono::seconds(90), through("nas"));
      const double took = seconds_since(back);
      EXPECT_TRUE(again) << c.what << ": " << shown() << "\n" << w.log();
      EXPECT_LT(took, 30.0) << c.what;
      std::printf("%s while idle: told back %.1f s after its return\n", c.what, took);
    }
    w.stop();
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
    w.stop();
    co_await n.stop();
  });
  EXPECT_EQ(pair.computer.stop(), 0) << pair.computer.log();
}

// quorvel-net stopped by hand as its unit stops it while nas is the exit:
// its kill switch stays, and the service says so (what holds the traffic,
// and that nothing leaves through nas) instead of naming nas as the way
// out. A restore by hand takes the kill switch away: the traffic leaves
// directly, and the service says that, until quorvel-net is back and sends
// it through nas again. Stopped again, the service keeps telling the kill
// switch also once Directly is chosen while quorvel-net is gone;
// quorvel-net back, it lets the traffic out directly, and the service says
// that too. Meanwhile the service names quorvel-net as what does not run.
TEST(ExitStops, AStoppedQuorvelNetKeepsItsKillSwitchUntilARestoreAndTheServiceSaysWhatHolds) {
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
    const std::string directly = "hello from the internet, you are " + pair.a + "2\n";
    const std::string held =
        "quorvel-net does not answer, and its kill switch stops internet traffic until it runs again";
    std::optional<ip::service_answer::ExitState> state;
    auto says = [&](std::string exit, bool blocked, std::optional<std::string> through,
                    std::optional<std::string> problem) {
      return [&, exit, blocked, through, problem]() -> Task<bool> {
        state = co_await w.exit_state();
        co_return state && state->exit == exit && state->sixth == blocked && state->fourth == through &&
            state->seventh == problem;
      };
    };
    auto shown = [&] {
      return state ? fmt::format("exit={} blocked={} through={} problem={}", state->exit, state->sixth,
                                 state->fourth.value_or("-"), state->seventh.value_or("-"))
                   : std::string("no state");
    };

    EXPECT_TRUE(stop_as_its_unit_does(pair.computer));
    EXPECT_TRUE(co_await within(std::chrono::seconds(30), says("nas", true, std::nullopt, held))) << shown();
    EXPECT_EQ(w.fetched(), "") << "internet traffic left while quorvel-net was gone";
    auto status = co_await status_when(w.service.client, [](const mesh::ServiceStatus& s) {
      return s.problem == std::string(ip::net_not_running_text);
    });
    EXPECT_TRUE(status && status->problem == std::string(ip::net_not_running_text) && status->net_unreached == true)
        << (status ? status->problem.value_or("-") : "no status");

    // The restore by hand, as the person runs it.
    const auto by_hand = pair.computer.command("restore --state-dir '" + pair.computer.state().string() + "'");
    EXPECT_EQ(by_hand.status, 0) << by_hand.err;
    const std::string open =
        "quorvel-net does not answer, so internet traffic leaves this computer directly until it runs again";
    EXPECT_TRUE(co_await within(std::chrono::seconds(30), says("nas", false, std::nullopt, open))) << shown();
    EXPECT_EQ(w.fetched(), directly);
    EXPECT_TRUE(pair.computer.start()) << pair.computer.log();
    EXPECT_TRUE(co_await w.leaving_through_nas()) << w.log();

    EXPECT_TRUE(stop_as_its_unit_does(pair.computer));
    EXPECT_TRUE(co_await within(std::chrono::seconds(30), says("nas", true, std::nullopt, held))) << shown();

    // Directly chosen meanwhile: quorvel-net cannot hear it, its kill switch
    // still holds.
    auto chosen = co_await mesh::set_service_exit(w.service.client, "off");
    EXPECT_TRUE(chosen && *chosen) << (chosen ? "no answer" : chosen.error().text());
    EXPECT_TRUE(co_await within(std::chrono::seconds(30), says("off", true, std::nullopt, held))) << shown();
    EXPECT_EQ(w.fetched(), "");

    // quorvel-net back: it takes the choice, and the traffic leaves directly.
    EXPECT_TRUE(pair.computer.start()) << pair.computer.log();
    EXPECT_TRUE(co_await within(std::chrono::seconds(30), says("off", false, std::nullopt, std::nullopt))) << shown();
    EXPECT_TRUE(co_await within(std::chrono::seconds(30), [&]() -> Task<bool> { co_return w.fetched() == directly; }))
        << w.fetched() << "\n" << w.log();

    w.stop();
    co_await n.stop();
  });
  EXPECT_EQ(pair.computer.stop(), 0) << pair.computer.log();
}

}  // namespace
}  // namespace quorvel::network
