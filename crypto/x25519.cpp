/*
 * Makes X25519 keys, computes shared secrets and converts ed25519 keys to X25519 through
 * libsodium. x25519_public_of and x25519_secret_of are two halves of one mapping: converting both
 * halves of an ed25519 key pair gives a matching X25519 pair, so devices that know each other's
 * ids can agree on a secret.
 */
#include "crypto/x25519.hpp"

#include <sodium.h>

#include "crypto/random.hpp"
#include "crypto/sodium_init.hpp"

namespace quorvel::crypto {

Result<X25519Secret> X25519Secret::generate() {
  X25519Secret s;
  // A failed draw returns its error here, so no key with undrawn bytes gets out.
  QV_TRY(random_bytes(s.bytes_));
  return s;
}

X25519Secret X25519Secret::from_bytes(std::span<const std::uint8_t, 32> bytes) {
  X25519Secret s;
  std::copy(bytes.begin(), bytes.end(), s.bytes_.begin());
  return s;
}

X25519Secret::~X25519Secret() { wipe(bytes_); }

X25519Public X25519Secret::public_key() const {
  detail::ensure_sodium();
  X25519Public pk;
  crypto_scalarmult_curve25519_base(pk.data(), bytes_.data());
  return pk;
}

Result<std::array<std::uint8_t, 32>> x25519(const X25519Secret& ours, const X25519Public& theirs) {
  detail::ensure_sodium();
  std::array<std::uint8_t, 32> shared;
  // libsodium refuses a result of all zeros, which is what small-order keys give.
  if (crypto_scalarmult_curve25519(shared.data(), ours.bytes().data(), theirs.data()) != 0)
    return fail("the other side's X25519 key is not usable");
  return shared;
}

Result<X25519Public> x25519_public_of(const EndpointId& device) {
  detail::ensure_sodium();
  X25519Public out;
  if (!is_valid_public_key(device) || crypto_sign_ed25519_pk_to_curve25519(out.data(), device.data()) != 0)
    return fail("that is no device's key");
  return out;
}

X25519Secret x25519_secret_of(const SecretKey& key) {
  detail::ensure_sodium();
  // libsodium's ed25519 secret key is the seed followed by the public key, 32 bytes each.
  std::array<std::uint8_t, 64> expanded;
  std::copy(key.seed().begin(), key.seed().end(), expanded.begin());
  const EndpointId pk = key.public_key();
  std::copy(pk.begin(), pk.end(), expanded.begin() + 32);
  std::array<std::uint8_t, 32> scalar;
  crypto_sign_ed25519_sk_to_curve25519(scalar.data(), expanded.data());
  X25519Secret out = X25519Secret::from_bytes(scalar);
  // out has its own copy by now, so the secrets left on the stack can be erased.
  wipe(expanded);
  wipe(scalar);
  return out;
}

}  // namespace quorvel::crypto
