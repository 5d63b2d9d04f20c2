/*
 * Drives a FlowTable and PrivateAddresses with hand-built packet summaries. The helpers make a
 * packet from "me" to "them" and its mirror image, and the tests feed these to open_flow and
 * match_reply and then ask find_flow what is still there. Time is an argument of each call, so
 * idle limits of up to a day are checked without sleeping, by adding seconds to a zero start. Each
 * table test starts with an empty table of its own, and within a test the calls build on one
 * another in order.
 */
#include "ip/flow_table.hpp"

#include <gtest/gtest.h>

namespace quorvel::ip {
namespace {

using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so the text must be a valid address literal.
proto::IpAddr ip(const char* text) { return *proto::IpAddr::parse(text); }

const PrivateAddresses me{proto::Ipv4Addr{{100, 96, 0, 5}}, proto::Ipv6Addr{{0xfd, 1}}};
const PrivateAddresses them{proto::Ipv4Addr{{100, 96, 0, 9}}, proto::Ipv6Addr{{0xfd, 2}}};
const std::vector<proto::PortRange> ssh{{22, 22}};

// Addresses stand in the summary twice, as source and destination and inside the conversation. A
// test that changes one has to change the other to keep the packet consistent.
FlowSummary flow(FlowProtocol protocol, std::uint16_t sport, std::uint16_t dport, std::uint8_t flags = 0,
                 bool opens = true) {
  FlowSummary f;
  f.source = me.v4->ip();
  f.destination = them.v4->ip();
  f.conversation = {protocol, {f.source, sport}, {f.destination, dport}};
  f.opens = opens;
  f.tcp_flags = flags;
  return f;
}
// Swaps the addresses and reverses the conversation, so 40000 to 22 becomes 22 to 40000. Only an
// echo reply is marked as not opening; a TCP or UDP reply could open a flow by its form alone.
FlowSummary reply_to(const FlowSummary& f, std::uint8_t flags = 0) {
  FlowSummary r = f;
  std::swap(r.source, r.destination);
  r.conversation = f.conversation.reversed();
  r.tcp_flags = flags;
  r.opens = f.conversation.protocol != FlowProtocol::echo;
  return r;
}

TEST(PrivateAddresses, HoldOnlyTheirOwnAddressOfEachFamily) {
  // With no IPv4 address set, this side must hold no IPv4 address at all, not even 100.96.0.5.
  const PrivateAddresses v6_only{std::nullopt, proto::Ipv6Addr{{0xfd, 1}}};
  struct Case {
    const char* address;
    bool by_me;
    bool by_v6_only;
  } cases[] = {
      {"100.96.0.5", true, false},
      {"100.96.0.9", false, false},
      {"fd01::", true, true},
      {"fd02::", false, false},
      // The same first octets in the other family are another address.
      {"253.1.0.0", false, false},
      {"::ffff:100.96.0.5", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(me.holds(ip(c.address)), c.by_me) << c.address;
    EXPECT_EQ(v6_only.holds(ip(c.address)), c.by_v6_only) << c.address;
  }
}

TEST(FlowTable, IdleLimitsByProtocolAndProgress) {
  const SteadyTime t0{};
  FlowTable table;
  auto tcp = flow(FlowProtocol::tcp, 40000, 22, tcp_syn);
  EXPECT_EQ(table.open_flow(tcp, me, them, ssh, t0).outcome, FlowOutcome::opened);
  EXPECT_EQ(table.open_flow(tcp, me, them, ssh, t0).outcome, FlowOutcome::known);
  // The SYN and the answering SYN-ACK have both passed by now, and the flow then lives for 86400
  // s. The limit is exclusive: found at 86399 s, gone at 86400 s.
  EXPECT_EQ(table.match_reply(reply_to(tcp, tcp_syn | tcp_ack), t0), FlowOutcome::known);
  EXPECT_TRUE(table.find_flow(tcp.conversation, t0 + 86399s));
  EXPECT_FALSE(table.find_flow(tcp.conversation, t0 + 86400s));
  // After a FIN only 120 s are left.
  table.open_flow(flow(FlowProtocol::tcp, 40000, 22, tcp_fin | tcp_ack), me, them, ssh, t0 + 10s);
  // The FIN was seen at 10 s, so the flow ends at 10 + 120 = 130 s and 129 s is the last whole
  // second it is found.
  EXPECT_TRUE(table.find_flow(tcp.conversation, t0 + 129s));
  EXPECT_FALSE(table.find_flow(tcp.conversation, t0 + 130s));

  // The ssh range would refuse port 53, so the UDP and echo flows get every port.
  std::vector<proto::PortRange> all{{1, 65535}};
  auto u = flow(FlowProtocol::udp, 5000, 53);
  table.open_flow(u, me, them, all, t0);
  EXPECT_TRUE(table.find_flow(u.conversation, t0 + 179s));
  EXPECT_FALSE(table.find_flow(u.conversation, t0 + 180s));
  auto e = flow(FlowProtocol::echo, 7, 7);
  table.open_flow(e, me, them, all, t0);
  EXPECT_TRUE(table.find_flow(e.conversation, t0 + 29s));
  EXPECT_FALSE(table.find_flow(e.conversation, t0 + 30s));
}

TEST(FlowTable, RefusalsAndReplies) {
  const SteadyTime t0{};
  FlowTable table;
  auto e = flow(FlowProtocol::echo, 7, 7);
  // With no port range allowed even an echo is refused, and the refusal leaves no flow behind for
  // the reply to match.
  EXPECT_EQ(table.open_flow(e, me, them, {}, t0).outcome, FlowOutcome::port_refused);
  EXPECT_EQ(table.match_reply(reply_to(e), t0), FlowOutcome::refused);

  std::vector<proto::PortRange> wide{{1, 100}};
  auto web = flow(FlowProtocol::tcp, 40000, 80, tcp_syn);
  EXPECT_EQ(table.open_flow(web, me, them, wide, t0).outcome, FlowOutcome::opened);
  // The same conversation is checked again under narrower ranges: 80 lies in 1-100 but not in
  // 22-22. The known flow is not merely refused but removed, as the lookup below shows.
  auto r = table.open_flow(web, me, them, ssh, t0);
  EXPECT_EQ(r.outcome, FlowOutcome::port_refused);
  EXPECT_EQ(r.conversation, web.conversation);
  EXPECT_FALSE(table.find_flow(web.conversation, t0));

  // A source that is not this side's address.
  auto spoofed = flow(FlowProtocol::tcp, 40000, 22, tcp_syn);
  spoofed.source = ip("100.96.0.6");
  spoofed.conversation.from.ip = spoofed.source;
  EXPECT_EQ(table.open_flow(spoofed, me, them, ssh, t0).outcome, FlowOutcome::refused);

  // An echo reply does not open; a reply to nothing is refused.
  EXPECT_EQ(table.open_flow(flow(FlowProtocol::echo, 7, 7, 0, false), me, them, ssh, t0).outcome,
            FlowOutcome::refused);
  EXPECT_EQ(table.match_reply(reply_to(flow(FlowProtocol::udp, 1, 2)), t0), FlowOutcome::refused);

  // An ICMP error from a router in between is no reply of the flow.
  auto u = flow(FlowProtocol::udp, 5000, 22);
  table.open_flow(u, me, them, ssh, t0);
  // The error quotes the flow's own conversation, so only its sender tells it apart from the one
  // sent by the peer.
  IcmpErrorSummary from_router{u.conversation, ip("100.96.0.1"), me.v4->ip()};
  EXPECT_EQ(table.match_reply(from_router, t0), FlowOutcome::refused);
  IcmpErrorSummary from_peer{u.conversation, them.v4->ip(), me.v4->ip()};
  EXPECT_EQ(table.match_reply(from_peer, t0), FlowOutcome::known);
}

TEST(FlowTable, FullTableDropsTheLeastRecentlySeen) {
  const SteadyTime t0{};
  FlowTable table;
  std::vector<proto::PortRange> all{{1, 65535}};
  // Source ports run from 1 to 60000 and the destination port goes up by one after each round, so
  // every i gives a new conversation. The i milliseconds give each flow its own age, which makes
  // flow 0 the oldest.
  for (std::size_t i = 0; i < max_flows; ++i) {
    auto f =
        flow(FlowProtocol::udp, static_cast<std::uint16_t>(1 + i % 60000), static_cast<std::uint16_t>(1 + i / 60000));
    ASSERT_EQ(table.open_flow(f, me, them, all, t0 + std::chrono::milliseconds(i)).outcome, FlowOutcome::opened);
  }
  auto last = flow(FlowProtocol::udp, 9, 9999);
  EXPECT_EQ(table.open_flow(last, me, them, all, t0 + 10s).outcome, FlowOutcome::opened);
  // A full table drops a batch of flows, not a single one, before the new flow goes in.
  EXPECT_EQ(table.size(), max_flows - flows_pruned_at_once + 1);
  // This flow is 10 s old, far below the 180 s limit for UDP, so only the pruning can have removed
  // it.
  EXPECT_FALSE(table.find_flow(flow(FlowProtocol::udp, 1, 1).conversation, t0 + 10s));
  EXPECT_TRUE(table.find_flow(last.conversation, t0 + 10s));
}

}  // namespace
}  // namespace quorvel::ip
