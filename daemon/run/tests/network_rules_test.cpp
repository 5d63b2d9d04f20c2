// What a machine derives from its network's signed rules for the subnets
// behind it: who may reach them (people's active devices that a subnet rule
// names), which of them count (approved and offered, exactly), and the admin
// devices that may look up names there.

#include "daemon/run/network_rules.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/clock.hpp"
#include "base/task_group.hpp"
#include "base/tests/temp_dir.hpp"
#include "crypto/ed25519.hpp"
#include "p2p/tests/harness.hpp"

#include "mesh/rules/tests/rules_fixture.hpp"

namespace quorvel::daemon {
namespace {

using mesh::rules::testing::key_of;
using mesh::rules::testing::t0;
using proto::Role;

constexpr std::uint64_t hour_ms = 3'600'000;

mesh::rules::Member member(std::uint8_t key, std::string name, proto::Place place, Role role,
                           std::optional<std::uint32_t> owner, std::uint64_t renewed_ms = t0) {
  mesh::rules::Member m;
  m.id = key_of(key).public_key();
  m.name = std::move(name);
  m.place = place;
  m.role = role;
  m.owner = owner;
  m.renewed_ms = renewed_ms;
  return m;
}

const proto::Subnet lan = *proto::Subnet::parse("10.9.0.0/24");

// An office: the machine "nas" that offers the LAN, the gateway "gw", the
// laptops of Alice (an admin) and Bob (a member), and Eve's old tablet whose
// age ran out. A subnet rule lets every device reach the LAN on port 22.
struct Office {
  proto::EndpointId nas = key_of(2).public_key(), gw = key_of(3).public_key();
  proto::EndpointId alice = key_of(4).public_key(), bob = key_of(5).public_key(), eve = key_of(6).public_key();
  mesh::rules::Keeper keeper{proto::Bytes32{}};

