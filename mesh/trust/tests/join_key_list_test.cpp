// Join keys listed from the invitations of a rules document.

#include "mesh/trust/join_key_list.hpp"

#include <gtest/gtest.h>

namespace quorvel::mesh::trust {
namespace {

using proto::Role;

// A fixed time instead of a clock reading, so that the cases at the edge of expiry, such as now
// and now + 1, come out the same on every run.
constexpr std::uint64_t now = 1'700'000'000'000;

// Fills the whole gate with one byte, so an expected id is that byte's hex pair six times over:
// gate 0x04 lists as "040404040404".
rules::Invite invite(std::uint8_t gate, Role role, std::optional<std::uint32_t> owner,
                     std::optional<std::uint64_t> until, std::uint8_t by) {
  rules::Invite i;
  i.gate.fill(gate);
  i.role = role;
  i.owner = owner;
  i.until_ms = until;
  i.by.fill(by);
  // Ties the creation time to the gate, so a listed key shows which invitation it came from: gate
  // 4 gives 1004.
  i.made_ms = 1000 + gate;
  i.kind = rules::KeyKind::Client;
  i.reusable = gate % 2 == 0;
  return i;
}

// The device ids 0xb1 and 0xb2 are what the invitations name as their maker; 0xee matches no
// device. Only the laptop has an owner, so only its maker text can carry an address.
rules::CheckedRules office() {
  rules::CheckedRules r;
  rules::Member laptop;
  laptop.id.fill(0xb1);
  laptop.name = "alice-laptop";
  laptop.owner = 1;
  rules::Member nas;
  nas.id.fill(0xb2);
  nas.name = "nas";
  r.document.devices = {laptop, nas};
  r.document.people = {{1, Role::Admin}, {2, Role::Member}};
  rules::Directory dir;
  dir.people = {{1, "alice@example.com", "Alice", 0}, {2, "carol@example.com", "Carol", 0}};
  r.directory = dir;
  r.document.invites = {
      invite(0x01, Role::Admin, 1, std::nullopt, 0xb1),  // admin by an admin: Admin
      invite(0x02, Role::Admin, 2, now + 1, 0xb2),        // admin owned by a member: Member
      invite(0x03, Role::Member, std::nullopt, now, 0xb1),  // ends now: not listed
      invite(0x04, Role::Admin, 9, std::nullopt, 0xee),   // owner unknown, maker left
      invite(0x05, Role::Admin, std::nullopt, now - 1, 0xb1),  // ended: not listed
      invite(0x06, Role::Admin, std::nullopt, std::nullopt, 0xb2),
  };
  return r;
}

TEST(JoinKeyList, InvitationsStillOpenInTheirOrderWithRoleUserAndMaker) {
  struct Want {
    std::string id;
    Role role;
    std::optional<std::string> user;
    std::optional<std::string> created_by;
    std::optional<std::uint64_t> expires;
  };
  // An invitation whose end equals now is already over, while now + 1 still counts. Without an
  // owner the invitation's own role stands, as for 0x06; with owner 9, whom the rules don't know,
  // it falls to Member.
  const Want wants[] = {
      {"010101010101", Role::Admin, "alice@example.com", "alice-laptop (alice@example.com)", std::nullopt},
      {"020202020202", Role::Member, "carol@example.com", "nas", now + 1},
      {"040404040404", Role::Member, std::nullopt, std::nullopt, std::nullopt},
      {"060606060606", Role::Admin, std::nullopt, "nas", std::nullopt},
  };
  const auto keys = join_keys_from_rules(office(), now);
  // Stops here on a different count, because the loop indexes wants by the position in keys.
  ASSERT_EQ(keys.size(), std::size(wants));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].id, wants[i].id) << i;
    EXPECT_EQ(keys[i].role, wants[i].role) << i;
    EXPECT_EQ(keys[i].user, wants[i].user) << i;
    EXPECT_EQ(keys[i].created_by, wants[i].created_by) << i;
    EXPECT_EQ(keys[i].expires_ms, wants[i].expires) << i;
    EXPECT_EQ(keys[i].kind, proto::DeviceKind::Client) << i;
    // Maps the position back to the gate: 0x03 and 0x05 are left out, so position 2 is gate 4 and
    // expects 1004.
    EXPECT_EQ(keys[i].created_ms, 1000u + (i == 0 ? 1 : i == 1 ? 2 : i == 2 ? 4 : 6)) << i;
    EXPECT_EQ(keys[i].uses, 0u) << i;
  }
}

// Roles come from the people in the document and addresses from the directory, so dropping the
// directory removes the user and the bracketed address but leaves the count and the Admin role
// alone.
TEST(JoinKeyList, WithoutThePeopleListNoAddressesShow) {
  rules::CheckedRules r = office();
  r.directory.reset();
  const auto keys = join_keys_from_rules(r, now);
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0].user, std::nullopt);
  EXPECT_EQ(keys[0].created_by, "alice-laptop");
  EXPECT_EQ(keys[0].role, Role::Admin);
}

}  // namespace
}  // namespace quorvel::mesh::trust
