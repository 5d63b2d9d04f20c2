// Subnet and exit offers, approvals and rules through a real control
// server's quorvel/subnet/1 and the signed rules.

#include <gtest/gtest.h>

#include "mesh/names/exits.hpp"
#include "mesh/names/subnets.hpp"
#include "mesh/names/tests/links.hpp"
#include "mesh/rules/keeper.hpp"
#include "proto/offer_checks.hpp"

namespace quorvel::mesh::names {
namespace {

using namespace testing;
namespace sr = proto::subnet_request;
using namespace std::chrono_literals;

constexpr Duration limit = 20s;

// Dereferences the parse result unchecked, so pass only well-formed literals.
proto::Subnet subnet(std::string_view text) { return *proto::Subnet::parse(text); }

// A success becomes "(done)", so comparing with an expected error fails with a readable text
// instead of reading an error that is not there.
template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("(done)") : r.error().text();
}

// Asks over the machine's own link, so the offer counts as coming from that machine. A wrong
// answer marks the test as failed but does not stop it.
Task<void> offer(const World& n, const WorldDevice& machine, std::vector<proto::Subnet> subnets) {
  proto::SubnetRequest request = sr::Offer{std::move(subnets)};
  auto answer = co_await ask_subnets(link_of(n, machine), std::move(request), limit);
  EXPECT_TRUE(answer && std::holds_alternative<proto::subnet_answer::Offered>(*answer));
}

// The exit counterpart of offer(): it names no subnet and expects ExitOffered.
Task<void> offer_exit(const World& n, const WorldDevice& machine) {
  proto::SubnetRequest request = sr::OfferExit{true};
  auto answer = co_await ask_subnets(link_of(n, machine), std::move(request), limit);
  EXPECT_TRUE(answer && std::holds_alternative<proto::subnet_answer::ExitOffered>(*answer));
}

// Copies the rules the device's keeper holds into a draft that can be edited locally, with nothing
// sent. Both results are dereferenced unchecked, so the keeper must already hold rules; a
// list_subnets() call beforehand sees to that.
rules::Draft draft_of(const World& n, const WorldDevice& d) {
  auto held = rules::keeper_rules(*rules::shared_keeper(d.id(), n.net, std::nullopt));
  return *rules::begin_draft(*held, d.id(), rules::unix_now_ms());
}

// Follows offers from two machines through refusal, approval, preference and rules, all asked by
// Alice's device. The steps build on each other: the order checked in the middle depends on every
// approval made before it.
TEST(Subnets, ApprovalsAndRulesOnASignedNetwork) {
  run([](auto ex) -> Task<void> {
    World n(ex);
    Office o = co_await office(n);
    WorldDevice gw = co_await n.join_machine("gw");
    const proto::EndpointId nas_id = o.nas.id(), gw_id = gw.id();
    co_await n.sign(o.alice);
    const std::vector<proto::Subnet> two{subnet("10.1.0.0/16"), subnet("192.168.5.0/24")};
    const std::vector<proto::Subnet> one{subnet("10.1.0.0/16")};
    co_await offer(n, o.nas, two);
    co_await offer(n, gw, one);
    const Link alice = link_of(n, o.alice);

    auto listed = co_await list_subnets(alice, limit);
    CO_ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->signed_rules);
    EXPECT_EQ(listed->offers.size(), 3u);
    EXPECT_TRUE(listed->approved.empty());

    // A refused offer is still an offer an admin may approve.
    auto refused = co_await refuse_subnet(alice, nas_id, subnet("192.168.5.0/24"), limit);
    CO_ASSERT_TRUE(refused);
    auto refused_one = co_await approve_subnet(alice, nas_id, subnet("192.168.5.0/24"), limit);
    CO_ASSERT_TRUE(refused_one);

    auto by_nas = co_await approve_subnet(alice, nas_id, subnet("10.1.0.0/16"), limit);
    CO_ASSERT_TRUE(by_nas);
    // Taken after the first approval, so the repeat below must give back the same approval and
    // leave the stored version where it was.
    const std::uint64_t version = n.newest_stored();
    auto again = co_await approve_subnet(alice, nas_id, subnet("10.1.0.0/16"), limit);
    CO_ASSERT_TRUE(again);
    EXPECT_EQ(again->id, by_nas->id);
    EXPECT_EQ(n.newest_stored(), version);
    EXPECT_EQ(error_text(co_await approve_subnet(alice, nas_id, subnet("10.9.0.0/16"), limit)),
              "the machine does not offer 10.9.0.0/16");

    // Two machines carry one subnet: the first approved is tried first until another is preferred.
    auto by_gw = co_await approve_subnet(alice, gw_id, subnet("10.1.0.0/16"), limit);
    CO_ASSERT_TRUE(by_gw);
    auto preferred = co_await prefer_subnet_approval(alice, by_gw->id, limit);
    CO_ASSERT_TRUE(preferred);
    auto view = co_await list_subnets(alice, limit);
    CO_ASSERT_TRUE(view);
    std::vector<std::uint64_t> order;
    for (const auto& a : view->approved) order.push_back(a.id);
    EXPECT_EQ(order, (std::vector<std::uint64_t>{refused_one->id, by_gw->id, by_nas->id}));

    rules::SubnetRuleSpec spec{proto::selector::User{"carol@example.com"}, subnet("10.1.0.0/16"),
                               proto::Ports{{{22, 22}}}};
    auto rule = co_await add_subnet_rule(alice, spec, limit);
    CO_ASSERT_TRUE(rule);
    // Sixty-five copies of one range are one too many, which shows that the entries are counted as
    // given and not after equal ranges are merged.
    spec.ports.ranges.assign(65, proto::PortRange{80, 80});
    EXPECT_EQ(error_text(co_await add_subnet_rule(alice, spec, limit)), "a rule can have at most 64 ports and ranges");
    // A rule's number is no approval's.
    EXPECT_EQ(error_text(co_await unapprove_subnet(alice, rule->id, limit)),
              fmt::format("there is no approved subnet with the number {}", rule->id));
    auto removed = co_await remove_subnet_rule(alice, rule->id, limit);
    CO_ASSERT_TRUE(removed);
    // The view shows people by their addresses, not their stored numbers.
    EXPECT_EQ(removed->spec.from, proto::Selector(proto::selector::User{"carol@example.com"}));
    auto unapproved = co_await unapprove_subnet(alice, by_nas->id, limit);
    CO_ASSERT_TRUE(unapproved);

    // Carol's device asks the question that Alice's device had answered above; even reading the
    // list is for admin devices.
    EXPECT_EQ(error_text(co_await list_subnets(link_of(n, o.carol), limit)), "only admin devices can do this");
    co_await n.stop();
  });
}

