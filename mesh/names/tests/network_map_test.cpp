// The network map each device derives from a real rules document.

#include <gtest/gtest.h>

#include "mesh/names/network_map.hpp"
#include "mesh/names/subnets.hpp"
#include <fmt/format.h>

#include "mesh/names/tests/links.hpp"
#include "mesh/rules/keeper.hpp"

namespace quorvel::mesh::names {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// "name[ports]" of every peer of the map, in order.
std::string peers_of(const proto::Map& map) {
  std::string out;
  for (const auto& p : map.peers) {
    if (!out.empty()) out += " ";
    out += p.name;
    for (const auto& [first, last] : p.ports.ranges) out += fmt::format("[{}-{}]", first, last);
    if (p.service) out += "*";
  }
  return out;
}

TEST(NetworkMap, PeersFollowTheRules) {
  run([](auto ex) -> Task<void> {
    World n(ex);
    Office o = co_await office(n);
    WorldDevice gw = co_await n.join_machine("gw");
    co_await n.sign(o.alice);
    auto loaded = co_await list_subnets(link_of(n, o.alice), 20s);
    CO_ASSERT_TRUE(loaded);
    rules::CheckedRules base = *rules::keeper_rules(*rules::shared_keeper(o.alice.id(), n.net, std::nullopt));
    const std::uint64_t now = rules::unix_now_ms();
    rules::Document& doc = base.document;
    doc.access.clear();
    doc.dns.old_domains = {{"gone", now - 1}, {"still", now + 60'000}};

    proto::Map given;
    given.peers.push_back(proto::Peer{gw.id(), "gw", std::nullopt, {}, true});

    // Without access rules a member sees nobody; an admin every admitted device.
    EXPECT_EQ(peers_of(port_rules_from_rules(base, given, o.carol.id(), now)), "");
    EXPECT_EQ(peers_of(port_rules_from_rules(base, given, o.alice.id(), now)),
              "gw* nas carol-laptop");  // document order

    // A rule for ports shows both ends to each other, never two clients.
    doc.ports.push_back(proto::PortRule{
        90, proto::PortRuleSpec{proto::selector::Device{"carol-laptop"}, proto::selector::Device{"nas"},
                                proto::Ports{{{443, 443}, {22, 22}, {23, 24}}}}});
    EXPECT_EQ(peers_of(port_rules_from_rules(base, given, o.carol.id(), now)), "nas[22-24][443-443]");
    EXPECT_EQ(peers_of(port_rules_from_rules(base, given, o.nas.id(), now)), "carol-laptop[22-24][443-443]");

    // A subnet behind gw that a rule opens to carol: gw and carol route for each other.
    doc.subnets.approved.push_back({91, gw.id(), *proto::Subnet::parse("10.1.0.0/16")});
    doc.subnets.rules.push_back(
        {92,
         {proto::selector::Device{"carol-laptop"}, *proto::Subnet::parse("10.1.2.0/24"), proto::Ports{{{80, 80}}}}});
    EXPECT_EQ(peers_of(port_rules_from_rules(base, given, o.carol.id(), now)), "gw* nas[22-24][443-443]");
    EXPECT_EQ(peers_of(port_rules_from_rules(base, given, gw.id(), now)), "carol-laptop");

    // An exit: nas approved, an exit rule from carol via any exit.
    doc.subnets = {};
    doc.ports.clear();
    doc.exits.approved.push_back({93, o.nas.id()});
    doc.exits.rules.push_back({94, {proto::selector::Device{"carol-laptop"}, proto::selector::Any{}}});
    EXPECT_EQ(peers_of(port_rules_from_rules(base, given, o.carol.id(), now)), "nas");
    EXPECT_EQ(peers_of(port_rules_from_rules(base, given, o.nas.id(), now)), "carol-laptop");
    EXPECT_EQ(peers_of(port_rules_from_rules(base, given, gw.id(), now)), "");

    const proto::Map carol = port_rules_from_rules(base, given, o.carol.id(), now);
    EXPECT_EQ(carol.label, "office");
    CO_ASSERT_TRUE(carol.old.size() == 1u);
    EXPECT_EQ(carol.old.front().label, "still");
    EXPECT_EQ(carol.me.name, "carol-laptop");

    // A device the rules do not admit keeps its own entry as sent, and sees nobody.
    given.me.name = "stranger";
    const proto::Map stranger = port_rules_from_rules(base, given, proto::EndpointId{1}, now);
    EXPECT_EQ(stranger.me.name, "stranger");
    EXPECT_TRUE(stranger.peers.empty());
    EXPECT_EQ(stranger.ranges, doc.ranges);
    co_await n.stop();
  });
}

TEST(NetworkMap, PrivateAddressTakesTwelveBitsOfTheHostNumber) {
  proto::Ranges ranges;
  ranges.v4.octets = {100, 64, 16, 0};
  EXPECT_EQ(private_ipv4(ranges, 0x0ABC).to_string(), "100.64.26.188");
  EXPECT_EQ(private_ipv4(ranges, 0xF001).to_string(), "100.64.16.1");
}

}  // namespace
}  // namespace quorvel::mesh::names
