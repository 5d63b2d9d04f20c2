#pragma once
// An ed25519 public key checked once for strict verification, for checking
// many signatures of one signer (a log's records): every answer is the one
// verify_signature gives for the same key, without checking the key again
// for each signature (that check costs about as much as the signature's).
// A key that checks more than a few signatures has its point decompressed,
// once, and a table of its multiples made for a faster check.

#include <memory>
#include <optional>

#include "crypto/bytes.hpp"
#include "crypto/ed25519.hpp"

namespace quorvel::crypto {

namespace detail {
class Ed25519Point;
}

class VerifyingKey {
 public:
  // Absent when strict verification refuses the key (is_valid_public_key).
  static std::optional<VerifyingKey> from(ByteSpan public_key);

  const EndpointId& bytes() const { return key_; }
  // Wrong lengths are false.
  bool verifies(ByteSpan message, ByteSpan signature) const;

 private:
  VerifyingKey(const EndpointId& key, std::shared_ptr<const detail::Ed25519Point> point)
      : key_(key), point_(std::move(point)) {}
  EndpointId key_;
  // Shared by every VerifyingKey of the same key, with its table once made.
  std::shared_ptr<const detail::Ed25519Point> point_;
};

}  // namespace quorvel::crypto