// Calls the draft function directly, so these refusals come from the rules document alone: no
// machine has made an offer here.
TEST(Subnets, DraftRefusals) {
  run([](auto ex) -> Task<void> {
    World n(ex);
    Office o = co_await office(n);
    WorldDevice gw = co_await n.join_machine("gw");
    co_await n.sign(o.alice);
    CO_ASSERT_TRUE(co_await list_subnets(link_of(n, o.alice), limit));  // the keeper holds the rules after it
    rules::Draft draft = draft_of(n, o.alice);
    const auto own = draft.document.ranges.v4.ip();
    // Built from the network's own range instead of a literal, so the case holds whatever range
    // the network has. The address is cut to 24 bits so that no host bits remain beyond the
    // prefix.
    const proto::Subnet inside = *proto::Subnet::make(proto::cut_address(own, 24), 24);
    // `what` labels a failing case, and `error` owns its text because one of the messages is
    // formatted at run time.
    struct Case {
      const char* what;
      proto::EndpointId machine;
      proto::Subnet subnet;
      std::string error;
    };
    const std::vector<Case> cases = {
        {"an app", o.alice.id(), subnet("10.1.0.0/16"),
         "only machines that belong to the network make others reachable; approve the machine first"},
        {"inside the own range", o.nas.id(), inside,
         fmt::format("this network's own addresses are in {}; machines are reached by their names",
                     inside.to_string())},
        {"loopback", o.nas.id(), subnet("127.0.0.0/8"),
         "127.0.0.0/8 cannot be offered: its addresses stand for the machine itself"},
    };
    // All cases share one draft. Comparing it with a copy taken just before each call proves that
    // a refusal changes nothing, and so keeps the cases independent of each other.
    for (const auto& c : cases) {
      const auto before = draft.document;
      EXPECT_EQ(error_text(draft_approve_subnet(draft, c.machine, c.subnet)), c.error) << c.what;
      EXPECT_EQ(draft.document, before) << c.what;
    }
    co_await n.stop();
  });
}

