// Approving a waiting device: an admin's app admits it in a new version, a
// member's app can only vouch, and without signed rules the control plane
// approves it.

#include "mesh/trust/approve_devices.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "mesh/control/signed_edit.hpp"
#include "mesh/rules/claims.hpp"
#include "mesh/trust/tests/trust_network.hpp"

namespace quorvel::mesh::trust {
namespace {

using namespace testing;

// The device's entry among the waiting devices that `viewer` knows of.
std::optional<proto::Waiting> waiting_entry(TrustNetwork& n, const TestDevice& viewer, const proto::Bytes32& id) {
  const auto waiting = rules::keeper_waiting(*n.keeper(viewer));
  auto it = std::find_if(waiting->begin(), waiting->end(), [&](const proto::Waiting& w) { return w.id == id; });
  if (it == waiting->end()) return std::nullopt;
  return *it;
}

// In the rules: a member of the document, or admitted by a claim.
bool in_rules(const rules::CheckedRules& kept, const proto::Bytes32& id) {
  if (rules::find_member(kept.document, id)) return true;
  const auto members = rules::admitted_devices(kept, rules::unix_now_ms());
  return std::any_of(members.begin(), members.end(), [&](const rules::Member& m) { return m.id == id; });
}

const std::string approved_sentence =
    "Phone is approved. To reach that computer, choose \u201cAdd this computer\u201d on it.";

TEST(ApproveDevices, AnAdminsAppAdmitsAWaitingDeviceAndAMembersAppOnlyVouches) {
  run([](auto ex) -> Task<void> {
    TrustNetwork n(ex);
    co_await n.join();
    co_await n.turn_on();
    CO_ASSERT_TRUE(co_await sync_signed_rules(n.carol.client, *n.keeper(n.carol)));
    // While new devices need no admin, Carol's yes lets her new tablet in.
    TestDevice tablet = n.waiting_app("carol@example.com", "carol-tablet");
    CO_ASSERT_TRUE(co_await sync_signed_rules(n.alice.client, *n.keeper(n.alice)));
    auto tablet_entry = waiting_entry(n, n.alice, tablet.id());
    CO_ASSERT_TRUE(tablet_entry.has_value());
    auto vouched = co_await admit_waiting_device(n.carol.client, n.net, *tablet_entry);
    EXPECT_EQ(text_of(vouched), "ok");
    if (vouched) {
      EXPECT_EQ(vouched->id, tablet.id());
    }
    EXPECT_EQ(n.s.newest_stored(), 1u);

    DraftChange approval_on = [](rules::Draft& draft) -> Result<void> {
      draft.document.settings.approve_devices = true;
      return {};
    };
    CO_ASSERT_TRUE(co_await edit_signed_rules(n.alice.client, n.net, approval_on));
    EXPECT_EQ(n.s.newest_stored(), 2u);

    // Now her yes is not enough.
    TestDevice phone = n.waiting_app("carol@example.com", "carol-phone");
    CO_ASSERT_TRUE(co_await sync_signed_rules(n.alice.client, *n.keeper(n.alice)));
    auto entry = waiting_entry(n, n.alice, phone.id());
    CO_ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(text_of(co_await admit_waiting_device(n.carol.client, n.net, *entry)),
              "an admin has to say yes to this device");
    EXPECT_EQ(n.s.newest_stored(), 2u);

    // The sentence names the device as the page showed it.
    ApprovalJob job{"Phone", phone.id(), entry, true};
    auto approved = co_await approve_waiting_device(n.alice.client, n.net, job);
    if (!approved) ADD_FAILURE() << approved.error().text();
    CO_ASSERT_TRUE(approved);
    EXPECT_EQ(*approved, approved_sentence);
    EXPECT_EQ(n.s.newest_stored(), 3u);
    EXPECT_TRUE(in_rules(*n.kept(n.alice), phone.id()));
    // The device itself sees that the rules let it in.
    auto own = co_await sync_signed_rules(phone.client, *n.keeper(phone));
    if (!own) ADD_FAILURE() << own.error().text();
    CO_ASSERT_TRUE(own);
    EXPECT_TRUE(in_rules(**own, phone.id()));

    // Refusing changes no rules: the device just waits no more.
    TestDevice stranger = n.waiting_app("carol@example.com", "unknown-box");
    CO_ASSERT_TRUE(co_await sync_signed_rules(n.alice.client, *n.keeper(n.alice)));
    auto stranger_entry = waiting_entry(n, n.alice, stranger.id());
    CO_ASSERT_TRUE(stranger_entry.has_value());
    ApprovalJob refusal{"Box", stranger.id(), stranger_entry, false};
    EXPECT_EQ(text_of(co_await approve_waiting_device(n.alice.client, n.net, refusal)), "Box was refused");
    EXPECT_EQ(n.s.newest_stored(), 3u);
    CO_ASSERT_TRUE(co_await sync_signed_rules(n.alice.client, *n.keeper(n.alice)));
    EXPECT_FALSE(waiting_entry(n, n.alice, stranger.id()).has_value());
    co_await n.s.stop();
  });
}

TEST(ApproveDevices, WithoutSignedRulesTheControlPlaneApproves) {
  run([](auto ex) -> Task<void> {
    TrustNetwork n(ex);
    co_await n.join();
    TestDevice phone = n.waiting_app("carol@example.com", "carol-phone");
    proto::Waiting entry;
    entry.id = phone.id();
    entry.name = "carol-phone";
    entry.place = proto::Place::App;
    // A job that carries a waiting entry needs signed rules.
    ApprovalJob with_entry{"Phone", phone.id(), entry, true};
    EXPECT_EQ(text_of(co_await approve_waiting_device(n.alice.client, n.net, with_entry)),
              "the rules are not signed any more");
    ApprovalJob plain{"Phone", phone.id(), std::nullopt, true};
    EXPECT_EQ(text_of(co_await approve_waiting_device(n.carol.client, n.net, plain)), "only admin devices can do this");
    auto approved = co_await approve_waiting_device(n.alice.client, n.net, plain);
    if (!approved) ADD_FAILURE() << approved.error().text();
    CO_ASSERT_TRUE(approved);
    EXPECT_EQ(*approved, approved_sentence);
    EXPECT_EQ(n.s.newest_stored(), 0u);
    // Nothing of it went over quorvel/trust/1.
    for (const auto& count : n.fateful->asked) EXPECT_EQ(count.load(), 0);
    co_await n.s.stop();
  });
}

}  // namespace
}  // namespace quorvel::mesh::trust
