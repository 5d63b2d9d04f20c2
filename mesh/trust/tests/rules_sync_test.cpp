// The catch-up and the edit road against the signed-rules service: what a
// followed keeper asks, the binding announced once in 600 seconds, the
// attempt limit of the edit road, and the device list through the rules.

#include <gtest/gtest.h>

#include <algorithm>

#include "mesh/control/join_keys.hpp"
#include "mesh/control/signed_edit.hpp"
#include "mesh/rules/signatures.hpp"
#include "mesh/trust/rules_state.hpp"
#include "mesh/trust/tests/trust_network.hpp"

namespace quorvel::mesh::trust {
namespace {

using namespace testing;

// Indices of the alternatives in proto::TrustRequest, by which FatefulTrust counts what it is
// asked. They must follow the order of the variant: if an alternative moves, these tests still
// compile but count another question.
constexpr std::size_t versions_question = 0, propose_question = 2, bind_question = 9;

// The count runs from the start of the network and includes proposals answered Behind, as it is
// raised before the fate of a question is decided. Where setup has already asked, tests compare it
// with an earlier reading.
int asked(TrustNetwork& n, std::size_t question) { return n.fateful->asked[question].load(); }

// A keeper whose follower is in step is used as it stands; one whose
// follower has not caught up (just after a start) is no answer yet, and the
// control plane is asked.
TEST(RulesSync, AFollowedKeeperIsUsedWithoutAskingTheControlPlaneOnceInStep) {
  run([](auto ex) -> Task<void> {
    TrustNetwork n(ex);
    co_await n.join();
    co_await n.turn_on();
    // A copy, so that keeper_followed holds for these loads and n.alice.client stays as it was.
    RulesClient followed = n.alice.client;
    followed.keeper_followed = true;
    rules::Keeper& keeper = *n.keeper(n.alice);
    keeper.in_step = true;
    auto before = asked(n, versions_question);
    // turn_on sent version 1 to the service but gave nothing to Alice's keeper. NotSigned is
    // therefore the keeper's own answer, although the control plane already holds rules.
    auto nothing = co_await load_rules(followed, keeper);
    CO_ASSERT_TRUE(nothing);
    EXPECT_TRUE(std::holds_alternative<NotSigned>(*nothing));
    EXPECT_EQ(asked(n, versions_question), before);

    keeper.in_step = false;
    auto asking = co_await load_rules(followed, keeper);
    CO_ASSERT_TRUE(asking);
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<const rules::CheckedRules>>(*asking))
        << "a follower not in step yet leaves the question to the control plane";
    EXPECT_GT(asked(n, versions_question), before);

    keeper.in_step = true;
    // Read again because the load just made raised the count. That load also left the rules in the
    // keeper, so the same in_step flag now gives rules where it gave NotSigned at first.
    before = asked(n, versions_question);
    auto held = co_await load_rules(followed, keeper);
    CO_ASSERT_TRUE(held && std::holds_alternative<std::shared_ptr<const rules::CheckedRules>>(*held));
    EXPECT_EQ(asked(n, versions_question), before);
    co_await n.s.stop();
  });
}

TEST(RulesSync, AMachineAdmittedByItsClaimAnnouncesItsBindingOnceIn600Seconds) {
  run([](auto ex) -> Task<void> {
    TrustNetwork n(ex);
    co_await n.join();
    co_await n.turn_on();
    proto::control_request::CreateJoinKey options{proto::DeviceKind::Agent, proto::Role::Member, false, 3600, {}};
    auto made = co_await create_join_key(n.alice.client, n.net, options);
    CO_ASSERT_TRUE(made && made->ticket.trust.has_value());
    const proto::TicketTrust trust = *made->ticket.trust;
    TestDevice backup = n.s.enrol_machine("backup");
    const rules::OwnClaim claim{proto::Place::Machine, rules::sign_claim(trust.network, trust.secret, trust.pass,
                                                                         backup.id(), proto::Place::Machine)};
    must(rules::keeper_join(*n.keeper(backup), "office", trust, claim));
    // Two rounds directly after each other fall within the 600 seconds: the first announces the
    // binding, the second must not. One round alone would give the same count of 1 without showing
    // the limit.
    for (int i = 0; i < 2; ++i) {
      auto synced = co_await sync_signed_rules(backup.client, *n.keeper(backup));
      if (!synced) ADD_FAILURE() << synced.error().text();
      CO_ASSERT_TRUE(synced);
    }
    EXPECT_EQ(asked(n, bind_question), 1);
    co_await n.s.stop();
  });
}

TEST(EditRoad, FiveProposalsThatAreNotTakenEndTheEdit) {
  run([](auto ex) -> Task<void> {
    TrustNetwork n(ex);
    co_await n.join();
    co_await n.turn_on();
    DraftChange change = [](rules::Draft& draft) -> Result<void> {
      draft.document.settings.approve_devices = true;
      return {};
    };
    // Each proposal takes one off: 5, 4, 3, 2 and 1 are above 0 and answered Behind, so all five
    // attempts fail. With 4, the fifth attempt finds 0 and reaches the service.
    n.fateful->behind_proposals = 5;
    const int before = asked(n, propose_question);
    EXPECT_EQ(text_of(co_await edit_signed_rules(n.alice.client, n.net, change)),
              "others keep changing the rules; try again in a moment");
    EXPECT_EQ(asked(n, propose_question) - before, 5);
    EXPECT_EQ(n.s.newest_stored(), 1u);
    // One proposal less that is not taken, and the fifth gets in.
    n.fateful->behind_proposals = 4;
    EXPECT_EQ(text_of(co_await edit_signed_rules(n.alice.client, n.net, change)), "ok");
    EXPECT_EQ(n.s.newest_stored(), 2u);
    co_await n.s.stop();
  });
}

// The pointer leads into list and is good only while that vector lives unchanged. It is null for
// an unknown id, so the test asserts both devices before it reads a field.
const proto::Device* find(const std::vector<proto::Device>& list, const proto::EndpointId& id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const proto::Device& d) { return d.id == id; });
  return it == list.end() ? nullptr : &*it;
}