// The same calls on a network where sign() was never called: offers and refusals still work, while
// an approval has nowhere to be recorded and is turned down.
TEST(Subnets, WithoutSignedRulesOnlyOffersAndRefusals) {
  run([](auto ex) -> Task<void> {
    World n(ex);
    Office o = co_await office(n);
    WorldDevice gw = co_await n.join_machine("gw");
    const proto::EndpointId nas_id = o.nas.id(), gw_id = gw.id();
    const std::vector<proto::Subnet> one{subnet("10.1.0.0/16")};
    co_await offer(n, o.nas, one);
    const Link alice = link_of(n, o.alice);
    auto listed = co_await list_subnets(alice, limit);
    CO_ASSERT_TRUE(listed);
    EXPECT_FALSE(listed->signed_rules);
    EXPECT_EQ(listed->offers.size(), 1u);
    EXPECT_EQ(error_text(co_await approve_subnet(alice, nas_id, subnet("10.1.0.0/16"), limit)),
              subnets_need_signed_rules_text);
    auto refused = co_await refuse_subnet(alice, nas_id, subnet("10.1.0.0/16"), limit);
    CO_ASSERT_TRUE(refused);
    // A refusal marks the offer instead of deleting it, so the list still has one entry, now with
    // `refused` set.
    auto after = co_await subnet_request(alice, limit);
    CO_ASSERT_TRUE(after && after->size() == 1);
    EXPECT_TRUE(after->front().refused);
    co_await offer_exit(n, gw);
    CO_ASSERT_TRUE(co_await refuse_exit(alice, gw_id, limit));
    auto exits = co_await list_exits(alice, limit);
    // Exits behave the same way: the offer stays listed as refused, and there are no approvals.
    CO_ASSERT_TRUE(exits && exits->offers.size() == 1);
    EXPECT_TRUE(exits->offers.front().refused);
    EXPECT_TRUE(exits->approved.empty());
    co_await n.stop();
  });
}

// The world here serves only the control and signed-rules protocols, so the question fails for
// want of the protocol and not through a refusal.
TEST(Subnets, AControlPlaneWithoutTheProtocolIsNamed) {
  run([](auto ex) -> Task<void> {
    World n(ex, without_topics());
    Office o = co_await office(n);
    (void)co_await n.join_machine("gw");
    EXPECT_EQ(error_text(co_await subnet_request(link_of(n, o.alice), limit)),
              "the control plane does not answer questions about subnets; it may need an update");
    // Exits are asked about over the subnets protocol, so this error is the exit sentence, a
    // colon, and then the whole subnets error as its cause.
    EXPECT_EQ(error_text(co_await ask_exits(link_of(n, o.alice), limit)),
              "the control plane does not know about exits yet; it may need an update: the control plane does not "
              "answer questions about subnets; it may need an update");
    co_await n.stop();
  });
}

