/*
 * Checks ML-DSA-65 keys, signatures and verification against a JSON file of vectors, then inputs
 * that must be refused. The vector tests get their data through vectors(), which loads the file
 * that vector_file() picks; the later tests build keys from fixed seeds and need no file. The last
 * test leaves signatures aside and runs decompose over its whole input range.
 */
#include "crypto/mldsa65.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "crypto/encoding.hpp"
#include "crypto/mldsa/poly.hpp"
#include "crypto/sha.hpp"

namespace quorvel::crypto {
namespace {

// The shared vectors when the project's shared folder is there, else the copy
// kept with the tests, so that a fresh clone checks them too.
std::filesystem::path vector_file() {
  // An explicit path wins without a check that it exists; an empty variable counts as unset.
  if (const char* env = std::getenv("QUORVEL_MLDSA_VECTORS"); env && *env) return env;
  const char* root = std::getenv("QV_SOURCE_DIR");
  const std::filesystem::path source = root && *root ? root : ".";
  const std::filesystem::path shared = source / "../shared/vectors/mldsa65.json";
  if (std::filesystem::exists(shared)) return shared;
  return source / "crypto/testdata/mldsa65.json";
}

const nlohmann::json& vectors() {
  // Parsed once, at first use, and kept for the rest of the run, so references into it stay valid.
  // If the file cannot be opened, the expectation records its path before parse throws on the
  // empty input.
  static const nlohmann::json json = [] {
    std::ifstream in(vector_file());
    EXPECT_TRUE(in) << "cannot open " << vector_file();
    return nlohmann::json::parse(in);
  }();
  return json;
}

std::vector<std::uint8_t> hex(const nlohmann::json& value) { return from_hex(value.get<std::string>()).value(); }

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(const nlohmann::json& value) {
  std::array<std::uint8_t, N> out;
  EXPECT_TRUE(from_hex_into(value.get<std::string>(), out));
  return out;
}

// Bits count from the lowest of each byte: bit 12345 is bit 1 of byte 1543. The caller keeps bit
// below bytes.size() * 8.
std::vector<std::uint8_t> flip_bit(ByteSpan bytes, std::size_t bit) {
  std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
  out[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  return out;
}

TEST(MlDsa65, mldsa_vectors_keys_match) {
  const auto& cases = vectors().at("cases");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto pair = MlDsa65KeyPair::from_seed(hex_array<32>(c.at("seed")));
    EXPECT_EQ(to_hex(pair.public_key()), c.at("public_key").get<std::string>());
    EXPECT_EQ(to_hex(pair.secret_key().bytes()), c.at("secret_key").get<std::string>());
    EXPECT_EQ(to_hex(sha256(pair.secret_key().bytes())), c.at("secret_key_sha256").get<std::string>());
  }
}

TEST(MlDsa65, mldsa_vectors_signatures_match_and_verify) {
  for (const auto& c : vectors().at("cases")) {
    const auto pair = MlDsa65KeyPair::from_seed(hex_array<32>(c.at("seed")));
    const auto secret = MlDsa65SecretKey::from_bytes(hex(c.at("secret_key"))).value();
    for (const auto& s : c.at("signatures")) {
      const auto message = hex(s.at("message"));
      const auto context = hex(s.at("context"));
      const auto deterministic = s.at("deterministic_signature").get<std::string>();
      const auto hedged = s.at("hedged_signature").get<std::string>();
      // A hedged signature depends on 32 random bytes. The vector supplies them and sign_with_rnd
      // takes them in place of a fresh draw, which makes the result comparable.
      const auto rnd = hex_array<32>(s.at("rnd"));
      SCOPED_TRACE("message " + s.at("message").get<std::string>() + " context " + s.at("context").get<std::string>());

      EXPECT_EQ(to_hex(*pair.sign(message, context, MlDsaSigning::deterministic)), deterministic);
      EXPECT_EQ(to_hex(*pair.sign_with_rnd(message, context, rnd)), hedged);
      // From the encoded secret key alone, as well.
      EXPECT_EQ(to_hex(*mldsa65_sign(secret, message, context, MlDsaSigning::deterministic)), deterministic);
      EXPECT_EQ(to_hex(*mldsa65_sign_with_rnd(secret, message, context, rnd)), hedged);

      // The verifier is not told how a signature was made, so both kinds must pass the same call.
      for (const auto& sig_hex : {deterministic, hedged}) {
        const auto sig = from_hex(sig_hex).value();
        EXPECT_TRUE(mldsa65_verify(pair.public_key(), message, sig, context));
      }
    }
  }
}

TEST(MlDsa65, mldsa_vectors_flipped_bits_fail) {
  const auto& c = vectors().at("cases").at(0);
  const auto pk = hex(c.at("public_key"));
  for (const auto& s : c.at("signatures")) {
    const auto message = hex(s.at("message"));
    const auto context = hex(s.at("context"));
    const auto sig = hex(s.at("hedged_signature"));
    // The untouched signature has to pass first, or the refusals below would prove nothing. In its
    // 3309 bytes c~ takes 0 to 47, z 48 to 3247 and the hints the last 61, so bits 383 and 384 lie
    // on either side of the first border.
    ASSERT_TRUE(mldsa65_verify(pk, message, sig, context));
    // Every part of the signature: c~, z and the hint section.
    for (std::size_t bit : {0ul, 383ul, 384ul, 1000ul * 8 + 3, 3247ul * 8, 3300ul * 8 + 1, 3308ul * 8 + 7})
      EXPECT_FALSE(mldsa65_verify(pk, message, flip_bit(sig, bit), context)) << "signature bit " << bit;
    // Steps of 7 here and 5 below share no factor with 8, so successive flips move through all bit
    // positions of a byte. Empty input skips the loop.
    for (std::size_t bit = 0; bit < message.size() * 8; bit += 7)
      EXPECT_FALSE(mldsa65_verify(pk, flip_bit(message, bit), sig, context)) << "message bit " << bit;
    for (std::size_t bit = 0; bit < context.size() * 8; bit += 5)
      EXPECT_FALSE(mldsa65_verify(pk, message, sig, flip_bit(context, bit))) << "context bit " << bit;
    // A context that is present must not match an empty one, nor the reverse.
    const std::vector<std::uint8_t> other_context =
        context.empty() ? std::vector<std::uint8_t>{0} : std::vector<std::uint8_t>{};
    EXPECT_FALSE(mldsa65_verify(pk, message, sig, other_context));
    EXPECT_FALSE(mldsa65_verify(flip_bit(pk, 12345), message, sig, context));
  }
}

TEST(MlDsa65, WrongLengthsAreRefused) {
  const auto pair = MlDsa65KeyPair::from_seed(MlDsa65Seed{7});
  const std::vector<std::uint8_t> message{1, 2, 3};
  const auto sig = pair.sign(message);
  ASSERT_TRUE(mldsa65_verify(pair.public_key(), message, sig));
  const ByteSpan pk = pair.public_key();
  EXPECT_FALSE(mldsa65_verify(pk.first(1951), message, sig));
  EXPECT_FALSE(mldsa65_verify(ByteSpan(sig).first(3308), message, sig));
  std::vector<std::uint8_t> long_sig(sig.begin(), sig.end());
  long_sig.push_back(0);
  EXPECT_FALSE(mldsa65_verify(pk, message, long_sig));
  EXPECT_FALSE(mldsa65_verify(pk, message, ByteSpan(sig).first(3308)));
  EXPECT_FALSE(mldsa65_verify(pk, message, {}));

  // The scheme encodes the context's length in one byte, so 255 is the longest allowed; 256 would
  // wrap to 0 there.
  const std::vector<std::uint8_t> max_context(255, 0xAB), too_long(256, 0xAB);
  // Signing with a context can be refused, so the result is tested before use; the one-argument
  // form above gives the signature directly.
  auto signed_255 = pair.sign(message, max_context);
  ASSERT_TRUE(signed_255);
  EXPECT_TRUE(mldsa65_verify(pk, message, *signed_255, max_context));
  EXPECT_FALSE(pair.sign(message, too_long));
  EXPECT_FALSE(mldsa65_verify(pk, message, *signed_255, too_long));
  EXPECT_FALSE(MlDsa65SecretKey::from_bytes(std::vector<std::uint8_t>(4031)));
}

TEST(MlDsa65, HedgedSignaturesDifferAndVerify) {
  const auto pair = MlDsa65KeyPair::from_seed(MlDsa65Seed{1, 2, 3});
  const std::vector<std::uint8_t> message(1000, 0x5A);
  // Without a mode sign is hedged, so the same key and message give two different signatures, both
  // valid.
  const auto a = pair.sign(message), b = pair.sign(message);
  EXPECT_NE(a, b);
  EXPECT_TRUE(mldsa65_verify(pair.public_key(), message, a));
  EXPECT_TRUE(mldsa65_verify(pair.public_key(), message, b));
  EXPECT_EQ(*pair.sign(message, {}, MlDsaSigning::deterministic), *pair.sign(message, {}, MlDsaSigning::deterministic));
}

// A malformed hint section (indexes out of order, counts that fall or pass
// omega, stray bytes after the last index) never verifies.
TEST(MlDsa65, MalformedHintsAreRefused) {
  const auto pair = MlDsa65KeyPair::from_seed(MlDsa65Seed{9});
  const std::vector<std::uint8_t> message{42};
  // Deterministic signing keeps the hint section, and so the count read from it, the same on each
  // run.
  const auto sig = *pair.sign(message, {}, MlDsaSigning::deterministic);
  // The section is 55 index bytes followed by 6 running counts, one for each polynomial. The last
  // count, byte 3308, is therefore the total number of indexes used.
  constexpr std::size_t hints = 3309 - 61;
  const int used = sig[3308];
  ASSERT_GE(used, 2);
  auto swapped = sig;
  std::swap(swapped[hints], swapped[hints + 1]);
  auto too_many = sig;
  too_many[3308] = 56;
  auto falling = sig;
  // Makes the first running count one higher than the second, so that the counts fall.
  falling[hints + 55] = static_cast<std::uint8_t>(falling[hints + 56] + 1);
  auto stray = sig;
  // This is the last index slot. With fewer than 55 indexes in use it lies past them and has to be
  // zero.
  if (used < 55) stray[hints + 54] = 1;
  for (const auto* bad : {&swapped, &too_many, &falling, &stray})
    EXPECT_FALSE(mldsa65_verify(pair.public_key(), message, *bad));
}

// Decompose against its definition, for every value below q.
TEST(MlDsa65, DecomposeMatchesItsDefinition) {
  using namespace mldsa;
  for (std::int32_t r = 0; r < q; ++r) {
    std::int32_t r0 = r % (2 * gamma2);
    // Moves the remainder into the range above -gamma2 up to gamma2, which makes r - r0 an exact
    // multiple of 2 * gamma2.
    if (r0 > gamma2) r0 -= 2 * gamma2;
    std::int32_t r1 = (r - r0) / (2 * gamma2);
    // The top multiple wraps round to r1 = 0. With 2 * gamma2 = 523776, r = 8380415 has remainder
    // 523775, so r0 becomes -1 and r - r0 is q - 1; the result is then r1 = 0, r0 = -2 instead of
    // r1 = 16.
    if (r - r0 == q - 1) {
      r1 = 0;
      r0 -= 1;
    }
    std::int32_t a1 = 0, a0 = 0;
    decompose(r, a1, a0);
    if (a1 != r1 || a0 != r0) {
      ADD_FAILURE() << "decompose(" << r << ") = " << a1 << ", " << a0 << " but should be " << r1 << ", " << r0;
      // Stops at the first mismatch, since a wrong decompose could otherwise report millions of
      // them.
      return;
    }
  }
}

}  // namespace
}  // namespace quorvel::crypto
