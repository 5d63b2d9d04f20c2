/*
 * Checks the edits that can be made to a draft of the network's next rules: people, roles,
 * invitations, access rules and settings. The tests start a draft from the fixture's rules with
 * draft_of, apply edits to it in place, and compare either the failure text or what the draft's
 * document and directory then hold. Nothing is signed or turned into a version here. Most refusals
 * are compared by their full wording, so a reworded message needs its test changed too.
 */
#include "mesh/rules/draft_edits.hpp"

#include <gtest/gtest.h>

#include "mesh/rules/tests/rules_fixture.hpp"

namespace quorvel::mesh::rules {
namespace {

using testing::key_of;
using testing::Network;
using testing::t0;

// The draft's time and author are parameters because several edits judge by them: a device may not
// demote its own person, and the age limit is measured against time_ms. By default the admin's
// laptop edits one second after t0.
Draft draft_of(const Network& net, std::uint64_t time_ms = t0 + 1000, std::optional<Bytes32> by = std::nullopt) {
  auto d = begin_draft(net.rules, by.value_or(net.admin.public_key()), time_ms);
  EXPECT_TRUE(d) << d.error().text();
  return std::move(*d);
}

// Folds success and failure into one string, so that a table can hold the expected result in a
// single column.
std::string outcome(const Result<proto::User>& r) { return r ? "ok" : r.error().text(); }

TEST(DraftEdits, PeopleNeedAFreshAddressAndANameOfAtMost128Bytes) {
  Network net;
  Draft d = draft_of(net);
  const std::string e_acute = "\xc3\xa9";
  std::string sixty_five_accents;
  for (int i = 0; i < 65; ++i) sixty_five_accents += e_acute;  // 65 characters, 130 bytes
  struct Case {
    std::string email, name, expected;
  };
  const std::vector<Case> cases = {
      {"a@example.com", std::string(128, 'n'), "ok"},
      {"b@example.com", std::string(129, 'n'), "names are at most 128 characters"},
      {"c@example.com", "  " + std::string(128, 'n') + " ", "ok"},
      {"d@example.com", sixty_five_accents, "names are at most 128 characters"},
      {" A@Example.COM ", "again", "a@example.com is already in this network"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(add_person_draft(d, c.email, c.name, Role::Member)), c.expected) << c.email;
  // The document refers to people by number, so the stored name is reached through the number that
  // belongs to the address.
  const std::uint32_t number = find_person(d.directory.people, "c@example.com").value();
  EXPECT_EQ(person_entry(d, number)->name, std::string(128, 'n'));
}

TEST(DraftEdits, RolesOfPeopleAndTheirInvitations) {
  Network net;
  const Bytes32 laptop = net.admin.public_key();
  const Bytes32 secret = key_of(40).public_key();

  // Alice cannot demote herself from her own device.
  Draft own = draft_of(net);
  EXPECT_EQ(outcome(set_role_draft(own, "alice@example.com", Role::Member)),
            "you cannot remove your own admin role; ask another admin");

  // Another admin's device can; the invitations her devices gave end.
  Draft other = draft_of(net, t0 + 1000, key_of(41).public_key());
  // Alice's laptop becomes the author just for this invitation, so that it counts as made by her
  // device. The author is set back before the demotion, which would otherwise be refused as in the
  // case above.
  other.by = laptop;
  ASSERT_TRUE(add_invitation_draft(other, InvitationRequest{std::nullopt, 3600, KeyKind::Agent}, secret));
  other.by = key_of(41).public_key();
  ASSERT_EQ(other.document.invites.size(), 1u);
  auto demoted = set_role_draft(other, "ALICE@example.com", Role::Member);
  ASSERT_TRUE(demoted) << demoted.error().text();
  EXPECT_EQ(demoted->role, Role::Member);
  EXPECT_TRUE(other.document.invites.empty());

  // Promoting a person drops her reusable invitations and caps the others.
  Draft up = draft_of(net);
  ASSERT_TRUE(add_person_draft(up, "bob@example.com", "Bob", Role::Member));
  const std::uint64_t week_ms = 604'800'000;
  // A duration of 0 seconds means no end, which a member's invitation may have, reusable or not.
  InvitationRequest forever{"bob@example.com", 0, KeyKind::Client, Role::Member, false};
  InvitationRequest reusable{"bob@example.com", 0, KeyKind::Client, Role::Member, true};
  InvitationRequest soon{"bob@example.com", 60, KeyKind::Client, Role::Member, false};
  for (const auto* r : {&forever, &reusable, &soon}) ASSERT_TRUE(add_invitation_draft(up, *r, secret));
  ASSERT_TRUE(set_role_draft(up, "bob@example.com", Role::Admin));
  // Of the three, the reusable one is gone and the other two keep their order. The one without an
  // end now ends after a week, while the one of 60 seconds is already below that cap and keeps its
  // end.
  ASSERT_EQ(up.document.invites.size(), 2u);
  EXPECT_EQ(up.document.invites[0].until_ms, up.time_ms + week_ms);
  EXPECT_EQ(up.document.invites[1].until_ms, up.time_ms + 60'000);
  for (const Invite& i : up.document.invites) EXPECT_EQ(i.role, Role::Admin);
}

TEST(DraftEdits, InvitationsThatMakeAdminsAreShortAndSingleUse) {
  Network net;
  const Bytes32 secret = key_of(42).public_key();
  struct Case {
    InvitationRequest request;
    std::string expected;  // "ok" or the failure
    Role role = Role::Member;
  };
  // Seven days are 604,800 seconds, so that value passes and one more fails; 0, being endless,
  // fails as well. The limits follow the role the new device would really get: an agent's
  // invitation is turned into a member's and so may be endless and reusable. Bob's passes for the
  // same reason, although its own role field still says Admin, since the role of its owner holds
  // it down.
  const std::vector<Case> cases = {
      {{std::nullopt, 604'800, KeyKind::Client, Role::Admin, false}, "ok", Role::Admin},
      {{std::nullopt, 604'801, KeyKind::Client, Role::Admin, false},
       "invites and keys that make admins last at most 7 days"},
      {{std::nullopt, 0, KeyKind::Client, Role::Admin, false}, "invites and keys that make admins last at most 7 days"},
      {{std::nullopt, 60, KeyKind::Client, Role::Admin, true}, "keys that make admins cannot be reusable"},
      {{std::nullopt, 0, KeyKind::Agent, Role::Admin, true}, "ok", Role::Member},
      {{"alice@example.com", 60, KeyKind::Client, Role::Admin, true}, "keys that make admins cannot be reusable"},
      // Bob is a member: his invitation is a member's, whatever it asks for.
      {{"bob@example.com", 0, KeyKind::Client, Role::Admin, true}, "ok", Role::Admin},
      {{"bob@example.com", 0, KeyKind::Agent, Role::Member, false},
       "machines do not belong to people; leave out the person"},
      {{"Nobody@example.com", 0, KeyKind::Client, Role::Member, false},
       "person Nobody@example.com not found (add them on the People page)"},
  };
  for (const Case& c : cases) {
    // A new draft for each case keeps the invitation count at one and lets no case lean on an
    // earlier one.
    Draft d = draft_of(net);
    ASSERT_TRUE(add_person_draft(d, "bob@example.com", "Bob", Role::Member));
    auto r = add_invitation_draft(d, c.request, secret);
    EXPECT_EQ(r ? "ok" : r.error().text(), c.expected);
    if (!r) continue;
    ASSERT_EQ(d.document.invites.size(), 1u);
    const Invite& i = d.document.invites[0];
    EXPECT_EQ(i.role, c.role);
    // The invitation holds the public key that belongs to the secret, not the secret itself.
    EXPECT_EQ(i.key, crypto::SecretKey::from_seed(secret).public_key());
    // An invitation notes the version being drafted as the first one that has it, and the edit's
    // result is the time when it ends.
    EXPECT_EQ(i.since, d.number);
    EXPECT_EQ(i.until_ms, *r);
  }
}

TEST(DraftEdits, RulesAreCheckedInTheirOrder) {
  Network net;
  Draft d = draft_of(net);
  using proto::selector::Device;
  using proto::selector::User;
  proto::Permissions none, shell;
  shell.bits = proto::Permissions::shell;
  const Selector nobody = Device{"nobody"};
  const Selector nas = Device{"nas"};
  const Selector admins = proto::selector::Role{Role::Admin};
  // Each refused call up to the device lookup is wrong in more than one way or would fail a later
  // check, so the text shows which check comes first. This one has no permission, a role as its
  // target and an unknown device; the missing permission wins, then the role, and the unknown
  // device is named last.
  EXPECT_EQ(add_rule_draft(d, nobody, admins, none).error().text(), "a rule must allow something");
  EXPECT_EQ(add_rule_draft(d, nobody, admins, shell).error().text(),
            "roles apply to client devices; select machines by name, tag or *");
  EXPECT_EQ(add_rule_draft(d, nas, Device{"laptop"}, shell).error().text(),
            "nas is a machine, and machines get ports only: use --port, for ports of other machines");
  EXPECT_EQ(add_rule_draft(d, nobody, nas, shell).error().text(), "device nobody not found");

  // Read before the edit, since adding the rule uses this number up as the rule's id.
  const std::uint32_t next = d.document.next;
  auto added = add_rule_draft(d, User{"alice@example.com"}, nas, shell);
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(added->id, next);
  // The caller gets the rule back with the address, while the document stores the person's number:
  // person 1 would be stored as "#1". Addresses thus stay out of the stored rule.
  EXPECT_EQ(std::get<User>(added->spec.from).email, "alice@example.com");
  EXPECT_EQ(std::get<User>(d.document.access.back().spec.from).email,
            "#" + std::to_string(find_person(d.directory.people, "alice@example.com").value()));

  proto::Ports ports;
  ports.ranges.push_back({22, 22});
  EXPECT_EQ(add_port_rule_draft(d, ports, nas, Device{"laptop"}).error().text(),
            "nas is a machine, and rules for ports are for client devices: add a rule between machines instead (on "
            "the Access page: from nas to the machine, with the port)");
}

TEST(DraftEdits, TheDeviceAgeLimitMayNotEndTheEditingDevicesOwnAccess) {
  Network net;
  const Member* laptop = find_member(net.rules.document, net.admin.public_key());
  ASSERT_NE(laptop, nullptr);
  // Age counts from the last renewal of the device's membership, so the cases set the draft's time
  // relative to it.
  const std::uint64_t joined = laptop->renewed_ms;
  struct Case {
    std::uint64_t time_ms;
    std::uint64_t age_secs;
    std::string expected;
  };
  const std::string too_old =
      "this device is older than that and would lose its own access; sign in on it again (or use a new invite) first";
  // A device must be strictly younger than the limit: one millisecond under an hour passes,
  // exactly an hour does not. The smallest limit is 3600 seconds, but 0 turns the limit off, so a
  // device 99 hours old passes.
  const std::vector<Case> cases = {
      {joined + 3'599'999, 3600, "ok"},
      {joined + 3'600'000, 3600, too_old},
      {joined, 3599, "the device age limit must be at least an hour"},
      {joined + 99 * 3'600'000, 0, "ok"},
  };
  for (const Case& c : cases) {
    Draft d = draft_of(net, c.time_ms);
    SettingsChange change;
    change.max_device_age_secs = c.age_secs;
    change.approve_devices = true;
    auto r = apply_settings_change(d, change);
    EXPECT_EQ(r ? "ok" : r.error().text(), c.expected) << c.time_ms - joined;
    if (r) {
      EXPECT_EQ(r->max_device_age_secs, c.age_secs);
      EXPECT_TRUE(r->approve_devices);
    }
  }
}

}  // namespace
}  // namespace quorvel::mesh::rules