// The exit counterpart of the signed subnet test. Exits have a single order for the whole network,
// so a preferred exit goes to the front of the entire list.
TEST(Exits, ApprovalsAndRules) {
  run([](auto ex) -> Task<void> {
    World n(ex);
    Office o = co_await office(n);
    WorldDevice gw = co_await n.join_machine("gw");
    const proto::EndpointId nas_id = o.nas.id(), gw_id = gw.id(), carol_id = o.carol.id();
    co_await n.sign(o.alice);
    co_await offer_exit(n, o.nas);
    co_await offer_exit(n, gw);
    const Link alice = link_of(n, o.alice);
    auto first = co_await approve_exit(alice, nas_id, limit);
    CO_ASSERT_TRUE(first);
    // Approving nas again must return the first approval and store no new version, as with
    // subnets.
    const std::uint64_t version = n.newest_stored();
    auto again = co_await approve_exit(alice, nas_id, limit);
    CO_ASSERT_TRUE(again);
    EXPECT_EQ(again->id, first->id);
    EXPECT_EQ(n.newest_stored(), version);
    auto second = co_await approve_exit(alice, gw_id, limit);
    CO_ASSERT_TRUE(second);
    auto preferred = co_await prefer_exit(alice, second->id, limit);
    CO_ASSERT_TRUE(preferred);
    EXPECT_EQ(preferred->machine, gw.id());
    // Carol's laptop has made no exit offer, and that is what the refusal names.
    EXPECT_EQ(error_text(co_await approve_exit(alice, carol_id, limit)),
              "the machine does not offer to be an exit; its administrator runs `quorveld exit offer` there first");

    // Two rules that differ only in the device they go through: gw is a machine, while
    // alice-laptop is an app and so cannot be an exit.
    const rules::ExitRuleSpec via_gw{proto::selector::Any{}, proto::selector::Device{"gw"}};
    const rules::ExitRuleSpec via_app{proto::selector::Any{}, proto::selector::Device{"alice-laptop"}};
    auto rule = co_await add_exit_rule(alice, via_gw, limit);
    CO_ASSERT_TRUE(rule);
    EXPECT_EQ(rule->spec.via, proto::Selector(proto::selector::Device{"gw"}));
    EXPECT_EQ(error_text(co_await add_exit_rule(alice, via_app, limit)),
              "alice-laptop is not a machine; only machines are exits");
    // Uses the number of an existing rule to show that approvals are looked up among approvals
    // only.
    EXPECT_EQ(error_text(co_await unapprove_exit(alice, rule->id, limit)),
              fmt::format("there is no approved exit with the number {}", rule->id));
    auto view = co_await list_exits(alice, limit);
    CO_ASSERT_TRUE(view);
    EXPECT_EQ(view->approved.size(), 2u);
    // gw was approved second, so finding it in front proves that the preference reached the stored
    // rules.
    EXPECT_EQ(view->approved.front().machine, gw.id());
    EXPECT_EQ(view->rules.size(), 1u);
    EXPECT_EQ(view->offers.size(), 2u);
    CO_ASSERT_TRUE(co_await remove_exit_rule(alice, rule->id, limit));
    // Unlike a repeated approval, a repeated removal is an error, because the rule is already
    // gone.
    EXPECT_EQ(error_text(co_await remove_exit_rule(alice, rule->id, limit)),
              fmt::format("rule {} not found", rule->id));
    EXPECT_EQ(error_text(co_await list_exits(link_of(n, o.carol), limit)), "only admin devices can do this");
    co_await n.stop();
  });
}

// Works on a bare draft with no world. Moving 12 to the front of 5, 9, 12 gives 12, 5, 9: the
// others keep their relative order. An unknown number is an error.
TEST(Exits, PreferringMovesOneApprovalToTheFront) {
  rules::Draft draft;
  draft.document.exits.approved = {{5, {}}, {9, {}}, {12, {}}};
  ASSERT_TRUE(draft_prefer_exit(draft, 12));
  std::vector<std::uint64_t> ids;
  for (const auto& a : draft.document.exits.approved) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{12, 5, 9}));
  EXPECT_EQ(error_text(draft_prefer_exit(draft, 7)), "there is no approved exit with the number 7");
}

