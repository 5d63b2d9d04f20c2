/*
 * Runs ticket claims against a network whose second version carries one invitation, and checks
 * which devices get in. with_invitation makes and checks that version, and claim_by signs a claim
 * for the resulting document. take_new_claims then puts the acceptable claims into the rules,
 * where admitted_devices reads them back as devices. The refusal test calls check_claim directly,
 * so that each reason can be matched by its text.
 */
#include "mesh/rules/claims.hpp"

#include <gtest/gtest.h>

#include "mesh/rules/draft_edits.hpp"
#include "mesh/rules/signatures.hpp"
#include "mesh/rules/tests/rules_fixture.hpp"

namespace quorvel::mesh::rules {
namespace {

using testing::key_of;
using testing::Network;
using testing::t0;

Bytes32 secret_of(std::uint8_t n) {
  Bytes32 s{};
  s.fill(n);
  return s;
}

// A network whose version 2 opens an invitation for the ticket of `secret`.
CheckedRules with_invitation(Network& net, const Bytes32& secret, KeyKind kind, bool reusable,
                             std::uint64_t valid_secs = 3600) {
  NextVersion v = net.next(
      [&](Draft& d) {
        auto r =
            add_invitation_draft(d, InvitationRequest{std::nullopt, valid_secs, kind, Role::Member, reusable}, secret);
        // A fatal assertion returns only from this lambda; with_invitation itself carries on.
        ASSERT_TRUE(r) << r.error().text();
      },
      t0 + 10);
  auto checked = check_rules_chain(net.rules, testing::as_trust_state(v), 0);
  EXPECT_TRUE(checked) << checked.error().text();
  return *checked;
}

proto::Claim claim_by(const CheckedRules& rules, std::uint8_t device, Place place, const Bytes32& secret,
                      std::string name, std::uint64_t time_ms) {
  proto::Claim c;
  c.device = key_of(device).public_key();
  c.place = place;
  // The signature covers the device and the place, so both have to be set before this line. The
  // name and the time are not handed to sign_claim.
  c.proof = sign_claim(rules.document.id, secret, std::nullopt, c.device, place);
  c.name = std::move(name);
  c.time_ms = time_ms;
  return c;
}

TEST(RulesClaims, ASingleUseTicketAdmitsOnlyTheFirstOfTwoClaims) {
  Network net;
  const Bytes32 secret = secret_of(9);
  CheckedRules rules = with_invitation(net, secret, KeyKind::Agent, false);
  // Both claims carry a good signature from the same secret, so only the single use of the ticket
  // can tell them apart. The printer comes first both in the list and by time.
  const std::vector<proto::Claim> claims = {claim_by(rules, 20, Place::Machine, secret, "printer", t0 + 20),
                                            claim_by(rules, 21, Place::Machine, secret, "scanner", t0 + 21)};
  take_new_claims(rules, claims, t0 + 30);
  // The losing claim is not kept at all, rather than kept and skipped later by admitted_devices.
  ASSERT_EQ(rules.claims.size(), 1u);
  EXPECT_EQ(rules.claims[0].device, key_of(20).public_key());
  const auto admitted = admitted_devices(rules, t0 + 40);
  ASSERT_EQ(admitted.size(), 1u);
  EXPECT_EQ(admitted[0].name, "printer");
  EXPECT_EQ(admitted[0].role, Role::Member);
}

TEST(RulesClaims, ReusableTicketAdmitsManyButNamesAndHostsOnce) {
  Network net;
  const Bytes32 secret = secret_of(10);
  CheckedRules rules = with_invitation(net, secret, KeyKind::Agent, true);
  std::vector<proto::Claim> claims;
  for (std::uint8_t d = 30; d < 33; ++d) {
    claims.push_back(claim_by(rules, d, Place::Machine, secret, "cam", t0 + 20));
    // The host can be set after signing because sign_claim does not take it. All three claims ask
    // for the same name and host.
    claims.back().host = 100;
  }
  take_new_claims(rules, claims, t0 + 30);
  const auto admitted = admitted_devices(rules, t0 + 40);
  ASSERT_EQ(admitted.size(), 3u);
  EXPECT_EQ(admitted[0].name, "cam");
  EXPECT_EQ(admitted[0].host, std::optional<std::uint16_t>(100));
  // A taken name or host does not cost a device its admission: the second camera gets in with an
  // empty name and no host.
  EXPECT_EQ(admitted[1].name, "");
  EXPECT_FALSE(admitted[1].host);
}

TEST(RulesClaims, RefusalsOfTicketClaims) {
  Network net;
  const Bytes32 secret = secret_of(11);
  CheckedRules rules = with_invitation(net, secret, KeyKind::Client, false);
  // The invitation is made at t0 + 10 and lasts 3600 s, so it ends at t0 + 3'600'010 in
  // milliseconds.
  const std::uint64_t until = t0 + 10 + 3600 * 1000;
  struct Case {
    const char* what;
    proto::Claim claim;
    std::uint64_t now;
    std::string text;
  };
  // Signed with secret 12, then relabelled with the public key of the real ticket. The invitation
  // is therefore found and the signature is what fails; without the swap this would be refused as
  // an unknown ticket, like the first case.
  proto::Claim wrong_secret = claim_by(rules, 40, Place::App, secret_of(12), "x", t0);
  std::get<proto::claim_proof::Ticket>(wrong_secret.proof).key = crypto::SecretKey::from_seed(secret).public_key();
  const std::vector<Case> cases = {
      {"no such invitation", claim_by(rules, 40, Place::App, secret_of(13), "x", t0), t0,
       "its ticket is not among the open invitations"},
      {"not the ticket's secret", wrong_secret, t0, "it does not have the secret of its ticket"},
      {"a machine with a ticket for people", claim_by(rules, 40, Place::Machine, secret, "x", t0), t0,
       "its ticket is for another kind of device"},
      {"ended a week ago", claim_by(rules, 40, Place::App, secret, "x", t0), until + 604'800'000,
       "its ticket ended"},
      {"the machine claims again", claim_by(rules, 2, Place::App, secret, "x", t0), t0,
       "this device is already here as something else"},
  };
  for (const Case& c : cases) {
    auto r = check_claim(rules.document, rules.newest_number(), {}, c.claim, c.now, false);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.text) << c.what;
  }
  // One millisecond before the end of the grace it is still good; leniently always.
  EXPECT_TRUE(
      check_claim(rules.document, 2, {}, claim_by(rules, 40, Place::App, secret, "x", t0), until + 604'799'999, false));
  EXPECT_TRUE(check_claim(rules.document, 2, {}, claim_by(rules, 40, Place::App, secret, "x", t0), UINT64_MAX, true));
}

TEST(RulesClaims, WalkStopsAtFiveThousandDevices) {
  Network net;
  const Bytes32 secret = secret_of(14);
  CheckedRules rules = with_invitation(net, secret, KeyKind::Agent, true);
  std::vector<proto::Claim> claims;
  // The index is spread over two bytes to keep the ids distinct: 5000 becomes 0x13, 0x88. No
  // device keys are needed, since the claim is signed with the ticket's secret.
  for (int i = 0; i < 5001; ++i) {
    proto::Claim c;
    c.device[0] = static_cast<std::uint8_t>(i >> 8);
    c.device[1] = static_cast<std::uint8_t>(i);
    c.device[2] = 0xee;
    c.place = Place::Machine;
    c.proof = sign_claim(rules.document.id, secret, std::nullopt, c.device, c.place);
    c.time_ms = t0;
    claims.push_back(std::move(c));
  }
  // Set directly instead of through take_new_claims, so the limit seen here is that of
  // admitted_devices alone: 5001 claims in, 5000 devices out.
  rules.claims = claims;
  EXPECT_EQ(admitted_devices(rules, t0).size(), 5000u);
}

}  // namespace
}  // namespace quorvel::mesh::rules
