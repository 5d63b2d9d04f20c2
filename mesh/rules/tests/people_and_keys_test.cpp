/*
 * Tests listing and taking join keys, taking access rules, and removing a person with everything
 * tied to them. Some tests edit a draft of the fixture's signed network, others a draft filled in
 * by hand, where owners and makers can be missing. The last test goes furthest: it signs versions
 * before and after the removal and runs them through the check that another device would make.
 */
#include "mesh/rules/people_and_keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "mesh/rules/chain.hpp"
#include "mesh/rules/draft_edits.hpp"
#include "mesh/rules/tests/rules_fixture.hpp"

namespace quorvel::mesh::rules {
namespace {

using testing::key_of;
using testing::Network;
using testing::t0;

// A minute after the fixture's time, so that times set by an edit can be told from those of the
// network.
constexpr std::uint64_t t1 = t0 + 60'000;

Draft draft_of(const Network& net) {
  auto d = begin_draft(net.rules, net.admin.public_key(), t1);
  EXPECT_TRUE(d) << d.error().text();
  return std::move(*d);
}

// Equal bytes give an invitation secret that is the same in each run.
Bytes32 secret_of(std::uint8_t n) {
  Bytes32 s{};
  s.fill(n);
  return s;
}

TEST(PeopleAndKeys, TakingAJoinKeyGivesItsListingByTheIdAdminsSee) {
  Network net;
  Draft d = draft_of(net);
  // An hour and single use, as an invitation that makes admins may not be endless or reusable.
  InvitationRequest request{std::string("alice@example.com"), 3600, KeyKind::Client, Role::Admin, false};
  ASSERT_TRUE(add_invitation_draft(d, request, secret_of(7)));
  const std::string id = invite_key_id(d.document.invites.at(0));
  // The id is six bytes written as hex, hence 12 characters.
  ASSERT_EQ(id.size(), 12u);

  EXPECT_EQ(draft_take_join_key(d, "0123456789ab").error().text(), "join key 0123456789ab not found");
  std::string upper = id;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can have.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An id pasted with blanks, a line break or capitals still finds its key, and the listing gives
  // it back in its usual form.
  auto taken = draft_take_join_key(d, " " + upper + "\n");
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_TRUE(d.document.invites.empty());
  EXPECT_EQ(taken->id, id);
  EXPECT_EQ(taken->kind, proto::DeviceKind::Client);
  EXPECT_EQ(taken->role, Role::Admin);
  EXPECT_EQ(taken->user, std::optional<std::string>("alice@example.com"));
  // The maker is shown as the device's name followed by its owner's address.
  EXPECT_EQ(taken->created_by, std::optional<std::string>("laptop (alice@example.com)"));
  EXPECT_EQ(taken->created_ms, t1);
  EXPECT_EQ(taken->expires_ms, std::optional<std::uint64_t>(t1 + 3'600'000));
}

// Invitations of a draft: who made them and for whom, with an owner and a
// maker that are gone, and some that ended.
Invite invite(std::uint8_t gate, Role role, std::optional<std::uint32_t> owner, std::optional<std::uint64_t> until,
              std::uint8_t by, std::uint64_t made) {
  Invite i;
  i.gate.fill(gate);
  i.role = role;
  i.owner = owner;
  i.until_ms = until;
  i.by.fill(by);
  i.made_ms = made;
  i.kind = KeyKind::Client;
  i.reusable = gate % 2 == 0;
  return i;
}

// Built without begin_draft, so it can hold states that edits would refuse, such as an owner who
// does not exist. The numbers 1 and 2 link a person's role in the document to the address in the
// directory.
Draft office(std::uint64_t now) {
  Draft d;
  Member laptop;
  laptop.id.fill(0xb1);
  laptop.name = "alice-laptop";
  laptop.owner = 1;
  // The nas has no owner, so as a maker it is shown by its name alone.
  Member nas;
  nas.id.fill(0xb2);
  nas.name = "nas";
  d.document.devices = {laptop, nas};
  d.document.people = {{1, Role::Admin}, {2, Role::Member}};
  d.directory.people = {{1, "alice@example.com", "Alice", 0}, {2, "carol@example.com", "Carol", 0}};
  // The maker byte 0xb1 is the laptop, 0xb2 the nas, and 0xee matches no device. An invitation
  // whose end equals the present time has already ended; one that ends a millisecond later is
  // open.
  d.document.invites = {
      invite(0x01, Role::Admin, 1, std::nullopt, 0xb1, 1001),        // admin by an admin: Admin
      invite(0x02, Role::Admin, 2, now + 1, 0xb2, 1002),             // admin owned by a member: Member
      invite(0x03, Role::Member, std::nullopt, now, 0xb1, 1003),     // ends now: not listed
      invite(0x04, Role::Admin, 9, std::nullopt, 0xee, 1004),        // owner unknown, maker left
      invite(0x05, Role::Admin, std::nullopt, now - 1, 0xb1, 1005),  // ended: not listed
      invite(0x06, Role::Admin, std::nullopt, std::nullopt, 0xb2, 1006),
  };
  d.time_ms = now;
  return d;
}

TEST(PeopleAndKeys, JoinKeysAreTheInvitationsStillOpenWithRoleUserAndMaker) {
  struct Want {
    std::string id;
    Role role;
    std::optional<std::string> user;
    std::optional<std::string> created_by;
    std::optional<std::uint64_t> expires;
    std::uint64_t created;
  };
  // The role shown is the one a new device would get. Carol's key asks for admin but she is a
  // member, so it shows Member, as does the key whose owner 9 is unknown. The last has no owner to
  // limit it and stays Admin, although the nas made it.
  const Want wants[] = {
      {"010101010101", Role::Admin, "alice@example.com", "alice-laptop (alice@example.com)", std::nullopt, 1001},
      {"020202020202", Role::Member, "carol@example.com", "nas", t1 + 1, 1002},
      {"040404040404", Role::Member, std::nullopt, std::nullopt, std::nullopt, 1004},
      {"060606060606", Role::Admin, std::nullopt, "nas", std::nullopt, 1006},
  };
  const auto keys = join_keys_from_rules(office(t1), t1);
  // Two of the six have ended. The check stops the test on a wrong count, before the loop reads
  // past the end of wants.
  ASSERT_EQ(keys.size(), std::size(wants));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].id, wants[i].id) << i;
    EXPECT_EQ(keys[i].role, wants[i].role) << i;
    EXPECT_EQ(keys[i].user, wants[i].user) << i;
    EXPECT_EQ(keys[i].created_by, wants[i].created_by) << i;
    EXPECT_EQ(keys[i].expires_ms, wants[i].expires) << i;
    EXPECT_EQ(keys[i].kind, proto::DeviceKind::Client) << i;
    EXPECT_EQ(keys[i].created_ms, wants[i].created) << i;
    EXPECT_EQ(keys[i].uses, 0u) << i;
  }
  // Without the list of people no addresses show.
  Draft bare = office(t1);
  // Roles still come from the document, so the same four keys are listed, but without addresses
  // for users and makers.
  bare.directory.people.clear();
  const auto plain = join_keys_from_rules(bare, t1);
  ASSERT_EQ(plain.size(), 4u);
  EXPECT_EQ(plain[0].user, std::nullopt);
  EXPECT_EQ(plain[0].created_by, "alice-laptop");
}

