/*
 * Tests the signing side of the rules: keys derived from recovery codes and tickets, claim and
 * pass signatures, the post-quantum seal of a version and what a recovery key may sign. Most tests
 * first show that an intact value passes and then change one thing, so a refusal can be put down
 * to that change. Where several checks could refuse, the error text tells which one did.
 */
#include "mesh/rules/signatures.hpp"

#include <gtest/gtest.h>

#include "crypto/pq_key.hpp"
#include "mesh/rules/tests/rules_fixture.hpp"

namespace quorvel::mesh::rules {
namespace {

using testing::key_of;

// Holds each permitted character once, 24 letters and 8 digits, so one valid code exercises the
// whole alphabet.
constexpr std::string_view code = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr std::string_view code_text = "a recovery code has 32 letters and digits, without 0, 1, I and O";

TEST(RulesSignatures, RecoveryCodesReadInAnyCaseWithDashesAndLineBreaks) {
  // The public keys are compared, since equal ones show that all spellings lead to the same key.
  const Bytes32 expected = recovery_key_from_code(code)->public_key();
  for (std::string_view typed :
       {"abcdefghjklmnpqrstuvwxyz23456789", "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789",
        " abcd efgh\njklm\r\nnpqr\tstuv-wxyz 2345 6789 \n", "aBcD-eFgH-jKlM-nPqR-sTuV-wXyZ-2345-6789"}) {
    auto key = recovery_key_from_code(typed);
    ASSERT_TRUE(key) << typed;
    EXPECT_EQ(key->public_key(), expected) << typed;
  }
  // Four codes start with a forbidden character, then come 31 characters, 33 characters and none.
  // The last one has 32 characters, but its first takes two bytes in UTF-8.
  for (std::string_view bad : {"0BCDEFGHJKLMNPQRSTUVWXYZ23456789", "1BCDEFGHJKLMNPQRSTUVWXYZ23456789",
                               "IBCDEFGHJKLMNPQRSTUVWXYZ23456789", "OBCDEFGHJKLMNPQRSTUVWXYZ23456789",
                               "BCDEFGHJKLMNPQRSTUVWXYZ23456789", "AABCDEFGHJKLMNPQRSTUVWXYZ23456789", "",
                               "ÄBCDEFGHJKLMNPQRSTUVWXYZ23456789"}) {
    auto key = recovery_key_from_code(bad);
    ASSERT_FALSE(key) << bad;
    EXPECT_EQ(key.error().text(), code_text);
  }
}

TEST(RulesSignatures, JoinKeyOfATicketIsQvkAndFortyEightHexDigits) {
  Bytes32 secret{};
  secret[0] = 7;
  const std::string key = join_key_from_ticket(secret);
  // Four characters of prefix and 48 hex digits make 52.
  ASSERT_EQ(key.size(), 52u);
  EXPECT_TRUE(key.starts_with("qvk-"));
  // The search starts behind the prefix, whose letters are no hex digits and would be found first.
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_NE(key, join_key_from_ticket(Bytes32{}));
}

// Both claims use the same secret, network, device and place, so the messages differ through the
// kind of claim and what comes with it. A signature made for one kind must not verify for the
// other.
TEST(RulesSignatures, ClaimKindsSignDifferentMessages) {
  Bytes32 network{}, device{};
  network[0] = 1;
  device[0] = 2;
  Bytes32 secret{};
  const proto::ClaimProof ticket = sign_claim(network, secret, std::nullopt, device, Place::App);
  // The ticket's secret is the seed of the claim's signing key, so its public key can be worked
  // out here to check the signature.
  const auto key = crypto::SecretKey::from_seed(secret);
  // The pass is issued by another key and made out to the claim's key. That is why pass.sig
  // verifies against pass.by below, while the claim itself verifies against key.
  const Pass pass = sign_pass(network, key_of(3), key.public_key(), 1, 2);
  const proto::ClaimProof with_pass = sign_claim(network, secret, pass, device, Place::App);
  const ByteString a = claim_message(network, device, Place::App, ticket);
  const ByteString b = claim_message(network, device, Place::App, with_pass);
  EXPECT_NE(a[23], b[23]);  // the kind byte after the 23-byte prefix
  EXPECT_TRUE(signature_verifies(key.public_key(), a, std::get<0>(ticket).sig));
  EXPECT_FALSE(signature_verifies(key.public_key(), b, std::get<0>(ticket).sig));
  EXPECT_TRUE(signature_verifies(key.public_key(), b, std::get<1>(with_pass).sig));
  EXPECT_TRUE(signature_verifies(pass.by, pass_message(pass, network), pass.sig));
}

// A header of one admin and a seal of its key.
struct Sealed {
  // Has to be set before the constructor body runs, because the body derives the header's signer
  // and the seal from it.
  crypto::SecretKey admin = key_of(1);
  proto::Header header;
  Seal seal;
  Sealed() {
    header.number = 4;
    // The same device stands in the header and in the seal's signer list. The check refuses a seal
    // that names a device the header does not allow to sign.
    header.signers = {admin.public_key()};
    const auto pq = crypto::device_pq_key(admin);
    Signers signers{{{admin.public_key(), crypto::pq_key_id(pq->public_key())}}, std::nullopt};
    seal = make_seal(*pq, header, signers);
  }
};

TEST(RulesSignatures, SealChecksRefuseWrongLengthsOrdersAndKeys) {
  Sealed s;
  // The undamaged seal passes with no expected key and with the right one, so the failures below
  // come from the damage alone.
  ASSERT_TRUE(check_version_pq_signature(s.header, s.seal, std::nullopt));
  const Bytes32 right = crypto::pq_key_id(s.seal.key);
  EXPECT_TRUE(check_version_pq_signature(s.header, s.seal, right));
  struct Case {
    const char* what;
    std::function<void(Seal&)> damage;
    std::optional<Bytes32> expected;
    std::string text;
  };
  // The lengths are one byte off those of ML-DSA-65, which has keys of 1952 bytes and signatures
  // of 3309. In the last case, flipping one bit of the device id is enough to make it a stranger
  // to the header's signers.
  const std::vector<Case> cases = {
      {"other number", [](Seal& x) { x.number = 5; }, std::nullopt,
       "the post-quantum signature of version 4 is for another one"},
      {"other key expected", [](Seal&) {}, Bytes32{},
       "version 4 of the rules has a post-quantum signature by a key that may not sign it"},
      {"key of 1951 bytes", [](Seal& x) { x.key.pop_back(); }, std::nullopt,
       "version 4 of the rules has a wrong post-quantum signature"},
      {"signature of 3308 bytes", [](Seal& x) { x.sig.pop_back(); }, std::nullopt,
       "version 4 of the rules has a wrong post-quantum signature"},
      {"signature of 3310 bytes", [](Seal& x) { x.sig.push_back(0); }, std::nullopt,
       "version 4 of the rules has a wrong post-quantum signature"},
      {"device twice", [](Seal& x) { x.signers.devices.push_back(x.signers.devices[0]); }, std::nullopt,
       "version 4 of the rules names post-quantum keys of devices that cannot sign"},
      {"device that cannot sign", [](Seal& x) { x.signers.devices[0].first[0] ^= 1; }, std::nullopt,
       "version 4 of the rules names post-quantum keys of devices that cannot sign"},
  };
  for (const Case& c : cases) {
    // Damages a copy, so that the cases do not add up.
    Seal seal = s.seal;
    c.damage(seal);
    auto r = check_version_pq_signature(s.header, seal, c.expected);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.text) << c.what;
  }
}

// Without signers in force a version passes with no seal; once they are in force a null seal
// fails.
TEST(RulesSignatures, VersionSealIsNeededExactlyWhenSignersAreInForce) {
  Sealed s;
  SignedHeader h = sign_header(s.admin, s.header);
  EXPECT_TRUE(check_version_seal(s.header.signers, std::nullopt, h, nullptr));
  EXPECT_FALSE(check_version_seal(s.header.signers, s.seal.signers, h, nullptr));
  EXPECT_TRUE(check_version_seal(s.header.signers, s.seal.signers, h, &s.seal));
  // Signers are still in force here but their device list is empty, so the admin who signed the
  // header has no post-quantum key on record. That is refused even though the seal itself is
  // intact.
  Signers without_me = s.seal.signers;
  without_me.devices.clear();
  EXPECT_EQ(check_version_seal(s.header.signers, without_me, h, &s.seal).error().text(),
            "version 4 of the rules was signed by an admin's device without a post-quantum key");
}

TEST(RulesSignatures, RecoveryKeySignsOneSignerAndANewRecoveryKeyOnly) {
  const crypto::SecretKey admin = key_of(1), recovery = key_of(9), other = key_of(8);
  proto::Header previous;
  previous.number = 1;
  previous.signers = {admin.public_key()};
  previous.recovery = recovery.public_key();
  // Builds version 2 on top of the previous header and signs it with the recovery key. Number and
  // hash of the predecessor are right, so a refusal comes from the signers or the recovery key
  // asked for.
  auto next = [&](std::vector<Bytes32> signers, std::optional<Bytes32> rec) {
    proto::Header h;
    h.number = 2;
    h.before = header_hash(previous);
    h.signers = std::move(signers);
    h.recovery = rec;
    return check_next_header(previous, sign_header(recovery, h));
  };
  // One signer may be put in, with the old recovery key dropped or replaced by a new one.
  EXPECT_TRUE(next({other.public_key()}, std::nullopt));
  EXPECT_TRUE(next({other.public_key()}, key_of(7).public_key()));
  // Two signers are one too many, even when one of them was a signer before.
  EXPECT_EQ(next({other.public_key(), admin.public_key()}, std::nullopt).error().text(),
            "version 2 of the rules does more than a recovery code can");
  // Keeping the recovery key that has just been used is refused as well.
  EXPECT_EQ(next({other.public_key()}, recovery.public_key()).error().text(),
            "version 2 of the rules does more than a recovery code can");
}

}  // namespace
}  // namespace quorvel::mesh::rules
