#include "crypto/x25519.hpp"

#include <sodium.h>

#include "crypto/random.hpp"
#include "crypto/sodium_init.hpp"

namespace quorvel::crypto {

X25519Secret X25519Secret::generate() {
  X25519Secret s;
  random_bytes(s.bytes_);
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

}  // namespace quorvel::crypto
