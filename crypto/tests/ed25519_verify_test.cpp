// Our ed25519 verification against libsodium's: the same answer for every
// signature, valid, changed, malleated or made with points of small order.

#include <gtest/gtest.h>
#include <sodium.h>

#include <thread>

#include "crypto/ed25519.hpp"
#include "crypto/ed25519_verify.hpp"
#include "crypto/encoding.hpp"
#include "crypto/random.hpp"
#include "crypto/verifying_key.hpp"

namespace quorvel::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Scalar = std::array<std::uint8_t, 32>;

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  EXPECT_TRUE(from_hex_into(text, out)) << text;
  return out;
}

const Scalar group_order = hex_array<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
const auto order8_point = hex_array<32>("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");

// A signer that knows its secret scalar, to make signatures with any R.
struct Signer {
  SecretKey key = SecretKey::generate();
  Scalar a{};  // the secret scalar, reduced
  EndpointId public_key = key.public_key();
  std::unique_ptr<detail::EdTable> table;

  Signer() {
    std::uint8_t h[64];
    crypto_hash_sha512(h, key.seed().data(), 32);
    std::copy(h, h + 32, a.begin());
    a[0] &= 248;
    a[31] &= 127;
    a[31] |= 64;
    std::array<std::uint8_t, 64> wide{};
    std::copy(a.begin(), a.end(), wide.begin());
    crypto_core_ed25519_scalar_reduce(a.data(), wide.data());
    detail::EdPoint point;
    EXPECT_TRUE(detail::ed_decompress(point, public_key.data()));
    table = detail::ed_table_of(point);
  }

  Scalar challenge(const std::uint8_t r[32], ByteSpan message) const {
    Bytes input(r, r + 32);
    input.insert(input.end(), public_key.begin(), public_key.end());
    input.insert(input.end(), message.begin(), message.end());
    std::uint8_t h[64];
    crypto_hash_sha512(h, input.data(), input.size());
    Scalar k;
    crypto_core_ed25519_scalar_reduce(k.data(), h);
    return k;
  }

  // S = r + k*a for the given R (r its discrete log, or 0 for R = 0).
  Signature sign_with(const std::uint8_t r_point[32], const Scalar& r, ByteSpan message) const {
    const Scalar k = challenge(r_point, message);
    Scalar ka, s;
    crypto_core_ed25519_scalar_mul(ka.data(), k.data(), a.data());
    crypto_core_ed25519_scalar_add(s.data(), r.data(), ka.data());
    Signature sig;
    std::copy(r_point, r_point + 32, sig.begin());
    std::copy(s.begin(), s.end(), sig.begin() + 32);
    return sig;
  }

  bool ours(ByteSpan message, ByteSpan sig) const {
    return detail::ed25519_verify_with_table(*table, public_key.data(), message, sig);
  }
  bool sodiums(ByteSpan message, ByteSpan sig) const {
    return sig.size() == 64 &&
           crypto_sign_verify_detached(sig.data(), message.data(), message.size(), public_key.data()) == 0;
  }
};

