// ed25519 strictness, X25519, the AEAD and the SHA digests.

#include <gtest/gtest.h>
#include <sodium.h>

#include "crypto/aead.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/encoding.hpp"
#include "crypto/random.hpp"
#include "crypto/sha.hpp"
#include "crypto/tests/failing_random.hpp"
#include "crypto/verifying_key.hpp"
#include "crypto/x25519.hpp"

namespace quorvel::crypto {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view text) {
  // Zeroed first, because a refused text only marks the test as failed and the array is still
  // returned.
  std::array<std::uint8_t, N> out{};
  EXPECT_TRUE(from_hex_into(text, out)) << text;
  return out;
}

TEST(Ed25519, Rfc8032FirstVector) {
  const auto key =
      SecretKey::from_seed(hex_array<32>("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f"));
  EXPECT_EQ(to_hex(key.public_key()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ed25519 signing draws no randomness, so even the signature of an empty message can be compared
  // byte for byte.
  const auto sig = key.sign({});
  EXPECT_EQ(to_hex(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f059"
            "5bbe24655141438e7a100b");
  EXPECT_TRUE(verify_signature(key.public_key(), {}, sig));
}

TEST(Ed25519, SignaturesVerifyOnlyForTheirKeyMessageAndLength) {
  const auto key = SecretKey::generate();
  const auto other = SecretKey::generate();
  const auto message = as_bytes("the rules of the network");
  const auto sig = key.sign(message);
  EXPECT_TRUE(verify_signature(key.public_key(), message, sig));
  EXPECT_FALSE(verify_signature(other.public_key(), message, sig));
  // The last letter differs only in case, which is a single bit of the message.
  EXPECT_FALSE(verify_signature(key.public_key(), as_bytes("the rules of the networK"), sig));
  std::vector<std::uint8_t> longer(sig.begin(), sig.end());
  longer.push_back(0);
  EXPECT_FALSE(verify_signature(key.public_key(), message, longer));
  EXPECT_FALSE(verify_signature(key.public_key(), message, ByteSpan(sig).first(63)));
  EXPECT_FALSE(verify_signature(ByteSpan(key.public_key()).first(31), message, sig));
  // S must be reduced: adding the group order to S gives a signature that a
  // lax verifier accepts.
  auto malleable = sig;
  // The group order is stored lowest byte first, like S, so the addition can run from index 0
  // upwards.
  const auto order = hex_array<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  // Adds byte by byte into S, the second half of the signature. For example 0xf0 + 0xed = 0x1dd
  // stores 0xdd and carries 1. S is below the order, so the sum stays below twice the order and
  // fits in the 32 bytes with no carry left over.
  for (int i = 0; i < 32; ++i) {
    const unsigned s = malleable[32 + i] + order[i] + carry;
    malleable[32 + i] = static_cast<std::uint8_t>(s);
    carry = s >> 8;
  }
  EXPECT_FALSE(verify_signature(key.public_key(), message, malleable));
}

// The points of small order: a key among them, or an R among them, would let
// one signature pass for many keys or messages.
constexpr std::string_view small_order_points[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
};

TEST(Ed25519, SmallOrderKeysAndRAreRefused) {
  for (auto point : small_order_points) {
    const auto p = hex_array<32>(point);
    EXPECT_FALSE(is_valid_public_key(p)) << point;
    // R = the point, S = 0 satisfies [S]B = R + [k]A for A = the identity, so
    // only the small-order checks stand between it and acceptance.
    Signature sig{};
    std::copy(p.begin(), p.end(), sig.begin());
    // The key here is the identity too, the first entry of the table, as the equation above
    // requires.
    EXPECT_FALSE(verify_signature(hex_array<32>(small_order_points[0]), as_bytes("any"), sig)) << point;
  }
  const auto key = SecretKey::generate();
  // A freshly made key must pass, which shows that the check does not simply refuse everything.
  EXPECT_TRUE(is_valid_public_key(key.public_key()));
  // A real key with an R of small order.
  Signature sig = key.sign(as_bytes("m"));
  const auto r = hex_array<32>(small_order_points[0]);
  std::copy(r.begin(), r.end(), sig.begin());
  EXPECT_FALSE(verify_signature(key.public_key(), as_bytes("m"), sig));
}

TEST(Ed25519, AKeyCheckedOnceGivesTheAnswersOfStrictVerification) {
  const auto key = SecretKey::generate();
  const auto public_key = key.public_key();
  const auto message = as_bytes("a record of the log");
  const auto sig = key.sign(message);
  // A full-order key plus a point of order 8: on the curve, canonical, but
  // not of full order, so strict verification refuses it.
  EndpointId mixed{};
  // libsodium returns non-zero if either input is not a valid point, so the assertion makes sure
  // that mixed really holds the sum.
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), key.public_key().data(), hex_array<32>(small_order_points[4]).data()),
            0);
  // Besides the mixed key these are a key one byte short and one whose y is not below the field
  // prime; the small-order points join them below.
  std::vector<std::vector<std::uint8_t>> refused_keys = {
      std::vector<std::uint8_t>(mixed.begin(), mixed.end()),
      std::vector<std::uint8_t>(public_key.begin(), public_key.end() - 1),
      std::vector<std::uint8_t>(32, 0xff),
  };
  for (auto point : small_order_points) {
    const auto p = hex_array<32>(point);
    refused_keys.emplace_back(p.begin(), p.end());
  }
  // VerifyingKey::from rests on is_valid_public_key, so both must refuse the same keys. This
  // matters because verifies does not check the key again.
  for (const auto& k : refused_keys) {
    EXPECT_FALSE(VerifyingKey::from(k)) << to_hex(k);
    EXPECT_FALSE(is_valid_public_key(k)) << to_hex(k);
  }

  const auto checked = VerifyingKey::from(key.public_key());
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->bytes(), key.public_key());
  // Bytes 0 to 31 of a signature are R and 32 to 63 are S, so index 3 changes R and index 40
  // changes S.
  auto changed_r = sig, changed_s = sig;
  changed_r[3] ^= 1;
  changed_s[40] ^= 1;
  Signature small_r = sig;
  const auto r = hex_array<32>(small_order_points[1]);
  std::copy(r.begin(), r.end(), small_r.begin());
  std::vector<std::uint8_t> longer(sig.begin(), sig.end());
  longer.push_back(0);
  // The table holds views, not copies: the signatures and the longer vector have to outlive the
  // loop that reads them.
  const struct {
    ByteSpan message, sig;
    bool valid;
  } cases[] = {
      {message, sig, true},
      {as_bytes("a record of the loG"), sig, false},
      {message, changed_r, false},
      {message, changed_s, false},
      {message, small_r, false},
      {message, longer, false},
      {message, ByteSpan(sig).first(63), false},
  };
  // Both ways of verifying are held to the same expected answer, so they agree on accepted and
  // refused signatures alike.
  for (const auto& c : cases) {
    EXPECT_EQ(checked->verifies(c.message, c.sig), c.valid) << to_hex(c.sig);
    EXPECT_EQ(verify_signature(key.public_key(), c.message, c.sig), c.valid) << to_hex(c.sig);
  }
}