  Office() {
    auto rules = std::make_shared<mesh::rules::CheckedRules>();
    rules->headers.emplace_back().header.number = 1;
    auto& d = rules->document;
    d.people = {{1, Role::Admin}, {2, Role::Member}, {3, Role::Admin}};
    d.devices = {member(2, "nas", proto::Place::Machine, Role::Member, std::nullopt),
                 member(3, "gw", proto::Place::Machine, Role::Member, std::nullopt),
                 member(4, "alice-laptop", proto::Place::App, Role::Admin, 1, t0 + 2 * hour_ms),
                 member(5, "bob-laptop", proto::Place::App, Role::Admin, 2, t0 + 2 * hour_ms),
                 member(6, "eve-tablet", proto::Place::App, Role::Admin, 3, t0)};
    d.settings.max_device_age_secs = 2 * 3600;
    d.ranges.v4.octets = {198, 18, 16, 0};
    d.ranges.v6.octets = {0xfd, 1, 2, 3, 4, 5};
    d.subnets.approved = {mesh::rules::Approval{10, nas, lan}};
    mesh::rules::SubnetRule rule;
    rule.id = 11;
    rule.spec.from = proto::selector::Any{};
    rule.spec.to = lan;
    rule.spec.ports.ranges = {{22, 22}};
    d.subnets.rules = {rule};
    std::lock_guard lock(keeper.state_mutex);
    keeper.state.rules = std::move(rules);
  }
};

// After Eve's tablet aged out, before the laptops do.
constexpr std::uint64_t now = t0 + 3 * hour_ms;

TEST(NetworkRules, OnlyPeoplesActiveDevicesReachBehindAMachineAndOnlyWhatItOffers) {
  Office o;
  struct Case {
    const char* what;
    std::vector<proto::Subnet> offered;
    bool reached;
  };
  const Case cases[] = {
      {"an approval of what the machine does not offer grants nothing", {}, false},
      {"nor one of another prefix length", {*proto::Subnet::parse("10.9.0.0/16")}, false},
      {"the approved network as offered", {lan}, true},
  };
  for (const auto& c : cases) {
    const MachineOffers offers{c.offered, false};
    const BehindTable behind = derive_behind(o.keeper, o.nas, now, offers);
    const ApprovedSubnets approved = derive_approved(o.keeper, o.nas, now, offers);
    if (!c.reached) {
      EXPECT_TRUE(behind.empty()) << c.what;
      EXPECT_TRUE(approved.subnets.empty()) << c.what;
      continue;
    }
    // The rule's "*" names the other machine and the aged tablet too; they get nothing.
    EXPECT_EQ(behind.size(), 2u) << c.what;
    EXPECT_TRUE(behind.contains(o.alice));
    EXPECT_TRUE(behind.contains(o.bob));
    EXPECT_FALSE(behind.contains(o.gw));
    EXPECT_FALSE(behind.contains(o.eve));
    EXPECT_EQ(behind.at(o.bob)->subnets, std::vector<proto::Subnet>{lan});
    EXPECT_EQ(approved.subnets, std::vector<proto::Subnet>{lan});
  }
  // The gateway offers nothing that is approved for it.
  EXPECT_TRUE(derive_approved(o.keeper, o.gw, now, MachineOffers{{lan}, false}).subnets.empty());
}

TEST(NetworkRules, AdminDevicesAreTheAppsOfAdminsWhoseAgeHasNotPassed) {
  Office o;
  const ApprovedSubnets approved = derive_approved(o.keeper, o.nas, now, MachineOffers{{lan}, false});
  // Not Bob (his person is a member), not Eve (her tablet is too old), not the machines.
  EXPECT_EQ(approved.admins, std::set<proto::EndpointId>{o.alice});
  EXPECT_EQ(derive_approved(o.keeper, o.nas, t0 + hour_ms).admins, (std::set<proto::EndpointId>{o.alice, o.eve}));

  // What the trust state answers with them: the approved subnets for an
  // admin's device only, and nothing while the machine is removed.
  Trust trust({});
  trust.set_approved(approved);
  EXPECT_TRUE(trust.approved_subnets_for(o.alice).empty());  // the rules are not in force yet
  trust.set_signed(derive_signed_access(o.keeper, o.nas, now));
  EXPECT_EQ(trust.approved_subnets_for(o.alice), std::vector<proto::Subnet>{lan});
  EXPECT_TRUE(trust.approved_subnets_for(o.bob).empty());
  trust.set_removed(true);
  EXPECT_TRUE(trust.approved_subnets_for(o.alice).empty());
}

MachineGrant grant(std::vector<proto::PortRange> inbound, std::vector<proto::PortRange> outbound,
                   std::optional<std::uint16_t> number) {
  return MachineGrant{std::move(inbound), std::move(outbound), number};
}

TEST(NetworkRules, OnlyMachinesThatARuleLinksWithThisOneGetAGrant) {
  Office o;
  const proto::EndpointId printer = key_of(7).public_key(), spare = key_of(8).public_key();
  {
    std::lock_guard lock(o.keeper.state_mutex);
    auto edited = std::make_shared<mesh::rules::CheckedRules>(*o.keeper.state.rules);
    auto& d = edited->document;
    d.devices[1].host = 5;  // gw
    auto p = member(7, "printer", proto::Place::Machine, Role::Member, std::nullopt);
    p.tags = {"office"};
    p.host = 9;
    d.devices.push_back(p);
    d.devices.push_back(member(8, "spare", proto::Place::Machine, Role::Member, std::nullopt));
    // An id that is no endpoint key at all, though a rule links it.
    auto broken = member(9, "broken", proto::Place::Machine, Role::Member, std::nullopt);
    broken.id = {};
    broken.tags = {"office"};
    d.devices.push_back(broken);
    d.devices[2].tags = {"office"};  // Alice's laptop: a person's device, never a machine of these rules
    mesh::rules::MachineRule to_gw;
    to_gw.spec.from = proto::selector::Device{"nas"};
    to_gw.spec.to = proto::selector::Device{"gw"};
    to_gw.spec.ports.ranges = {{80, 80}};
    mesh::rules::MachineRule into_nas;
    into_nas.spec.from = proto::selector::Tag{"office"};
    into_nas.spec.to = proto::selector::Device{"nas"};
    into_nas.spec.ports.ranges = {{22, 22}};
    d.machines = {to_gw, into_nas};
    o.keeper.state.rules = std::move(edited);
  }
  struct Case {
    const char* what;
    proto::EndpointId me;
    MachineTable machines;
  };
  const Case cases[] = {
      {"the nas reaches the gateway and the printer reaches the nas; the spare machine is linked to nothing",
       o.nas,
       {{o.gw, grant({}, {{80, 80}}, 5)}, {printer, grant({{22, 22}}, {}, 9)}}},
      {"the gateway is reached by the nas only", o.gw, {{o.nas, grant({{80, 80}}, {}, std::nullopt)}}},
      {"the spare machine has no rule at all", spare, {}},
      {"a person's device is no machine of these rules", o.alice, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(derive_machines(o.keeper, c.me, now).machines, c.machines) << c.what;
  }
}

TEST(NetworkRules, ExitUsersAreActiveDevicesWithKeysWhileThisMachineIsAnApprovedExit) {
  Office o;
  {
    std::lock_guard lock(o.keeper.state_mutex);
    auto edited = std::make_shared<mesh::rules::CheckedRules>(*o.keeper.state.rules);
    auto& d = edited->document;
    auto broken = member(9, "broken", proto::Place::App, Role::Admin, 1, t0 + 2 * hour_ms);
    broken.id = {};
    d.devices.push_back(broken);
    for (auto& m : d.devices)
      if (m.place == proto::Place::App) m.tags = {"travel"};
    d.exits.approved = {mesh::rules::ExitApproval{20, o.nas}};
    mesh::rules::ExitRule rule;
    rule.spec.from = proto::selector::Tag{"travel"};
    rule.spec.via = proto::selector::Device{"nas"};
    d.exits.rules = {rule};
    o.keeper.state.rules = std::move(edited);
  }
  struct Case {
    const char* what;
    proto::EndpointId me;
    bool offered;
    std::set<proto::EndpointId> users;
  };
  const Case cases[] = {
      {"the approved exit: the active devices the rule names, never the aged tablet nor a keyless id", o.nas, true,
       {o.alice, o.bob}},
      {"the same machine once it no longer offers", o.nas, false, {}},
      {"a machine that no approval names", o.gw, true, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(derive_exit_users(o.keeper, c.me, now, MachineOffers{{}, c.offered}), c.users) << c.what;
  }
}

TEST(NetworkRules, ARuleBetweenMachinesNamesThemByNameOrTagOnly) {
  proto::Device a, b, laptop;
  a.name = "nas";
  a.tags = {"backup"};
  b.name = "gw";
  laptop.name = "laptop";
  laptop.tags = {"backup"};
  laptop.kind = proto::DeviceKind::Client;
  auto rule = [](proto::Selector from, proto::Selector to) {
    mesh::rules::MachineRuleSpec spec;
    spec.from = std::move(from);
    spec.to = std::move(to);
    spec.ports.ranges = {{22, 22}};
    return spec;
  };
  namespace sel = proto::selector;
  struct Case {
    const char* what;
    const proto::Device& first;
    const proto::Device& second;
    mesh::rules::MachineRuleSpec rule;
    bool applies;
  };
  const Case cases[] = {
      {"from a tag to a name", a, b, rule(sel::Tag{"backup"}, sel::Device{"gw"}), true},
      {"not the other way round", b, a, rule(sel::Tag{"backup"}, sel::Device{"gw"}), false},
      {"a person's device is no machine, whatever it carries", laptop, b, rule(sel::Tag{"backup"}, sel::Device{"gw"}),
       false},
      {"nor as the one reached", a, laptop, rule(sel::Device{"nas"}, sel::Tag{"backup"}), false},
      {"a tag differing in case", a, b, rule(sel::Tag{"Backup"}, sel::Device{"gw"}), false},
      {"a name differing in case", a, b, rule(sel::Device{"NAS"}, sel::Device{"gw"}), false},
      {"any device", a, b, rule(sel::Any{}, sel::Device{"gw"}), false},
      {"a role", a, b, rule(sel::Device{"nas"}, sel::Role{Role::Member}), false},
      {"a person", a, b, rule(sel::User{"alice@example.com"}, sel::Device{"gw"}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(machine_rule_applies(c.first, c.second, c.rule), c.applies) << c.what;
}

// The apply task logs "rules of the network checked and applied" only when
// the signed permissions or ports changed; what changes the machines, the
// exit users or what lies behind alone still wakes the connections.
TEST(NetworkRules, OnlyAChangeOfThePermissionsOrPortsIsLoggedAsApplied) {
  Office o;
  TestClock clock(now);
  Trust trust({}, clock);
  auto edit = [&](const std::function<void(mesh::rules::Document&)>& change) {
    std::lock_guard lock(o.keeper.state_mutex);
    auto edited = std::make_shared<mesh::rules::CheckedRules>(*o.keeper.state.rules);
    change(edited->document);
    o.keeper.state.rules = std::move(edited);
  };
  auto nothing = [](mesh::rules::Document&) {};
  struct Step {
    const char* what;
    std::function<void(mesh::rules::Document&)> change;
    MachineOffers offers;
    bool logged;
    bool woke;
  };
  const Step steps[] = {
      {"the first rules in force", nothing, {}, true, true},
      {"the same again", nothing, {}, false, false},
      {"a rule between this machine and the gateway",
       [&](mesh::rules::Document& d) {
         mesh::rules::MachineRule rule;
         rule.spec.from = proto::selector::Device{"gw"};
         rule.spec.to = proto::selector::Device{"nas"};
         rule.spec.ports.ranges = {{22, 22}};
         d.machines = {rule};
       },
       {},
       false,
       true},
      {"the approved network offered: people reach behind the machine", nothing, {{lan}, false}, false, true},
      {"an approved exit that is offered",
       [&](mesh::rules::Document& d) {
         d.exits.approved = {mesh::rules::ExitApproval{20, o.nas}};
         mesh::rules::ExitRule rule;
         rule.spec.from = proto::selector::Any{};
         rule.spec.via = proto::selector::Device{"nas"};
         d.exits.rules = {rule};
       },
       {{lan}, true},
       false,
       true},
      {"an access rule that gives Alice's laptop the shell",
       [&](mesh::rules::Document& d) {
         proto::Rule rule;
         rule.id = 30;
         rule.spec.from = proto::selector::Device{"alice-laptop"};
         rule.spec.to = proto::selector::Device{"nas"};
         rule.spec.allow = proto::Permissions{proto::Permissions::shell};
         d.access = {rule};
       },
       {{lan}, true},
       true,
       true},
  };
  for (const auto& step : steps) {
    edit(step.change);
    const std::uint64_t before = trust.changes();
    EXPECT_EQ(apply_network_rules_once(o.keeper, trust, o.nas, step.offers), step.logged) << step.what;
    EXPECT_EQ(trust.changes() != before, step.woke) << step.what;
  }
  // What each step gave is in place.
  EXPECT_TRUE(trust.machine_grant(o.gw).has_value());
  EXPECT_NE(trust.behind_grant(o.bob), nullptr);
  EXPECT_TRUE(trust.is_exit_user(o.bob));
  EXPECT_EQ(trust.peer_permissions(o.alice).bits, proto::Permissions::shell);
}

// A machine whose network's rules are signed and that keeps no access list
// of the control plane starts removed, until the control session says
// otherwise. The list is read through a link, so a link to nothing is no
// list either.
TEST(NetworkRules, WithSignedRulesAMachineStartsRemovedUnlessItsAccessListCanBeRead) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> prepare;
    bool removed;
  };
  auto list_in = [](const fs::path& file) { std::ofstream(file) << ""; };
  const Case cases[] = {
      {"no list", [](const fs::path&) {}, true},
      {"the list", [&](const fs::path& state) { list_in(state / "control_peers"); }, false},
      {"a link to a list",
       [&](const fs::path& state) {
         list_in(state / "kept");
         fs::create_symlink(state / "kept", state / "control_peers");
       },
       false},
      {"a link to a list that is gone",
       [](const fs::path& state) { fs::create_symlink(state / "gone", state / "control_peers"); }, true},
  };
  for (const auto& c : cases) {
    quorvel::testing::TempDir state;
    c.prepare(state.path());
    boost::asio::io_context io;
    const auto key = crypto::SecretKey::generate();
    // A network of its own for each case: the keepers are kept per device and network.
    const proto::Bytes32 network = crypto::SecretKey::generate().public_key();
    {
      // The rules are known to be signed; no version is verified yet.
      auto keeper = mesh::rules::shared_keeper(key.public_key(), network, state.path());
      std::lock_guard lock(keeper->state_mutex);
      keeper->state.asked = mesh::rules::Asked{1, {}};
    }
    mesh::RulesClient client;
    client.endpoint =
        p2p::testing::must(p2p::Endpoint::bind(io.get_executor(), key, {}, p2p::testing::loopback_options()));
    Agent agent = new_agent({}, std::chrono::seconds(0), nullptr, nullptr);
    TaskGroup tasks(io);
    auto rules = start_network_rules(io, client, network, agent, state.path(), tasks);
    EXPECT_TRUE(agent.trust->signed_in_force()) << c.what;
    EXPECT_EQ(agent.trust->removed(), c.removed) << c.what;
    tasks.close();
    rules.follow->close();
    boost::asio::co_spawn(io, client.endpoint->close(), boost::asio::detached);
    io.run();
  }
}

// Before a version of signed rules is verified, the machine still knows
// whether its network's rules are signed: then the signed access and the
// run-as input are present and empty, so that the control plane's lists no
// longer count; every other part is empty either way.
TEST(NetworkRules, WithoutAVersionInForceOnlyTheKnowledgeOfSignedRulesIsKept) {
  const proto::EndpointId me = key_of(2).public_key();
  // Whatever this machine offers, nothing is reached through it.
  const MachineOffers offers{{lan}, true};
  for (const bool signed_rules : {true, false}) {
    mesh::rules::Keeper keeper{proto::Bytes32{}};
    if (signed_rules) {
      std::lock_guard lock(keeper.state_mutex);
      keeper.state.asked = mesh::rules::Asked{1, {}};
    }
    const auto access = derive_signed_access(keeper, me, now);
    const auto run_as = derive_run_as(keeper, me);
    EXPECT_EQ(access.has_value(), signed_rules) << signed_rules;
    if (access) EXPECT_EQ(*access, SignedAccess{});
    EXPECT_EQ(run_as.has_value(), signed_rules) << signed_rules;
    if (run_as) EXPECT_EQ(*run_as, SignedRunAs{});
    EXPECT_EQ(derive_machines(keeper, me, now), PrivateMachines{}) << signed_rules;
    EXPECT_TRUE(derive_exit_users(keeper, me, now, offers).empty()) << signed_rules;
    EXPECT_TRUE(derive_behind(keeper, me, now, offers).empty()) << signed_rules;
    EXPECT_EQ(derive_approved(keeper, me, now, offers), ApprovedSubnets{}) << signed_rules;

    // Written, the parts leave the machine to its trusted peers (signed) or to
    // the control plane's list, and a second run changes nothing.
    TestClock clock(now);
    Trust trust({}, clock);
    trust.set_control_peers({{key_of(4).public_key(), proto::Permissions{proto::Permissions::read}}});
    EXPECT_EQ(apply_network_rules_once(keeper, trust, me, offers), signed_rules) << signed_rules;
    EXPECT_EQ(trust.signed_in_force(), signed_rules);
    EXPECT_EQ(trust.allowed_peers().size(), signed_rules ? 0u : 1u) << signed_rules;
    const std::uint64_t before = trust.changes();
    EXPECT_FALSE(apply_network_rules_once(keeper, trust, me, offers)) << signed_rules;
    EXPECT_EQ(trust.changes(), before) << signed_rules;
  }
}

TEST(NetworkRules, TheAppliedLineLeavesOutWhatIsNotThere) {
  Office o;
  const auto rules = mesh::rules::keeper_rules(o.keeper);
  SignedAccess access;
  access.permissions[o.alice] = proto::Permissions{1};
  EXPECT_EQ(applied_line(rules, access), "rules of the network checked and applied version=1 allowed_devices=1");
  EXPECT_EQ(applied_line(nullptr, SignedAccess{}), "rules of the network checked and applied allowed_devices=0");
  EXPECT_EQ(applied_line(nullptr, std::nullopt), "rules of the network checked and applied");
}

}  // namespace
}  // namespace quorvel::daemon
