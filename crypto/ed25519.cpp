/*
 * Makes signing keys and signs with them through libsodium. Each new key is built in from_seed,
 * which expands 32 secret bytes into the 64-byte form that sign and public_key read. Checking a
 * signature needs no SecretKey and goes through VerifyingKey.
 */
#include "crypto/ed25519.hpp"

#include <sodium.h>

#include <stdexcept>

#include "crypto/random.hpp"
#include "crypto/sodium_init.hpp"
#include "crypto/verifying_key.hpp"

namespace quorvel::crypto {

Result<SecretKey> SecretKey::try_generate() {
  auto seed = QV_TRY(random_array<32>());
  SecretKey key = from_seed(seed);
  wipe(seed);
  return key;
}

SecretKey SecretKey::generate() {
  auto key = try_generate();
  if (!key) throw std::runtime_error(key.error().text());
  // The declared copy constructor leaves the class without a move, so this copies; the local key's
  // destructor wipes the original.
  return std::move(*key);
}

SecretKey SecretKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  detail::ensure_sodium();
  SecretKey key;
  std::array<std::uint8_t, 32> pk;
  // The public key also lands in bytes 32 to 63 of sk_, so pk is dropped.
  crypto_sign_seed_keypair(pk.data(), key.sk_.data(), seed.data());
  return key;
}

SecretKey::SecretKey(const SecretKey& other) : sk_(other.sk_) {}
SecretKey& SecretKey::operator=(const SecretKey& other) {
  sk_ = other.sk_;
  return *this;
}
SecretKey::~SecretKey() { sodium_memzero(sk_.data(), sk_.size()); }

EndpointId SecretKey::public_key() const {
  EndpointId id;
  std::copy(sk_.begin() + 32, sk_.end(), id.begin());
  return id;
}

Signature SecretKey::sign(ByteSpan message) const {
  Signature sig;
  // No ensure_sodium here: a key comes from from_seed, which ran it, or is a copy of such a key.
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk_.data());
  return sig;
}

bool SecretKey::operator==(const SecretKey& other) const { return equal_constant_time(sk_, other.sk_); }

bool is_valid_public_key(ByteSpan key) {
  detail::ensure_sodium();
  // The length goes first, since the point check reads 32 bytes whatever the span's size.
  return key.size() == crypto_sign_PUBLICKEYBYTES && crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

bool verify_signature(ByteSpan public_key, ByteSpan message, ByteSpan signature) {
  const auto key = VerifyingKey::from(public_key);
  return key && key->verifies(message, signature);
}

}  // namespace quorvel::crypto