Scalar add_order(Scalar s) {
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = s[i] + group_order[i] + carry;
    s[i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return s;
}

void set_s(Signature& sig, const Scalar& s) { std::copy(s.begin(), s.end(), sig.begin() + 32); }

TEST(Ed25519Verify, PointsDecompressAndCompressToTheirBytes) {
  detail::EdPoint p{};
  std::uint8_t encoded[32];
  std::vector<EndpointId> keys{hex_array<32>("5866666666666666666666666666666666666666666666666666666666666666")};
  for (int i = 0; i < 20; ++i) keys.push_back(SecretKey::generate().public_key());
  for (const auto& key : keys) {
    ASSERT_TRUE(detail::ed_decompress(p, key.data()));
    detail::ed_compress(encoded, p);
    EXPECT_EQ(to_hex(encoded), to_hex(key));
  }
  // y = 2 is on no point of the curve.
  EXPECT_FALSE(detail::ed_decompress(p, std::array<std::uint8_t, 32>{2}.data()));
}

TEST(Ed25519Verify, GivesLibsodiumsAnswerForEveryChangeOfSignatureAndMessage) {
  std::size_t accepted = 0, checked = 0;
  for (int round = 0; round < 12; ++round) {
    const Signer signer;
    Bytes message(static_cast<std::size_t>(round * 17), 0);
    if (!message.empty()) randombytes_buf(message.data(), message.size());
    const Signature valid = signer.key.sign(message);
    std::vector<std::pair<std::string, Signature>> sigs{{"valid", valid}};
    std::vector<std::pair<std::string, Bytes>> messages;

    // Every byte of R and S, and of the message, changed.
    for (std::size_t i = 0; i < 64; ++i) {
      Signature changed = valid;
      changed[i] ^= static_cast<std::uint8_t>(1 + randombytes_uniform(255));
      sigs.emplace_back("byte " + std::to_string(i), changed);
    }
    for (std::size_t i = 0; i < message.size(); ++i) {
      Bytes changed = message;
      changed[i] ^= static_cast<std::uint8_t>(1 + randombytes_uniform(255));
      messages.emplace_back("message byte " + std::to_string(i), changed);
    }
    messages.emplace_back("longer message", message);
    messages.back().second.push_back(0);

    // S + L, L - 1 and L.
    Scalar s;
    std::copy(valid.begin() + 32, valid.end(), s.begin());
    Signature malleated = valid;
    set_s(malleated, add_order(s));
    sigs.emplace_back("S + L", malleated);
    Scalar order_minus_1 = group_order;
    order_minus_1[0] -= 1;
    Signature at = valid;
    set_s(at, order_minus_1);
    sigs.emplace_back("S = L - 1", at);
    set_s(at, group_order);
    sigs.emplace_back("S = L", at);

    // An R whose discrete log we know: valid with S = r + k*a.
    Scalar r;
    crypto_core_ed25519_scalar_random(r.data());
    std::uint8_t r_point[32];
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(r_point, r.data()), 0);
    sigs.emplace_back("own R", signer.sign_with(r_point, r, message));
    // R plus a point of order 8: [S]B - [k]A is rB, not R.
    std::uint8_t twisted[32];
    ASSERT_EQ(crypto_core_ed25519_add(twisted, r_point, order8_point.data()), 0);
    sigs.emplace_back("R with a small-order part", signer.sign_with(twisted, r, message));
    // R = the identity and S = k*a: [S]B - [k]A is the identity exactly, so
    // only the small-order check refuses it.
    std::uint8_t identity[32] = {1};
    sigs.emplace_back("R = identity", signer.sign_with(identity, Scalar{}, message));

    // R among the points of small order, and every y of 0..18 and p..p+18,
    // with either sign.
    for (int plus_p = 0; plus_p < 2; ++plus_p)
      for (int y = 0; y < 19; ++y)
        for (int sign = 0; sign < 2; ++sign) {
          std::uint8_t r_bytes[32] = {};
          if (plus_p) {
            std::fill(r_bytes, r_bytes + 32, 0xff);
            r_bytes[31] = 0x7f;
            r_bytes[0] = static_cast<std::uint8_t>(0xed + y);  // p + y
          } else {
            r_bytes[0] = static_cast<std::uint8_t>(y);
          }
          if (sign) r_bytes[31] |= 0x80;
          sigs.emplace_back("R " + to_hex(r_bytes), signer.sign_with(r_bytes, Scalar{}, message));
        }
    for (const auto& order8 : {order8_point, hex_array<32>("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd77"
                                                           "92ac037a")})
      for (int sign = 0; sign < 2; ++sign) {
        auto r_bytes = order8;
        if (sign) r_bytes[31] |= 0x80;
        sigs.emplace_back("R " + to_hex(r_bytes), signer.sign_with(r_bytes.data(), Scalar{}, message));
      }

    for (const auto& [what, sig] : sigs) {
      const bool want = signer.sodiums(message, sig);
      EXPECT_EQ(signer.ours(message, sig), want) << what;
      accepted += want;
      ++checked;
    }
    for (const auto& [what, changed] : messages) {
      EXPECT_EQ(signer.ours(changed, valid), signer.sodiums(changed, valid)) << what;
      ++checked;
    }
    EXPECT_TRUE(signer.ours(message, valid));
    EXPECT_FALSE(signer.ours(message, malleated));
    EXPECT_FALSE(signer.ours(message, ByteSpan(valid).first(63)));
    Bytes longer(valid.begin(), valid.end());
    longer.push_back(0);
    EXPECT_FALSE(signer.ours(message, longer));
  }
  // The valid ones: the signature, the own R, and S = L - 1 never.
  EXPECT_EQ(accepted, 12u * 2);
  EXPECT_GT(checked, 12u * 150);
}

