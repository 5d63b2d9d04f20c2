// A computer and a machine, each behind a NAT of its own (nftables
// masquerade in a namespace between it and the router), with no route
// between the NATs: the router does not forward, and only its own address,
// where the world's control plane and relay listen, is reachable from both
// sides. The computer's pings to the machine's private addresses can then
// only travel through the relay. Needs root.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>

#include "base/clock.hpp"
#include "network/tests/tunnel_world.hpp"

namespace quorvel::network {
namespace {

using namespace quorvel::network::testing;
using namespace std::chrono_literals;

TEST(RelayPath, ComputerAndMachineBehindNatsReachEachOtherThroughTheRelay) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  quorvel::testing::require_program("ping", "iputils-ping");
  quorvel::testing::require_program("nft", "nftables");
  NattedPair pair;
  ASSERT_TRUE(pair.start());
  // Neither side reaches the other's NAT.
  EXPECT_EQ(pair.computer.in_ns("ping -c 1 -W 1 " + pair.a + "6").find(" 0% packet loss"), std::string::npos);

  InNamespace in_router(pair.router);
  ASSERT_TRUE(in_router.entered());
  run([&](auto ex) -> Task<void> {
    World n(ex, with_relay_at(pair.a + "1"));
    co_await n.ready();
    Office o = co_await office(n);
    auto pinging = computer_pings_machine(n, std::move(o), pair.computer, pair.machine);
    co_await std::move(pinging);
    co_await n.stop();
  });
}

// The computer and the machine behind NATs, which masquerade and do
// nothing else, as ordinary Linux routers do. With the router between the
// NATs at first dropping what it would forward between them (nftables),
// the link starts through the relay on the router and moves to the direct
// way (the NATs' outside addresses, which the relay's address discovery
// tells each side) once the router forwards, while the computer's ping
// goes on. With the router forwarding from the start, the link is direct
// within seconds of its first answer: neither side's first packets may
// reach the other's NAT before the other sent anything its way, or that NAT
// keeps an entry that makes it map the other's own packets anew.
TEST(RelayPath, ALinkBehindNatsGoesDirectWhenTheWayOpensAndWithinSecondsWhereItIsOpenFromTheStart) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  quorvel::testing::require_program("ping", "iputils-ping");
  quorvel::testing::require_program("nft", "nftables");
  for (const bool shut_at_first : {true, false}) {
    SCOPED_TRACE(shut_at_first ? "the way opens later" : "the way is open from the start");
    NattedPair pair;
    pair.router.forward();
    if (shut_at_first) {
      pair.router.sh("nft add table inet closed && nft add chain inet closed pass { type filter hook forward "
                     "priority 0 \\; } && nft add rule inet closed pass drop");
      EXPECT_EQ(pair.computer.in_ns("ping -c 1 -W 1 " + pair.a + "6").find(" 0% packet loss"), std::string::npos);
    }
    ASSERT_TRUE(pair.start());

    InNamespace in_router(pair.router);
    ASSERT_TRUE(in_router.entered());
    run([&](auto ex) -> Task<void> {
      World n(ex, with_relay_at(pair.a + "1"));
      co_await n.ready();
      Office o = co_await office(n);
      const proto::EndpointId nas_id = o.nas.id();
      ComputerService service;
      auto nas = co_await serve_nas_for(n, o, pair.computer, pair.machine, service);
      CO_ASSERT_TRUE(nas);
      const auto ping_program = start_ping(service, pair.computer, nas->v4);
      const Program& ping = *ping_program;
      auto answered = [&](std::size_t count) {
        return net::testing::eventually([&] { return ping_answers(ping) >= count; });
      };
      auto reported = [&](auto pred) {
        return net::testing::eventually([&] { return pred(nas_link_way(n, nas_id)); });
      };
      auto relayed = [](const std::optional<proto::Way>& w) {
        return w && std::holds_alternative<proto::way::Relayed>(*w);
      };
      auto direct = [](const std::optional<proto::Way>& w) {
        return w && std::holds_alternative<proto::way::Direct>(*w);
      };
      EXPECT_TRUE(answered(1)) << ping.out() << service.program->err() << nas->daemon->err();
      const auto linked = std::chrono::steady_clock::now();
      EXPECT_TRUE(answered(3)) << ping.out() << service.program->err() << nas->daemon->err();
      if (shut_at_first) {
        EXPECT_TRUE(reported(relayed)) << nas->daemon->err();
        pair.router.sh("nft delete table inet closed");
      }
      EXPECT_TRUE(reported(direct)) << nas->daemon->err();
      if (!shut_at_first) {
        // The machine reports its halves every 5 seconds; the move takes
        // a fraction of a second on a quiet machine.
        EXPECT_LT(std::chrono::steady_clock::now() - linked, 20s);
      }
      const std::size_t moved = ping_answers(ping);
      EXPECT_TRUE(answered(moved + 5)) << ping.out() << service.program->err() << nas->daemon->err();

      ping_program->signal(SIGINT);
      ping_program->wait();
      std::printf("%s\n", ping.out().substr(ping.out().rfind("---")).c_str());
      service.program->signal(SIGTERM);
      EXPECT_EQ(service.program->wait(), 0) << service.program->err();
      nas->daemon->signal(SIGTERM);
      EXPECT_EQ(nas->daemon->wait(), 0) << nas->daemon->err() << pair.machine.log();
      co_await n.stop();
    });
  }
}

}  // namespace
}  // namespace quorvel::network
