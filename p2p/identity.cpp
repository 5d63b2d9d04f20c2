/*
 * Keeps an ed25519 key as its 32-byte seed and public half, and writes endpoint ids as lowercase
 * hex. The expanded secret is needed only to derive the public half, so it is wiped straight
 * after.
 */
#include "p2p/identity.hpp"

#include <sodium.h>

#include <cstdlib>

namespace quorvel::p2p {

std::string endpoint_id_text(const EndpointId& id) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : id) {
    // High half first: 0xa7 becomes "a7".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

SecretKey::SecretKey(std::span<const std::uint8_t, 32> seed) {
  // Repeated calls are harmless; only a negative result means failure.
  if (sodium_init() < 0) std::abort();
  std::copy(seed.begin(), seed.end(), seed_.begin());
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> expanded{};
  crypto_sign_seed_keypair(public_.data(), expanded.data(), seed_.data());
  sodium_memzero(expanded.data(), expanded.size());
}

SecretKey::SecretKey(const SecretKey& other) = default;
SecretKey& SecretKey::operator=(const SecretKey& other) = default;

SecretKey::~SecretKey() { sodium_memzero(seed_.data(), seed_.size()); }

SecretKey SecretKey::generate() {
  if (sodium_init() < 0) std::abort();
  std::array<std::uint8_t, 32> seed{};
  randombytes_buf(seed.data(), seed.size());
  SecretKey key(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

}  // namespace quorvel::p2p
