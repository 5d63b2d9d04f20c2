// The admission of packets from the tunnel, as the pipe's reader does it one
// packet after another with what it keeps between them, and this machine's
// addresses as an incoming link's reader keeps them: the packet right after
// a change of the rules or of the map is judged by the new ones.

#include <gtest/gtest.h>

#include "crypto/ed25519.hpp"
#include "daemon/packets/packet_path.hpp"

namespace quorvel::daemon {
namespace {

namespace qip = quorvel::ip;

proto::Ipv4Addr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return {{a, b, c, d}}; }

// A TCP connection attempt from `from`:`port` to `to`:`to_port`.
Packet syn(proto::Ipv4Addr from, std::uint16_t port, proto::Ipv4Addr to, std::uint16_t to_port) {
  std::vector<std::uint8_t> tcp(20);
  tcp[0] = static_cast<std::uint8_t>(port >> 8);
  tcp[1] = static_cast<std::uint8_t>(port);
  tcp[2] = static_cast<std::uint8_t>(to_port >> 8);
  tcp[3] = static_cast<std::uint8_t>(to_port);
  tcp[12] = 5 << 4;
  tcp[13] = qip::tcp_syn;
  return *qip::wrap_in_ip(from.ip(), to.ip(), 6, tcp, 16);
}

qip::Conversation conversation(proto::Ipv4Addr from, std::uint16_t port, proto::Ipv4Addr to, std::uint16_t to_port) {
  return {qip::FlowProtocol::tcp, {from.ip(), port}, {to.ip(), to_port}};
}

struct Machines {
  proto::EndpointId me = crypto::SecretKey::generate().public_key();
  proto::EndpointId other = crypto::SecretKey::generate().public_key();
  proto::Ipv4Addr own = v4(100, 80, 0, 1);
  proto::Ipv4Addr peer = v4(100, 80, 0, 2);
  Packets packets;

  Machines() {
    packets.agent.trust = std::make_shared<Trust>(std::set<proto::EndpointId>{});
    grant({{80, 80}});
    apply_network_map(packets, map(peer));
  }
  proto::Map map(proto::Ipv4Addr at) const { return map(own, at); }
  proto::Map map(proto::Ipv4Addr mine, proto::Ipv4Addr at) const {
    proto::Map m;
    m.ranges.v4 = v4(100, 80, 0, 0);
    m.me.id = me;
    m.me.v4 = mine;
    proto::Peer p;
    p.id = other;
    p.v4 = at;
    m.peers.push_back(p);
    return m;
  }
  void grant(std::vector<proto::PortRange> outbound) {
    packets.agent.trust->set_signed(SignedAccess{});
    packets.agent.trust->set_machines({{{other, MachineGrant{{}, std::move(outbound), std::nullopt}}}, std::nullopt});
    rebuild_peer_routes(packets);
  }
  // Whether the link to the other machine has the flow.
  bool has_flow(const qip::Conversation& c) {
    auto& inner = *packets.inner;
    std::lock_guard lock(inner.links_mutex);
    auto it = inner.links.find(other);
    return it != inner.links.end() && it->second.flows.flow_of(c) != nullptr;
  }
};

TEST(OutgoingAdmission, ThePacketAfterAChangeOfTheRulesOrTheMapIsJudgedByTheNewOnes) {
  Machines m;
  OutgoingTurn turn;
  auto admit = [&](Packet p) {
    admit_outgoing_packet(m.packets, std::move(p), turn);
    release_held_datagrams(turn);
  };
  admit(syn(m.own, 1000, m.peer, 80));
  admit(syn(m.own, 1001, m.peer, 80));
  admit(syn(m.own, 1002, m.peer, 443));
  EXPECT_TRUE(m.has_flow(conversation(m.own, 1000, m.peer, 80)));
  EXPECT_TRUE(m.has_flow(conversation(m.own, 1001, m.peer, 80)));
  EXPECT_FALSE(m.has_flow(conversation(m.own, 1002, m.peer, 443)));

  // The rules now give 443 instead of 80.
  m.packets.agent.trust->set_machines({{{m.other, MachineGrant{{}, {{443, 443}}, std::nullopt}}}, std::nullopt});
  admit(syn(m.own, 1003, m.peer, 80));
  admit(syn(m.own, 1004, m.peer, 443));
  EXPECT_FALSE(m.has_flow(conversation(m.own, 1003, m.peer, 80)));
  EXPECT_TRUE(m.has_flow(conversation(m.own, 1004, m.peer, 443)));

  // The other machine moved: its old address leads nowhere, its new one to it.
  const proto::Ipv4Addr moved = v4(100, 80, 0, 3);
  apply_network_map(m.packets, m.map(moved));
  admit(syn(m.own, 1005, m.peer, 443));
  admit(syn(m.own, 1006, moved, 443));
  EXPECT_FALSE(m.has_flow(conversation(m.own, 1005, m.peer, 443)));
  EXPECT_TRUE(m.has_flow(conversation(m.own, 1006, moved, 443)));

  // This machine moved: what comes from its old address is not its own.
  const proto::Ipv4Addr mine = v4(100, 80, 0, 9);
  apply_network_map(m.packets, m.map(mine, moved));
  admit(syn(m.own, 1008, moved, 443));
  admit(syn(mine, 1009, moved, 443));
  EXPECT_FALSE(m.has_flow(conversation(m.own, 1008, moved, 443)));
  EXPECT_TRUE(m.has_flow(conversation(mine, 1009, moved, 443)));

  // The machine is removed: nothing goes to anyone.
  m.packets.agent.trust->set_removed(true);
  admit(syn(mine, 1007, moved, 443));
  EXPECT_FALSE(m.has_flow(conversation(mine, 1007, moved, 443)));
}

TEST(OutgoingAdmission, KeptOwnAddressesFollowTheMapAndTheRulesAtOnce) {
  Machines m;
  KeptOwnAddresses kept;
  auto own_v4 = [&] {
    const auto& own = own_private_addresses(m.packets, kept);
    return own ? own->v4 : std::nullopt;
  };
  EXPECT_EQ(own_v4(), m.own);
  EXPECT_EQ(own_v4(), m.own);
  apply_network_map(m.packets, m.map(v4(100, 80, 0, 9), m.peer));
  EXPECT_EQ(own_v4(), v4(100, 80, 0, 9));
  // The signed rules number this machine: its address is the number's.
  m.packets.agent.trust->set_signed(SignedAccess{});
  m.packets.agent.trust->set_machines({{{m.other, MachineGrant{{}, {{443, 443}}, std::nullopt}}}, 7});
  EXPECT_EQ(own_v4(), v4(100, 80, 0, 7));
}

}  // namespace
}  // namespace quorvel::daemon
