#pragma once
// An ed25519 public key checked once for strict verification, for checking
// many signatures of one signer (a log's records): every answer is the one
// verify_signature gives for the same key, without checking the key again
// for each signature (that check costs about as much as the signature's).
// The signatures themselves are libsodium's to check.

#include <optional>

#include "crypto/bytes.hpp"
#include "crypto/ed25519.hpp"

namespace quorvel::crypto {

class VerifyingKey {
 public:
  // Absent when strict verification refuses the key (is_valid_public_key).
  static std::optional<VerifyingKey> from(ByteSpan public_key);

  const EndpointId& bytes() const { return key_; }
  // Wrong lengths are false.
  bool verifies(ByteSpan message, ByteSpan signature) const;

 private:
  explicit VerifyingKey(const EndpointId& key) : key_(key) {}
  EndpointId key_;
};

}  // namespace quorvel::crypto