// A hand-made document with one app, one machine and a chosen next number makes the numbering and
// the limit of a hundred exact.
TEST(Exits, ExitsAreMachinesApprovedOnceAndAtMostAHundred) {
  rules::Draft draft;
  rules::Member laptop, nas;
  laptop.id.fill(1);
  laptop.place = rules::Place::App;
  nas.id.fill(2);
  draft.document.devices = {laptop, nas};
  draft.document.next = 40;
  EXPECT_EQ(error_text(draft_approve_exit(draft, laptop.id)),
            "only machines that belong to the network are exits; approve the machine first");
  // An id missing from the device list gets the same answer as an app: neither is a machine of the
  // network.
  proto::EndpointId stranger{};
  stranger.fill(3);
  EXPECT_EQ(error_text(draft_approve_exit(draft, stranger)),
            "only machines that belong to the network are exits; approve the machine first");
  auto first = draft_approve_exit(draft, nas.id);
  ASSERT_TRUE(first);
  // A new approval takes the document's next number, 40, and moves the counter to 41. The repeat
  // finds the existing approval, so the counter stays at 41.
  EXPECT_EQ(first->id, 40u);
  EXPECT_EQ(draft_approve_exit(draft, nas.id).value(), *first);
  EXPECT_EQ(draft.document.next, 41u);

  // Adds 99 approvals to the one nas has, which fills the list to exactly 100.
  for (int i = 1; i < 100; ++i) draft.document.exits.approved.push_back(rules::ExitApproval{1000u + i, stranger});
  EXPECT_EQ(draft_approve_exit(draft, nas.id).value(), *first);  // already one of the hundred
  // The first entry is nas's own approval. Swapping it for another keeps the count at 100 but
  // makes nas a newcomer, so now the limit applies; above, the check for an existing approval won.
  draft.document.exits.approved.erase(draft.document.exits.approved.begin());
  draft.document.exits.approved.push_back(rules::ExitApproval{5000, stranger});
  EXPECT_EQ(error_text(draft_approve_exit(draft, nas.id)), "a network has at most 100 exits");

  // Removing gives back the removed approval; a second try with the same number finds nothing.
  EXPECT_EQ(draft_unapprove_exit(draft, 5000).value().id, 5000u);
  EXPECT_EQ(error_text(draft_unapprove_exit(draft, 5000)), "there is no approved exit with the number 5000");
}

// Approvals of two subnets are interleaved here, so the test can tell a move within one subnet
// from a move to the front of the whole list.
TEST(Subnets, PreferringAnApprovalMovesItBeforeTheOtherApprovalsOfThatSubnet) {
  rules::Draft draft;
  const auto a = subnet("10.1.0.0/16"), b = subnet("10.2.0.0/16");
  proto::EndpointId m{};
  m.fill(2);
  // A reference into the draft, so order() sees the list as each call leaves it.
  auto& list = draft.document.subnets.approved;
  list = {{1, m, b}, {2, m, a}, {3, m, b}, {4, m, a}};
  auto order = [&] {
    std::vector<std::uint64_t> ids;
    for (const auto& x : list) ids.push_back(x.id);
    return ids;
  };
  EXPECT_EQ(draft_prefer_approval(draft, 4).value().id, 4u);
  // Approval 4 is for `a`, whose first approval is 2. It moves to just before 2, turning 1, 2, 3,
  // 4 into 1, 4, 2, 3, and 1 stays in front because it belongs to `b`.
  EXPECT_EQ(order(), (std::vector<std::uint64_t>{1, 4, 2, 3}));
  ASSERT_TRUE(draft_prefer_approval(draft, 4));  // already first of its subnet
  EXPECT_EQ(order(), (std::vector<std::uint64_t>{1, 4, 2, 3}));
  ASSERT_TRUE(draft_prefer_approval(draft, 3));
  // Approval 3 is for `b`, whose first approval is 1, so it moves before 1; 4 and 2 keep their
  // order.
  EXPECT_EQ(order(), (std::vector<std::uint64_t>{3, 1, 4, 2}));
  EXPECT_EQ(error_text(draft_prefer_approval(draft, 9)), "there is no approved subnet with the number 9");
}

}  // namespace
}  // namespace quorvel::mesh::names
