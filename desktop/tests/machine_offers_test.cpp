// What machines offer, as an admin reads it: the approved routes and the
// offers merged into one list in words, the rules that reach a network,
// the exits merged the same way.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/pages/machines_parts.hpp"

namespace quorvel::desktop {
namespace {

proto::Subnet net(const char* text) { return proto::Subnet::parse(text).value(); }
proto::EndpointId id(std::uint8_t n) {
  proto::EndpointId out;
  out.fill(n);
  return out;
}

TEST(MachineOffers, ApprovedRoutesAndOffersInWords) {
  const std::vector<mesh::rules::Approval> approved = {
      {7, id(2), net("10.1.2.0/24")}, {8, id(1), net("10.1.2.0/24")}, {9, id(1), net("fd00::/64")},
      {10, id(3), net("192.168.5.0/24")}, {11, id(1), net("10.0.0.0/8")}};
  const std::vector<proto::Offer> offers = {{id(2), net("10.1.2.0/24"), 100, false},
                                            {id(1), net("10.1.2.0/24"), 101, false},
                                            {id(1), net("fd00::/64"), 102, false},
                                            {id(1), net("10.0.0.0/8"), 103, false},
                                            {id(1), net("192.168.7.7"), 104, false},
                                            {id(2), net("172.16.0.0/16"), 105, true}};
  const std::vector<mesh::rules::SubnetRule> rules = {{20, {proto::selector::Any{}, net("10.1.2.5"), {}}}};
  struct Want {
    std::string network;
    std::uint8_t machine;
    std::size_t position;
    std::string_view line;
  };
  // IPv4 first, then by address and length; the second machine of a
  // network is the one tried when the first is away.
  const Want want[] = {
      {"10.0.0.0/8", 1, 0, "Approved."},
      {"10.1.2.0/24", 2, 0, "Approved."},
      {"10.1.2.0/24", 1, 1, "Approved, for when other machines with this network are away."},
      {"192.168.5.0/24", 3, 0, "Approved, but the machine does not offer it any more."},
      {"fd00::/64", 1, 0, "Approved. Nobody can use it until a rule allows something there."},
      {"192.168.7.7", 1, 0, "Offered, and waits for an admin."},
      {"172.16.0.0/16", 2, 0, "Refused by an admin."},
  };
  const auto merged = merge_offers(approved, offers);
  ASSERT_EQ(merged.size(), std::size(want));
  for (std::size_t i = 0; i < merged.size(); ++i) {
    const auto& e = merged[i];
    SCOPED_TRACE(want[i].network);
    EXPECT_EQ(e.network.to_string(), want[i].network);
    EXPECT_EQ(e.machine, id(want[i].machine));
    EXPECT_EQ(e.position, want[i].position);
    EXPECT_EQ(offer_state_line(e, rule_reaches_network(rules, e.network), true).text, want[i].line);
  }
  EXPECT_EQ(merged[1].number, 7u) << "an approved route carries its number";
  EXPECT_EQ(merged[5].number, 104u) << "an offer its time";
  EXPECT_EQ(offer_state_line(merged[5], false, false).text, "Offered. Approving it needs rules that admins sign.");
}

TEST(MachineOffers, WhichRulesReachANetwork) {
  const auto rule = [](const char* to) {
    return std::vector<mesh::rules::SubnetRule>{{1, {proto::selector::Any{}, net(to), {}}}};
  };
  const auto approved = net("10.1.2.0/24");
  EXPECT_TRUE(rule_reaches_network(rule("10.0.0.0/8"), approved));
  EXPECT_TRUE(rule_reaches_network(rule("10.1.2.5"), approved));
  EXPECT_TRUE(rule_reaches_network(rule("10.1.2.0/24"), approved));
  EXPECT_FALSE(rule_reaches_network(rule("10.2.0.0/16"), approved));
  EXPECT_FALSE(rule_reaches_network(rule("fd00::/48"), approved)) << "another family";
  EXPECT_FALSE(rule_reaches_network({}, approved));
}

TEST(MachineOffers, ExitsMergedAsNetworksAre) {
  const std::vector<mesh::rules::ExitApproval> approved = {{4, id(1)}, {5, id(2)}};
  const std::vector<proto::ExitOffer> offers = {{id(3), 30, false}, {id(1), 31, false}, {id(4), 32, true}};
  const auto merged = merge_exits(approved, offers);
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[0].state, OfferState::approved);
  EXPECT_TRUE(merged[0].still_offered);
  EXPECT_EQ(merged[0].number, 4u);
  EXPECT_EQ(merged[1].state, OfferState::approved);
  EXPECT_FALSE(merged[1].still_offered) << "approved, but it offers no more";
  EXPECT_EQ(merged[1].position, 1u);
  EXPECT_EQ(merged[2].machine, id(3));
  EXPECT_EQ(merged[2].state, OfferState::offered);
  EXPECT_EQ(merged[3].state, OfferState::refused);
}

}  // namespace
}  // namespace quorvel::desktop
