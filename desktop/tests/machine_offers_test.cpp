// What machines offer, as an admin reads it: the approved routes and the
// offers merged into one list in words, the rules that reach a network,
// the exits merged the same way; and who can do what, the groups that
// allow most first.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/machines/effective_groups.hpp"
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

AccessGroup group(std::uint8_t bits, std::vector<proto::PortRange> ports) {
  AccessGroup g;
  g.access.allow.bits = bits;
  g.access.ports = std::move(ports);
  return g;
}

TEST(WhoCanDoWhat, GroupsThatAllowMostComeFirst) {
  using P = proto::Permissions;
  const auto ports_only = group(0, {{22, 22}});
  const auto nothing = group(0, {});
  const auto one = group(P::read, {});
  const auto all = group(P::all, {});
  EXPECT_TRUE(access_group_order(ports_only, nothing));
  EXPECT_FALSE(access_group_order(nothing, ports_only));
  EXPECT_TRUE(access_group_order(one, ports_only));
  EXPECT_TRUE(access_group_order(all, one));
  EXPECT_TRUE(access_group_order(group(P::read, {{80, 80}}), one)) << "as many bits, and ports";
  EXPECT_FALSE(access_group_order(group(0x80, {}), nothing)) << "the eighth bit is no permission";
  // Equal ones keep the order they came in.
  const auto a = group(P::read | P::write, {{80, 80}}), b = group(P::shell | P::exec, {{22, 22}});
  EXPECT_FALSE(access_group_order(a, b));
  EXPECT_FALSE(access_group_order(b, a));

  std::vector<EffectiveAccess> accesses(5);
  accesses[0] = nothing.access;
  accesses[1] = ports_only.access;
  accesses[2] = all.access;
  accesses[3] = ports_only.access;
  accesses[4] = one.access;
  const auto groups = group_by_access(accesses);
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].members, std::vector<std::size_t>{2});
  EXPECT_EQ(groups[1].members, std::vector<std::size_t>{4});
  EXPECT_EQ(groups[2].members, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(groups[3].members, std::vector<std::size_t>{0});
}

TEST(WhoCanDoWhat, RowsByMachineAndByPerson) {
  using K = proto::DeviceKind;
  using P = proto::Permissions;
  const std::vector<proto::Device> devices = {
      {.name = "laptop", .kind = K::Client, .user = "ann@example.com"},
      {.name = "phone", .kind = K::Client, .tags = {"phone"}, .user = "ann@example.com"},
      {.name = "pc", .kind = K::Client, .user = "bob@example.com"},
      {.name = "pc-2", .kind = K::Client, .user = "bob@example.com"},
      {.name = "kiosk", .kind = K::Client},
      {.name = "web", .kind = K::Agent, .tags = {"web"}},
      {.name = "db", .kind = K::Agent},
  };
  const std::vector<proto::Rule> rules = {
      {1, {proto::selector::User{"ann@example.com"}, proto::selector::Any{}, {P::shell}}},
      {2, {proto::selector::Tag{"phone"}, proto::selector::Any{}, {static_cast<std::uint8_t>(P::shell | P::read)}}},
      {3, {proto::selector::User{"bob@example.com"}, proto::selector::Tag{"web"}, {P::read}}},
      // A role never names a machine: nobody reaches anything by it.
      {4, {proto::selector::Any{}, proto::selector::Role{proto::Role::Member}, {P::all}}},
  };
  const std::vector<proto::PortRule> port_rules = {
      {5, {proto::selector::Device{"kiosk"}, proto::selector::Device{"web"}, {{{80, 80}}}}},
      {6, {proto::selector::Device{"kiosk"}, proto::selector::Device{"web"}, {{{81, 90}}}}},
  };
  const std::vector<proto::User> people = {{"ann@example.com", "Ann", proto::Role::Member, 2, 0}};
  const EffectiveInputs in{rules, port_rules, devices, people};

  const auto by_machine = rows_by_machine(in, 25);
  ASSERT_EQ(by_machine.size(), 2u);
  EXPECT_EQ(by_machine[0].title, "web");
  // Ann's two devices differ: each is named; Bob's two are alike: once;
  // the kiosk's two rules for ports make one range.
  const std::vector<GroupLine> web = {{"Open shells and read files", {"Ann (phone)"}},
                                      {"Open shells", {"Ann (laptop)"}},
                                      {"Read files", {"bob@example.com"}},
                                      {"The ports 80-90", {"kiosk"}}};
  EXPECT_EQ(by_machine[0].groups, web);
  EXPECT_EQ(by_machine[0].rules.size(), 5u) << "rules 1, 2, 3, 5 and 6 name web; 4 names no machine";
  EXPECT_TRUE(by_machine[0].rules[0].starts_with("Rule 1: "));
  // On db Bob's devices have nothing while none of his has anything: listed
  // once, with the kiosk, as allowed nothing.
  const std::vector<GroupLine> db = {{"Open shells and read files", {"Ann (phone)"}},
                                     {"Open shells", {"Ann (laptop)"}},
                                     {"Nothing", {"bob@example.com", "kiosk"}}};
  EXPECT_EQ(by_machine[1].groups, db);
  EXPECT_EQ(rows_by_machine(in, 1).size(), 1u);
  EXPECT_EQ(effective_row_count(in, true), 2u);

  const auto by_person = rows_by_person(in, 25);
  ASSERT_EQ(by_person.size(), 3u);
  EXPECT_EQ(by_person[0].title, "Ann");
  EXPECT_EQ(by_person[0].devices, 2u);
  EXPECT_EQ(by_person[0].groups, (std::vector<GroupLine>{{"Open shells and read files", {"web", "db"}}}));
  ASSERT_EQ(by_person[0].per_device.size(), 2u);
  EXPECT_EQ(by_person[0].per_device[0].first, "laptop");
  EXPECT_EQ(by_person[0].per_device[0].second, (std::vector<GroupLine>{{"Open shells", {"web", "db"}}}));
  EXPECT_EQ(by_person[1].title, "bob@example.com");
  EXPECT_EQ(by_person[1].groups, (std::vector<GroupLine>{{"Read files", {"web"}}, {"Nothing", {"db"}}}));
  EXPECT_EQ(by_person[2].title, "kiosk") << "a device of nobody is a person of its own";
  EXPECT_EQ(effective_row_count(in, false), 3u);
}

}  // namespace
}  // namespace quorvel::desktop
