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
#include <string>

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

TEST(RelayPath, ComputerAndMachineBehindNatsReachEachOtherThroughTheRelay) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  quorvel::testing::require_program("ping", "iputils-ping");
  quorvel::testing::require_program("nft", "nftables");
  const int pid = ::getpid();
  const std::string x = "10." + std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(pid & 0xFF) + ".";
  p2p::testing::Netns router("router");
  p2p::testing::Netns nat_a("na");
  p2p::testing::Netns nat_b("nb");
  net::testing::HelperWorld computer("pc");
  net::testing::HelperWorld machine("nas");
  nat_between(router, x + "1/30", nat_a, x + "2/30", computer.ns(), x + "9/30", x + "10/30", x + "9");
  nat_between(router, x + "5/30", nat_b, x + "6/30", machine.ns(), x + "13/30", x + "14/30", x + "13");
  ASSERT_TRUE(computer.start()) << computer.log();
  ASSERT_TRUE(machine.start()) << machine.log();
  // Neither side reaches the other's NAT.
  EXPECT_EQ(computer.in_ns("ping -c 1 -W 1 " + x + "6").find(" 0% packet loss"), std::string::npos);

  InNamespace in_router(router);
  ASSERT_TRUE(in_router.entered());
  run([&](auto ex) -> Task<void> {
    WorldOptions options = world_at(x + "1");
    options.relay = true;
    options.relay_address = x + "1";
    World n(ex, options);
    co_await n.ready();
    Office o = co_await office(n);
    auto pinging = computer_pings_machine(n, std::move(o), computer, machine);
    co_await std::move(pinging);
    co_await n.stop();
  });
}

}  // namespace
}  // namespace quorvel::network