TEST(DeviceList, TheControlPlanesListSeenThroughTheSignedRules) {
  run([](auto ex) -> Task<void> {
    TrustNetwork n(ex);
    co_await n.join();
    TestDevice phone = n.waiting_app("carol@example.com", "carol-phone");
    auto plain = co_await list_devices(n.alice.client, n.net);
    if (!plain) ADD_FAILURE() << plain.error().text();
    CO_ASSERT_TRUE(plain);
    CO_ASSERT_TRUE(find(*plain, n.nas.id()) && find(*plain, phone.id()));
    EXPECT_EQ(find(*plain, n.nas.id())->status, proto::DeviceStatus::Active);
    EXPECT_EQ(asked(n, versions_question), 0);

    co_await n.turn_on();
    // turn_on only sent the version; this call lets Alice's client learn of the rules before the
    // list is read again.
    EXPECT_EQ(text_of(co_await rules_state(n.alice.client, n.net)), "ok");
    auto through = co_await list_devices(n.alice.client, n.net);
    if (!through) ADD_FAILURE() << through.error().text();
    CO_ASSERT_TRUE(through);
    CO_ASSERT_TRUE(find(*through, n.nas.id()) && find(*through, phone.id()));
    EXPECT_EQ(find(*through, n.nas.id())->status, proto::DeviceStatus::Active);
    // The rules do not know the waiting phone.
    EXPECT_EQ(find(*through, phone.id())->status, proto::DeviceStatus::Pending);
    EXPECT_EQ(find(*through, phone.id())->access, proto::Permissions{});
    co_await n.s.stop();
  });
}

}  // namespace
}  // namespace quorvel::mesh::trust