TEST(Ed25519, SecretKeyCopiesAndSeedRoundTrip) {
  const auto key = SecretKey::generate();
  // The seed alone is enough to restore the whole key, public half included.
  const auto again = SecretKey::from_seed(key.seed());
  EXPECT_TRUE(again == key);
  EXPECT_EQ(again.public_key(), key.public_key());
  SecretKey copy = key;
  // Comparing signatures works only because signing is deterministic; it shows that the copy holds
  // the same secret.
  EXPECT_EQ(copy.sign(as_bytes("x")), key.sign(as_bytes("x")));
}

TEST(X25519, BothSidesAgreeAndSmallOrderKeysAreRefused) {
  const auto a = X25519Secret::generate().value(), b = X25519Secret::generate().value();
  // Each side combines its own secret with the other's public key, and both must arrive at the
  // same 32 bytes.
  const auto ab = x25519(a, b.public_key()), ba = x25519(b, a.public_key());
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
  // The values 0 and 1 are points of small order. X25519 scalars are multiples of 8, so the shared
  // result would be all zeros whatever the secret is, and x25519 reports an error instead.
  EXPECT_FALSE(x25519(a, X25519Public{}));
  EXPECT_FALSE(x25519(a, X25519Public{1}));
}

TEST(Random, AFailingSourceIsAnErrorOfTheCaller) {
  // Drawing succeeds before and after the inner block, so the failures inside it come from the
  // replaced source alone.
  ASSERT_TRUE(random_array<16>());
  {
    // The block's end destroys this object and puts the default generator back. Without that the
    // last check, and later tests that draw random bytes, would fail.
    testing::FailingRandom broken;
    std::array<std::uint8_t, 16> out{};
    auto drawn = random_bytes(out);
    ASSERT_FALSE(drawn);
    EXPECT_TRUE(drawn.error().text().starts_with("the system's random source failed: ")) << drawn.error().text();
    // Key generation has to pass the failure on; a key made from bytes that were never drawn would
    // be predictable.
    EXPECT_FALSE(SecretKey::try_generate());
    EXPECT_FALSE(X25519Secret::generate());
  }
  EXPECT_TRUE(SecretKey::try_generate());
}

TEST(Aead, SealedDataOpensOnlyUnchanged) {
  const auto key = random_array<32>().value();
  const auto nonce = random_array<24>().value();
  const auto plain = as_bytes("a run-as password");
  const auto aad = as_bytes("machine and account");
  const auto sealed = aead_seal(key, nonce, aad, plain);
  // The output is only the ciphertext and its tag. The nonce is not in it, so whoever opens the
  // data must have kept the nonce as well.
  ASSERT_EQ(sealed.size(), plain.size() + aead_tag_bytes);
  auto opened = aead_open(key, nonce, aad, sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(std::equal(opened->begin(), opened->end(), plain.begin(), plain.end()));

  // Each copy differs from the original in one bit, and each call below changes one input only, so
  // a refusal can be traced to that input.
  auto changed = sealed;
  changed[3] ^= 1;
  auto other_key = key;
  other_key[0] ^= 1;
  auto other_nonce = nonce;
  other_nonce[23] ^= 1;
  EXPECT_FALSE(aead_open(key, nonce, aad, changed));
  EXPECT_FALSE(aead_open(other_key, nonce, aad, sealed));
  EXPECT_FALSE(aead_open(key, other_nonce, aad, sealed));
  EXPECT_FALSE(aead_open(key, nonce, as_bytes("other"), sealed));
  EXPECT_FALSE(aead_open(key, nonce, aad, ByteSpan(sealed).first(15)));
  // A failed tag check cannot tell changed data from a wrong key, so the one message names both.
  EXPECT_EQ(aead_open(key, nonce, aad, changed).error().message(), "the sealed data was changed or is for another key");
}

TEST(Sha, KnownDigestsAndStreaming) {
  EXPECT_EQ(to_hex(sha256(as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha1(as_bytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  Sha256Hasher h;
  // Where the input is split must not matter: "a" then "bc" has to give the digest of "abc".
  h.update(as_bytes("a"));
  h.update(as_bytes("bc"));
  EXPECT_EQ(h.finish(), sha256(as_bytes("abc")));
  EXPECT_EQ(h.finish(), sha256({}));  // starts afresh after finish
}

}  // namespace
}  // namespace quorvel::crypto
