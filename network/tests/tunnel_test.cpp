// quorvel-network on a computer of its own: a network namespace with the
// real `quorvel-net run` of this build, reached from the test world's
// control plane over a veth pair. The service joins with a ticket, brings
// the tunnel up with its private addresses through quorvel-net's pipe as the
// Client, its programs find the network's machines by name through the
// system's resolver, and when it stops no tunnel, route, nft rule or name
// setting stays behind.
// Needs root.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/tests/program.hpp"
#include "base/tests/temp_dir.hpp"
#include "control/world/world.hpp"
#include "crypto/device_key.hpp"
#include "mesh/control/service_pipe.hpp"
#include "mesh/names/topic.hpp"
#include "proto/network_msg.hpp"
#include "net/tests/helper_world.hpp"
#include "network/tests/computer.hpp"
#include "network/tests/tunnel_world.hpp"
#include "network/tests/service_status.hpp"
#include "p2p/tests/netns.hpp"

namespace quorvel::network {
namespace {

namespace fs = std::filesystem;
using namespace quorvel::testing;
using namespace std::chrono_literals;
using testing::status_when;
using namespace quorvel::network::testing;


TEST(ServiceTunnel, BringsTheTunnelUpWithItsAddressesAndLeavesNothingWhenItStops) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  RoutedComputer routed;
  const std::string& subnet = routed.subnet;
  const p2p::testing::Netns& router = routed.router;
  net::testing::HelperWorld& computer = routed.computer;
  const std::string before = settled_snapshot(computer);
  ASSERT_TRUE(computer.start()) << computer.log();

  std::string nas_name;
  InNamespace in_router(router);
  ASSERT_TRUE(in_router.entered());
  run([&](auto ex) -> Task<void> {
    World n(ex, world_at(subnet + "1"));
    Office o = co_await office(n);
    ComputerService computer_service;
    CO_ASSERT_TRUE(co_await start_and_join(n, computer, computer_service));
    Program& service = *computer_service.program;
    const mesh::ServicePipe& client = computer_service.client;
    auto ready = [](const mesh::ServiceStatus& s) { return s.ready; };
    auto up = co_await status_when(client, ready);
    CO_ASSERT_TRUE(up);
    EXPECT_TRUE(up->ready) << up->problem.value_or("") << "\n" << service.err() << computer.log();
    CO_ASSERT_TRUE(up->addresses);
    EXPECT_EQ(up->problem, std::nullopt);
    EXPECT_TRUE(up->here);
    EXPECT_TRUE(up->machine);
    // The log says the network is on once quorvel-net has the adapter up
    // (the report of it follows the status by a moment).
    for (int i = 0; i < 50 && service.err().find("the private network is on") == std::string::npos; ++i)
      co_await real_clock().sleep(100ms);
    const std::string log = service.err();
    const auto starting = log.find("the private network is starting");
    const auto on = log.find("the private network is on");
    EXPECT_TRUE(starting != std::string::npos && on != std::string::npos && starting < on) << log;
    // The tunnel carries the private IPv6 address the status shows.
    const std::string v6 = up->addresses->v6.to_string();
    const std::string addrs = computer.in_ns("ip -6 addr show dev quorvel0");
    EXPECT_NE(addrs.find(v6), std::string::npos) << v6 << "\n" << addrs;

    // The machine nas is in the map, but no rule gives this computer its
    // ports: the engine answers for it, as prohibited.
    const proto::EndpointId nas_id = o.nas.id();
    std::optional<proto::Map> map = co_await map_holding(n, computer_service, nas_id);
    CO_ASSERT_TRUE(map);
    const std::string nas_v4 = peer_in(*map, nas_id)->v4->to_string();
    const std::string nas_v6 = proto::private_ipv6(map->ranges, nas_id).to_string();
    // Any program there finds the machine by its private name through the
    // system's resolver.
    nas_name = "nas." + map->label + ".quorvel";
    EXPECT_TRUE(net::testing::eventually([&] { return computer.resolv_conf().find("# Quorvel: ") == 0; }))
        << computer.resolv_conf();
    EXPECT_NE(computer.in_ns_resolving("getent ahostsv4 " + nas_name).find(nas_v4 + " "), std::string::npos)
        << computer.resolv_conf() << service.err();
    EXPECT_NE(computer.in_ns_resolving("getent ahostsv6 " + nas_name).find(nas_v6 + " "), std::string::npos);
    EXPECT_NE(computer.in_ns("ping -c 1 -W 5 " + nas_v4).find("Packet filtered"), std::string::npos);
    EXPECT_NE(computer.in_ns("ping -c 1 -W 5 " + nas_v6).find("Administratively prohibited"), std::string::npos);

    // With a rule the engine tries the machine, which does not run: the
    // attempt fails and the packet is answered as host unreachable.
    CO_ASSERT_TRUE(co_await add_port_rule(n, o.alice, "laptop-network", "nas"));
    for (int i = 0; i < 300 && peer_in(*map, nas_id)->ports.ranges.empty(); ++i) {
      co_await real_clock().sleep(100ms);
      if (auto again = mesh::read_network_map(computer_service.state, n.control_id());
          again && peer_in(*again, nas_id)) {
        map = std::move(again);
      }
    }
    EXPECT_FALSE(peer_in(*map, nas_id)->ports.ranges.empty());
    EXPECT_NE(computer.in_ns("ping -c 1 -W 20 " + nas_v4).find("Destination Host Unreachable"), std::string::npos);
    EXPECT_NE(computer.in_ns("ping -c 1 -W 20 " + nas_v6).find("Address unreachable"), std::string::npos);

    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0) << service.err();
    co_await n.stop();
  });
  // quorvel-net takes back what it did for the service once it left.
  EXPECT_TRUE(net::testing::eventually([&] { return computer.snapshot() == before; }))
      << "before:\n" << before << "\nafter:\n" << computer.snapshot() << "\n" << computer.log();
  EXPECT_EQ(computer.in_ns_resolving("env RES_OPTIONS='timeout:1 attempts:1' getent hosts " + nas_name), "")
      << computer.resolv_conf();
  EXPECT_EQ(computer.stop(), 0) << computer.log();
}

}  // namespace
}  // namespace quorvel::network

namespace quorvel::network {
namespace {

using namespace quorvel::network::testing;


// Off until quorveld sends the packets that answer a device's flow back on
// that device's own connection; with that quorveld it passes.
TEST(ServiceTunnel, PingsAMachineByItsPrivateAddresses) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  quorvel::testing::require_program("ping", "iputils-ping");
  RoutedPair pair;
  ASSERT_TRUE(pair.start());

  InNamespace in_router(pair.router);
  ASSERT_TRUE(in_router.entered());
  run([&](auto ex) -> Task<void> {
    World n(ex, world_at(pair.a + "1"));
    Office o = co_await office(n);
    auto pinging = computer_pings_machine(n, std::move(o), pair.computer, pair.machine);
    co_await std::move(pinging);
    co_await n.stop();
  });
}

}  // namespace
}  // namespace quorvel::network
