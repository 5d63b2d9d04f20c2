// Our ed25519 verification against libsodium's on arbitrary keys, messages
// and signatures: for every key that is_valid_public_key accepts, the two
// must give the same answer, or the target stops.
//
// Input: a mode byte, then
//   bit 0 clear: 32 key bytes (else the fixed key);
//   bit 1 set (fixed key only): the fixed key signs the message, and the
//     next 64 bytes are XORed into its signature; bit 2 set as well: R is
//     instead [r]B plus the point of small order numbered by the next byte,
//     r from the next 32 bytes, and S = r + k*a for that R (the signature is
//     valid exactly when no small-order part was added);
//   otherwise: 64 signature bytes;
//   bit 3 set: the signature loses the byte count given by the next byte;
// the rest is the message.

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/ed25519.hpp"
#include "crypto/ed25519_verify.hpp"
#include "crypto/fuzz/fuzz_reader.hpp"
#include "crypto/verifying_key.hpp"

using namespace quorvel::crypto;

namespace {

using fuzz::Reader;

struct Fixed {
  SecretKey key = SecretKey::from_seed(Ed25519Seed{0x25});
  EndpointId public_key = key.public_key();
  std::array<std::uint8_t, 32> a{};  // the secret scalar, reduced
  std::unique_ptr<detail::EdTable> table;
  Fixed() {
    std::uint8_t h[64];
    crypto_hash_sha512(h, key.seed().data(), 32);
    h[0] &= 248;
    h[31] &= 127;
    h[31] |= 64;
    std::memset(h + 32, 0, 32);
    crypto_core_ed25519_scalar_reduce(a.data(), h);
    detail::EdPoint point;
    if (!detail::ed_decompress(point, public_key.data())) std::abort();
    table = detail::ed_table_of(point);
  }
};

const Fixed& fixed() {
  static const Fixed f;
  return f;
}

// The points of order 1, 2, 4 and 8 that libsodium's addition takes.
constexpr std::uint8_t small_points[][32] = {
    {0x01},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  Reader in{data + 1, size - 1};
  const Fixed& f = fixed();
  const bool fixed_key = mode & 1;
  EndpointId key = f.public_key;
  if (!fixed_key) {
    const ByteSpan k = in.take(32);
    if (k.size() < 32) return 0;
    std::copy(k.begin(), k.end(), key.begin());
  }
  std::vector<std::uint8_t> sig(64, 0);
  ByteSpan mask, r_bytes;
  std::uint8_t small_index = 0;
  if (fixed_key && (mode & 2)) {
    if (mode & 4) {
      r_bytes = in.take(32);
      small_index = in.size ? in.take(1)[0] : 0;
    } else {
      mask = in.take(64);
    }
  } else {
    const ByteSpan s = in.take(64);
    std::copy(s.begin(), s.end(), sig.begin());
  }
  std::size_t cut = 0;
  if (mode & 8) cut = in.size ? in.take(1)[0] % 65 : 0;
  const ByteSpan message(in.data, in.size);

  if (fixed_key && (mode & 2)) {
    if (mode & 4) {
      // R = [r]B + T, S = r + k*a: [S]B - [k]A is [r]B.
      std::uint8_t wide[64] = {}, r[32], point[32] = {0x01};
      std::memcpy(wide, r_bytes.data(), r_bytes.size());
      crypto_core_ed25519_scalar_reduce(r, wide);
      if (crypto_scalarmult_ed25519_base_noclamp(point, r) != 0) std::memset(point, 0, 32), point[0] = 1;
      std::uint8_t with_small[32];
      if (crypto_core_ed25519_add(with_small, point, small_points[small_index % 4]) != 0) std::abort();
      std::memcpy(sig.data(), with_small, 32);
      std::vector<std::uint8_t> hashed(sig.begin(), sig.begin() + 32);
      hashed.insert(hashed.end(), key.begin(), key.end());
      hashed.insert(hashed.end(), message.begin(), message.end());
      std::uint8_t h[64], k[32], ka[32];
      crypto_hash_sha512(h, hashed.data(), hashed.size());
      crypto_core_ed25519_scalar_reduce(k, h);
      crypto_core_ed25519_scalar_mul(ka, k, f.a.data());
      crypto_core_ed25519_scalar_add(sig.data() + 32, r, ka);
    } else {
      const auto made = f.key.sign(message);
      std::copy(made.begin(), made.end(), sig.begin());
      for (std::size_t i = 0; i < mask.size(); ++i) sig[i] ^= mask[i];
    }
  }
  sig.resize(sig.size() - cut);

  const auto checked = VerifyingKey::from(key);
  if (!checked) return 0;
  const bool sodium = detail::ed25519_verify_sodium(key.data(), message, sig);
  bool ours;
  if (fixed_key) {
    ours = detail::ed25519_verify_with_table(*f.table, key.data(), message, sig);
  } else {
    detail::EdPoint point;
    if (!detail::ed_decompress(point, key.data())) std::abort();  // a key that was accepted decompresses
    ours = detail::ed25519_verify_with_table(*detail::ed_table_of(point), key.data(), message, sig);
  }
  if (ours != sodium) std::abort();
  if (checked->verifies(message, sig) != sodium) std::abort();
  return 0;
}
