// The private network's own ranges, which the forwarder never forwards
// into: the map's two ranges and the block quorvel-net reports the network
// takes on this computer, published again as each of them changes.

#include <gtest/gtest.h>

#include "crypto/ed25519.hpp"
#include "daemon/packets/packet_path.hpp"

namespace quorvel::daemon {
namespace {

proto::IpAddr ip(const char* text) { return *proto::IpAddr::parse(text); }

TEST(PrivateRanges, TheBlockUsedOnThisComputerIsAsPrivateAsTheNetworksOwn) {
  Packets packets;
  packets.agent.trust = std::make_shared<Trust>(std::set<proto::EndpointId>{});
  packets.forwarder = std::make_shared<Forwarder>();
  packets.forwarder->trust = packets.agent.trust;
  proto::Map map;
  map.ranges.v4.octets = ip("100.80.0.0").v4_octets();
  map.ranges.v6.octets = ip("fd5a:1:2::").v6_octets();
  map.me.id = crypto::SecretKey::generate().public_key();
  apply_network_map(packets, map);
  mesh::ip::Adapter adapter;
  quorvel::ip::net_message::AdapterState reported;
  reported.here = proto::Ipv4Addr{ip("192.168.100.7").v4_octets()};
  adapter.state.set(reported);
  publish_private_ranges(packets, adapter);

  const std::optional<std::string> private_network = "it belongs to the private network";
  const auto problem = [&](const char* address) { return forward_destination_problem(*packets.forwarder, ip(address)); };
  for (const char* address : {"100.80.0.9", "100.80.15.254", "fd5a:1:2:77::1", "192.168.96.0", "192.168.111.255"})
    EXPECT_EQ(problem(address), private_network) << address;
  for (const char* address : {"100.80.16.1", "fd5a:1:3::1", "192.168.95.255", "192.168.112.0"})
    EXPECT_NE(problem(address), private_network) << address;

  // quorvel-net went away: its block is no longer the network's here.
  adapter.state.set(mesh::ip::LinkFailure{"the network service stopped"});
  publish_private_ranges(packets, adapter);
  EXPECT_NE(problem("192.168.100.1"), private_network);
  EXPECT_EQ(problem("100.80.0.9"), private_network);
}

}  // namespace
}  // namespace quorvel::daemon
