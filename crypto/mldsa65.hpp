#pragma once
// ML-DSA-65 (FIPS 204), pure mode: key pairs from a 32-byte seed
// (ML-DSA.KeyGen_internal with the seed as xi), signing with a context string
// of at most 255 bytes (empty by default), hedged by default, and verification.
// Our own implementation; the work is in crypto/mldsa/.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.hpp"
#include "crypto/bytes.hpp"

namespace quorvel::crypto {

inline constexpr std::size_t mldsa65_seed_bytes = 32;
inline constexpr std::size_t mldsa65_public_key_bytes = 1952;
inline constexpr std::size_t mldsa65_secret_key_bytes = 4032;
inline constexpr std::size_t mldsa65_signature_bytes = 3309;
inline constexpr std::size_t mldsa65_max_context_bytes = 255;

using MlDsa65Seed = std::array<std::uint8_t, mldsa65_seed_bytes>;
using MlDsa65PublicKey = std::array<std::uint8_t, mldsa65_public_key_bytes>;
using MlDsa65Signature = std::array<std::uint8_t, mldsa65_signature_bytes>;
using MlDsa65Rnd = std::array<std::uint8_t, 32>;

// Hedged signing mixes 32 fresh random bytes into every signature (the
// default); deterministic signing uses 32 zero bytes, so equal inputs give
// equal signatures.
enum class MlDsaSigning { hedged, deterministic };

// The FIPS 204 encoding of a secret key; wiped when it goes.
class MlDsa65SecretKey {
 public:
  // Only the length is checked: a secret key comes from a key generation.
  static Result<MlDsa65SecretKey> from_bytes(ByteSpan bytes);
  MlDsa65SecretKey(const MlDsa65SecretKey& other) = default;
  MlDsa65SecretKey& operator=(const MlDsa65SecretKey& other) = default;
  ~MlDsa65SecretKey();

  std::span<const std::uint8_t, mldsa65_secret_key_bytes> bytes() const { return bytes_; }

 private:
  friend class MlDsa65KeyPair;
  MlDsa65SecretKey() = default;
  std::array<std::uint8_t, mldsa65_secret_key_bytes> bytes_{};
};

namespace mldsa {
struct Expanded;
}

// A key pair ready to sign: besides both encodings it keeps the expanded
// matrix and the secret vectors in NTT form, so that a signature costs no key
// expansion. Move-only; share it through a shared_ptr.
class MlDsa65KeyPair {
 public:
  static MlDsa65KeyPair from_seed(std::span<const std::uint8_t, mldsa65_seed_bytes> seed);

  MlDsa65KeyPair(MlDsa65KeyPair&&) noexcept;
  MlDsa65KeyPair& operator=(MlDsa65KeyPair&&) noexcept;
  ~MlDsa65KeyPair();

  const MlDsa65PublicKey& public_key() const { return public_key_; }
  const MlDsa65SecretKey& secret_key() const { return secret_key_; }

  // Empty context, hedged.
  MlDsa65Signature sign(ByteSpan message) const;
  // Fails only for a context over 255 bytes.
  Result<MlDsa65Signature> sign(ByteSpan message, ByteSpan context, MlDsaSigning mode = MlDsaSigning::hedged) const;
  // With the caller's rnd (tests and known-answer checks).
  Result<MlDsa65Signature> sign_with_rnd(ByteSpan message, ByteSpan context, const MlDsa65Rnd& rnd) const;

 private:
  MlDsa65KeyPair();
  MlDsa65PublicKey public_key_{};
  MlDsa65SecretKey secret_key_;
  std::unique_ptr<mldsa::Expanded> expanded_;
};

// Signing with an encoded secret key (expands it first).
Result<MlDsa65Signature> mldsa65_sign(const MlDsa65SecretKey& key, ByteSpan message, ByteSpan context = {},
                                      MlDsaSigning mode = MlDsaSigning::hedged);
Result<MlDsa65Signature> mldsa65_sign_with_rnd(const MlDsa65SecretKey& key, ByteSpan message, ByteSpan context,
                                               const MlDsa65Rnd& rnd);

// True only for a 1952-byte key, a 3309-byte signature and a context of at
// most 255 bytes under which the signature verifies; any malformed input is
// false.
bool mldsa65_verify(ByteSpan public_key, ByteSpan message, ByteSpan signature, ByteSpan context = {});

}  // namespace quorvel::crypto
