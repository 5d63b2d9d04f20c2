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

// A NAT namespace between `inside` and the router: its outside address
// `out_addr` on a veth to the router, its inside address `in_addr`, and
// every packet from inside leaves with its outside address.
void nat_between(const p2p::testing::Netns& router, const std::string& router_addr, const p2p::testing::Netns& nat,
                 const std::string& out_addr, const p2p::testing::Netns& inside, const std::string& in_addr,
                 const std::string& inside_addr, const std::string& gateway) {
  const std::string tag = nat.name().substr(nat.name().size() - 2);
  p2p::testing::link(router, "r" + tag, router_addr, nat, "eth0", out_addr);
  p2p::testing::link(nat, "in0", in_addr, inside, "eth0", inside_addr);
  nat.forward();
  nat.sh("nft add table ip nat && nft add chain ip nat post { type nat hook postrouting priority 100 \\; } && "
         "nft add rule ip nat post oifname eth0 masquerade");
  nat.sh("ip route add default via " + router_addr.substr(0, router_addr.find('/')));
  inside.sh("ip route add default via " + gateway);
}

// The pair, each behind a NAT of its own, the NATs on /30s to the router at
// `a` + "1" and + "5".
struct NattedPair : HelperPair {
  NattedPair() {
    nat_between(router, a + "1/30", nat_a, a + "2/30", computer.ns(), a + "9/30", a + "10/30", a + "9");
    nat_between(router, a + "5/30", nat_b, a + "6/30", machine.ns(), a + "13/30", a + "14/30", a + "13");
  }
  p2p::testing::Netns nat_a{"na"};
  p2p::testing::Netns nat_b{"nb"};
};

WorldOptions world_with_relay_at(const std::string& address) {
  WorldOptions options = world_at(address);
  options.relay = true;
  options.relay_address = address;
  return options;
}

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
    World n(ex, world_with_relay_at(pair.a + "1"));
    co_await n.ready();
    Office o = co_await office(n);
    auto pinging = computer_pings_machine(n, std::move(o), pair.computer, pair.machine);
    co_await std::move(pinging);
    co_await n.stop();
  });
}

// The way that nas reported for its link with the computer, as the control
// server keeps it; none before the first report.
std::optional<proto::Way> nas_link_way(World& n, const proto::EndpointId& nas) {
  for (const auto& c : n.stored_halves()) {
    const auto* other = std::get_if<proto::other_end::Device>(&c.b);
    if (!other || (c.a != nas && other->id != nas)) continue;
    const auto& half = c.a == nas ? c.from_a : c.from_b;
    if (half && half->half.state == proto::HalfState::Open) return half->half.way;
  }
  return std::nullopt;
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
      World n(ex, world_with_relay_at(pair.a + "1"));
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
