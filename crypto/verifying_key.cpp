#include "crypto/verifying_key.hpp"

#include <algorithm>

#include "crypto/ed25519_verify.hpp"

namespace quorvel::crypto {

std::optional<VerifyingKey> VerifyingKey::from(ByteSpan public_key) {
  if (!is_valid_public_key(public_key)) return std::nullopt;
  EndpointId key;
  std::copy(public_key.begin(), public_key.end(), key.begin());
  return VerifyingKey(key, detail::Ed25519Point::of(key.data()));
}

bool VerifyingKey::verifies(ByteSpan message, ByteSpan signature) const {
  // The key is canonical and of full order; both verifiers refuse a
  // small-order R and a non-canonical S themselves.
  if (point_) return point_->verifies(key_.data(), message, signature);
  return detail::ed25519_verify_sodium(key_.data(), message, signature);
}

}  // namespace quorvel::crypto