// A key with a part of order 8 is refused before any signature, but its
// arithmetic is the same: with S = r + k*a for the key's full-order part,
// [S]B - [k]A' = R - [k]T, which is R exactly when 8 divides k.
TEST(Ed25519Verify, AKeyWithASmallOrderPartGetsLibsodiumsAnswers) {
  const Signer signer;
  EndpointId mixed;
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), signer.public_key.data(), order8_point.data()), 0);
  detail::EdPoint point;
  ASSERT_TRUE(detail::ed_decompress(point, mixed.data()));
  const auto table = detail::ed_table_of(point);
  int accepted = 0;
  for (int i = 0; i < 64; ++i) {
    const Bytes message{static_cast<std::uint8_t>(i), 1, 2, 3};
    Scalar r;
    crypto_core_ed25519_scalar_random(r.data());
    std::uint8_t r_point[32];
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(r_point, r.data()), 0);
    // The challenge of the mixed key, with the full-order part's secret.
    Bytes input(r_point, r_point + 32);
    input.insert(input.end(), mixed.begin(), mixed.end());
    input.insert(input.end(), message.begin(), message.end());
    std::uint8_t h[64];
    crypto_hash_sha512(h, input.data(), input.size());
    Scalar k, ka, s;
    crypto_core_ed25519_scalar_reduce(k.data(), h);
    crypto_core_ed25519_scalar_mul(ka.data(), k.data(), signer.a.data());
    crypto_core_ed25519_scalar_add(s.data(), r.data(), ka.data());
    Signature sig;
    std::copy(r_point, r_point + 32, sig.begin());
    std::copy(s.begin(), s.end(), sig.begin() + 32);
    const bool sodium = crypto_sign_verify_detached(sig.data(), message.data(), message.size(), mixed.data()) == 0;
    EXPECT_EQ(detail::ed25519_verify_with_table(*table, mixed.data(), message, sig), sodium) << i;
    accepted += sodium;
  }
  // About one in eight; the chance of none in 64 is under 0.02%.
  EXPECT_GT(accepted, 0);
}

// One key checked by threads that all reach the table at once, some through
// one VerifyingKey, some through one each (which share the point and its
// table): every answer stays right while the table is being made.
TEST(Ed25519Verify, AVerifyingKeySharedByThreadsAnswersRightAroundItsTable) {
  const auto key = SecretKey::generate();
  const auto checked = VerifyingKey::from(key.public_key());
  ASSERT_TRUE(checked);
  std::vector<std::pair<Bytes, Signature>> signed_messages;
  for (int i = 0; i < 40; ++i) {
    Bytes message{static_cast<std::uint8_t>(i), 7};
    signed_messages.emplace_back(message, key.sign(message));
  }
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        const auto own = VerifyingKey::from(key.public_key());
        const VerifyingKey& checker = t % 2 ? *own : *checked;
        for (std::size_t i = 0; i < signed_messages.size(); ++i) {
          const auto& [message, sig] = signed_messages[(i + static_cast<std::size_t>(t) * 5) % signed_messages.size()];
          auto changed = sig;
          changed[(i * 7) % 64] ^= 0x20;
          if (!checker.verifies(message, sig)) ++wrong;
          if (checker.verifies(message, changed)) ++wrong;
        }
      });
  }
  EXPECT_EQ(wrong.load(), 0);
  const auto public_key = key.public_key();
  const auto point = detail::Ed25519Point::of(public_key.data());
  EXPECT_EQ(point, detail::Ed25519Point::of(public_key.data()));
  EXPECT_TRUE(point->has_table());
}

}  // namespace
}  // namespace quorvel::crypto