TEST(PeopleAndKeys, TakingAJoinKeyOrARuleTakesEveryOneWithThatId) {
  Draft d = office(t1);
  // A second invitation with the gate of the first: the same id, made later.
  d.document.invites.push_back(invite(0x01, Role::Member, std::nullopt, std::nullopt, 0xb2, 2000));
  auto taken = draft_take_join_key(d, "010101010101");
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_EQ(taken->created_ms, 2000u);  // the newest of them
  EXPECT_EQ(taken->created_by, "nas");
  EXPECT_EQ(std::count_if(d.document.invites.begin(), d.document.invites.end(),
                          [](const Invite& i) { return invite_key_id(i) == "010101010101"; }),
            0);
  // Six invitations and the added one make seven, and taking the shared id removes two. The ended
  // ones are not touched.
  EXPECT_EQ(d.document.invites.size(), 5u);

  proto::Rule first, other, again;
  first.id = 7;
  first.spec.allow.bits = proto::Permissions::all;
  other.id = 8;
  again.id = 7;
  d.document.access = {first, other, again};
  // Despite its name this takes the rules out of the draft. Of the two with id 7 it returns the
  // first, the one that allows everything, whereas a join key is returned as the newest.
  auto found = draft_find_rule(d, 7);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->spec.allow.bits, proto::Permissions::all);
  ASSERT_EQ(d.document.access.size(), 1u);
  EXPECT_EQ(d.document.access[0].id, 8u);
  EXPECT_EQ(draft_find_rule(d, 7).error().text(), "rule 7 not found");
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
        // The phone is put into the document directly, as if it had joined, with a free host
        // number and Bob as its owner.
        d.document.devices.push_back(Member{
            phone.public_key(), "bob-phone", Place::App, Role::Member, number, {}, free_host(d.document.devices), t1});
      },
      t1);
  auto kept = check_rules_chain(net.rules, testing::as_trust_state(with_bob), 0);
  ASSERT_TRUE(kept) << kept.error().text();
  // The next version is built on net.rules, so the accepted version must replace it or Bob would
  // not be there to remove.
  net.rules = std::move(*kept);
  // Counted with Bob's rule included; the removal must lower it by exactly one.
  const std::size_t rules_before = net.rules.document.access.size();

  Draft d = draft_of(net);
  EXPECT_EQ(draft_remove_person(d, "carol@example.com").error().text(), "person carol@example.com not found");
  // The draft's author is Alice's laptop, and the capitals do not hide that she is removing
  // herself.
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
  // The check passes only if the signed result holds together as a whole, which a rule or device
  // still pointing to Bob could upset. His rule, invitation and phone are gone, and he is out of
  // both lists of people.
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
