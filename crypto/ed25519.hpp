#pragma once
// ed25519 keys and signatures (libsodium). A device is named by its ed25519
// public key, the endpoint id.
//
// Verification is always strict: the signature must be exactly 64 bytes, the
// public key a canonical curve point of full order, and a signature whose R
// or key has small order is refused. libsodium's verifier refuses small-order
// R and keys and non-canonical S; the key is checked here beside it.

#include <array>
#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "crypto/bytes.hpp"

namespace quorvel::crypto {

using EndpointId = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
using Ed25519Seed = std::array<std::uint8_t, 32>;

// An ed25519 signing key: the 32-byte secret of RFC 8032 (the contents of
// device.key) with its public key. The secret is wiped when the key goes.
class SecretKey {
 public:
  // A new key from the system's random generator, or its failure.
  static Result<SecretKey> try_generate();
  // The same for tests and benchmarks, which stop when it fails; programs
  // call try_generate.
  static SecretKey generate();
  // Every 32-byte value is a valid secret.
  static SecretKey from_seed(std::span<const std::uint8_t, 32> seed);

  SecretKey(const SecretKey& other);
  SecretKey& operator=(const SecretKey& other);
  ~SecretKey();

  // The 32 secret bytes, as stored in device.key.
  std::span<const std::uint8_t, 32> seed() const { return std::span<const std::uint8_t, 32>(sk_.data(), 32); }
  EndpointId public_key() const;
  Signature sign(ByteSpan message) const;

  bool operator==(const SecretKey& other) const;

 private:
  SecretKey() = default;
  // libsodium's form: the secret, then the public key.
  std::array<std::uint8_t, 64> sk_{};
};

// True when the bytes are a public key that strict verification can accept:
// 32 bytes, canonical, on the curve, of full order.
bool is_valid_public_key(ByteSpan key);

// Strict verification (see the top of this file). Wrong lengths are false.
bool verify_signature(ByteSpan public_key, ByteSpan message, ByteSpan signature);

}  // namespace quorvel::crypto
