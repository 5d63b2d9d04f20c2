// Ways that fall silent: the computer's quorvel-network loses the control
// plane, or a machine it pings, when the computer's namespace drops every
// packet to and from that address (as a frozen machine or a cut cable
// would: nothing answers and no ICMP says so), and finds it again once the
// packets pass. The machine is quorveld in a namespace of its own, both
// behind a router that holds the world's control plane. Needs root.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "network/tests/tunnel_world.hpp"

namespace quorvel::network {
namespace {

using namespace quorvel::network::testing;
using Steady = std::chrono::steady_clock;

double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

// Every packet to and from `address` dropped in the namespace of `at`.
void cut_off(const net::testing::HelperWorld& at, const std::string& address) {
  at.ns().sh(
      fmt::format("nft add table inet cut && "
                  "nft add chain inet cut in {{ type filter hook input priority -10 \\; }} && "
                  "nft add rule inet cut in ip saddr {0} drop && "
                  "nft add chain inet cut out {{ type filter hook output priority -10 \\; }} && "
                  "nft add rule inet cut out ip daddr {0} drop",
                  address));
}
void let_through(const net::testing::HelperWorld& at) { at.ns().sh("nft delete table inet cut"); }

TEST(Silence, ASilentControlPlaneOrMachineIsNoticedBeforeItsIdleTimeAndFoundSoonAfterTheWayIsBack) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  quorvel::testing::require_program("ping", "iputils-ping");
  quorvel::testing::require_program("nft", "nftables");
  RoutedPair pair;
  ASSERT_TRUE(pair.start());

  InNamespace in_router(pair.router);
  ASSERT_TRUE(in_router.entered());
  run([&](auto ex) -> Task<void> {
    World n(ex, world_at(pair.a + "1"));
    Office o = co_await office(n);
    ComputerService service;
    auto nas = co_await serve_nas_for(n, o, pair.computer, pair.machine, service);
    CO_ASSERT_TRUE(nas);
    const auto ping_program = start_ping(service, pair.computer, nas->v4);
    const Program& ping = *ping_program;
    CO_ASSERT_TRUE(net::testing::eventually([&] { return ping_answers(ping) >= 3; }));
    auto status = [&]() -> Task<std::optional<mesh::ServiceStatus>> {
      auto asked = co_await mesh::service_state(service.client);
      if (!asked || !*asked) co_return std::nullopt;
      co_return **asked;
    };
    auto answers = [&](bool wanted) {
      return [&, wanted]() -> Task<bool> {
        auto s = co_await status();
        co_return s && s->server_answers == wanted;
      };
    };
    CO_ASSERT_TRUE(co_await within(std::chrono::seconds(30), answers(true)));

    struct Case {
      const char* what;
      std::string address;
      // The service has noticed; the way carries again.
      std::function<Task<bool>()> lost, found;
      std::string said;  // in the service's log once it noticed
      // Noticed for the silence, before the connection's idle time would
      // have ended it (30 s for the control plane's watch, 15 s for a
      // machine's link): its keep-alive and answer limit take 4 to 9 s.
      double lost_within_s;
    };
    std::size_t answered_before = 0;
    std::size_t lines_before = 0;
    const std::string disconnected = "disconnected: it does not answer";
    auto count_lines = [&](const std::string& text) {
      const std::string err = service.program->err();
      std::size_t count = 0;
      for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++count;
      return count;
    };
    const std::vector<Case> cases = {
        {"the control plane", pair.a + "1", answers(false), answers(true),
         "no connection to the control plane: the control plane does not answer", 20.0},
        {"the machine", pair.b + "2", [&]() -> Task<bool> { co_return count_lines(disconnected) > lines_before; },
         [&]() -> Task<bool> { co_return ping_answers(ping) > answered_before + 2; }, disconnected, 12.0},
    };
    for (const Case& c : cases) {
      lines_before = count_lines(disconnected);
      cut_off(pair.computer, c.address);
      const auto cut = Steady::now();
      const bool lost = co_await within(std::chrono::seconds(45), c.lost);
      const double lost_s = seconds_since(cut);
      EXPECT_TRUE(lost) << c.what << "\n" << service.program->err();
      EXPECT_LT(lost_s, c.lost_within_s) << c.what << "\n" << service.program->err();
      EXPECT_NE(service.program->err().find(c.said), std::string::npos) << c.what << "\n" << service.program->err();
      // The way comes back in the middle of the attempt that began once the
      // loss was noticed, long after that attempt's first flight went out.
      co_await real_clock().sleep(std::chrono::seconds(8));
      answered_before = ping_answers(ping);
      let_through(pair.computer);
      const auto back = Steady::now();
      const bool found = co_await within(std::chrono::seconds(45), c.found);
      const double found_s = seconds_since(back);
      EXPECT_TRUE(found) << c.what << "\n" << service.program->err();
      EXPECT_LT(found_s, 5.0) << c.what << "\n" << service.program->err();
      std::printf("%s: lost after %.1f s without an answer, found %.1f s after the way was back\n", c.what, lost_s,
                  found_s);
    }

    ping_program->signal(SIGINT);
    ping_program->wait();
    service.program->signal(SIGTERM);
    EXPECT_EQ(service.program->wait(), 0) << service.program->err();
    nas->daemon->signal(SIGTERM);
    EXPECT_EQ(nas->daemon->wait(), 0) << nas->daemon->err();
    co_await n.stop();
  });
  EXPECT_EQ(pair.computer.stop(), 0) << pair.computer.log();
}

}  // namespace
}  // namespace quorvel::network
