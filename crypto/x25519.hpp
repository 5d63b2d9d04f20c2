#pragma once
// X25519 key agreement (libsodium).

#include <array>
#include <cstdint>

#include "base/error.hpp"
#include "crypto/bytes.hpp"
#include "crypto/ed25519.hpp"

namespace quorvel::crypto {

using X25519Public = std::array<std::uint8_t, 32>;

// A secret scalar that wipes itself.
class X25519Secret {
 public:
  // A new secret from the system's random generator, or its failure.
  static Result<X25519Secret> generate();
  static X25519Secret from_bytes(std::span<const std::uint8_t, 32> bytes);
  X25519Secret(const X25519Secret& other) = default;
  X25519Secret& operator=(const X25519Secret& other) = default;
  ~X25519Secret();

  std::span<const std::uint8_t, 32> bytes() const { return bytes_; }
  X25519Public public_key() const;

 private:
  X25519Secret() = default;
  std::array<std::uint8_t, 32> bytes_{};
};

// The shared secret of our secret and their public key; refused when their
// key is of small order (the result would be all zeros and known to anyone).
Result<std::array<std::uint8_t, 32>> x25519(const X25519Secret& ours, const X25519Public& theirs);

// The X25519 forms of a device's ed25519 keys, so that something can be
// sealed to a device that only its key opens. A public key that is no
// usable curve point is refused.
Result<X25519Public> x25519_public_of(const EndpointId& device);
X25519Secret x25519_secret_of(const SecretKey& key);

}  // namespace quorvel::crypto
