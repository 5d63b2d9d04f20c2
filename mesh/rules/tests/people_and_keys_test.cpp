#include "mesh/rules/people_and_keys.hpp"

#include <gtest/gtest.h>

#include "mesh/rules/chain.hpp"
#include "mesh/rules/draft_edits.hpp"
#include "mesh/rules/tests/rules_fixture.hpp"

namespace quorvel::mesh::rules {
namespace {

using testing::key_of;
using testing::Network;
using testing::t0;

constexpr std::uint64_t t1 = t0 + 60'000;

Draft draft_of(const Network& net) {
  auto d = begin_draft(net.rules, net.admin.public_key(), t1);
  EXPECT_TRUE(d) << d.error().text();
  return std::move(*d);
}

Bytes32 secret_of(std::uint8_t n) {
  Bytes32 s{};
  s.fill(n);
  return s;
}

TEST(PeopleAndKeys, TakingAJoinKeyGivesItsListingByTheIdAdminsSee) {
  Network net;
  Draft d = draft_of(net);
  InvitationRequest request{std::string("alice@example.com"), 3600, KeyKind::Client, Role::Admin, false};
  ASSERT_TRUE(add_invitation_draft(d, request, secret_of(7)));
  const std::string id = invite_key_id(d.document.invites.at(0));
  ASSERT_EQ(id.size(), 12u);

  EXPECT_EQ(draft_take_join_key(d, "0123456789ab").error().text(), "join key 0123456789ab not found");
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto taken = draft_take_join_key(d, " " + upper + "\n");
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_TRUE(d.document.invites.empty());
  EXPECT_EQ(taken->id, id);
  EXPECT_EQ(taken->kind, proto::DeviceKind::Client);
  EXPECT_EQ(taken->role, Role::Admin);
  EXPECT_EQ(taken->user, std::optional<std::string>("alice@example.com"));
  EXPECT_EQ(taken->created_by, std::optional<std::string>("laptop (alice@example.com)"));
  EXPECT_EQ(taken->created_ms, t1);
  EXPECT_EQ(taken->expires_ms, std::optional<std::uint64_t>(t1 + 3'600'000));
}

TEST(PeopleAndKeys, RemovingAPersonLeavesRulesThatOthersAccept) {
  Network net;
  const crypto::SecretKey phone = key_of(5);
  // Bob, a rule and a port rule naming him, his invitation and his phone.
  NextVersion with_bob = net.next(
      [&](Draft& d) {
        ASSERT_TRUE(add_person_draft(d, "bob@example.com", "Bob", Role::Member));
        const Selector bob = proto::selector::User{"bob@example.com"};
        const Selector nas = proto::selector::Device{"nas"};
        proto::Permissions all;
        all.bits = proto::Permissions::all;
        ASSERT_TRUE(add_rule_draft(d, bob, nas, all));
        InvitationRequest request{std::string("bob@example.com"), 0, KeyKind::Client, Role::Member, true};
        ASSERT_TRUE(add_invitation_draft(d, request, secret_of(8)));
        const std::uint32_t number = find_person(d.directory.people, "bob@example.com").value();
        d.document.devices.push_back(Member{
            phone.public_key(), "bob-phone", Place::App, Role::Member, number, {}, free_host(d.document.devices), t1});
      },
      t1);
  auto kept = check_rules_chain(net.rules, testing::as_trust_state(with_bob), 0);
  ASSERT_TRUE(kept) << kept.error().text();
  net.rules = std::move(*kept);
  const std::size_t rules_before = net.rules.document.access.size();

  Draft d = draft_of(net);
  EXPECT_EQ(draft_remove_person(d, "carol@example.com").error().text(), "person carol@example.com not found");
  EXPECT_EQ(draft_remove_person(d, "ALICE@example.com").error().text(),
            "you cannot remove yourself; ask another admin");

  NextVersion without_bob = net.next(
      [&](Draft& d) {
        auto removed = draft_remove_person(d, " Bob@Example.com ");
        ASSERT_TRUE(removed) << removed.error().text();
        EXPECT_EQ(removed->user.email, "bob@example.com");
        EXPECT_EQ(removed->devices, std::vector<std::string>{"bob-phone"});
      },
      t1 + 1);
  auto after = check_rules_chain(net.rules, testing::as_trust_state(without_bob), 0);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->document.access.size(), rules_before - 1);
  EXPECT_TRUE(after->document.invites.empty());
  EXPECT_EQ(find_member(after->document, phone.public_key()), nullptr);
  ASSERT_TRUE(after->directory.has_value());
  EXPECT_EQ(after->directory->people.size(), 1u);
  EXPECT_EQ(after->document.people.size(), 1u);
}

}  // namespace
}  // namespace quorvel::mesh::rules
