#include "crypto/verifying_key.hpp"

#include <sodium.h>

#include <algorithm>

namespace quorvel::crypto {

std::optional<VerifyingKey> VerifyingKey::from(ByteSpan public_key) {
  if (!is_valid_public_key(public_key)) return std::nullopt;
  EndpointId key;
  std::copy(public_key.begin(), public_key.end(), key.begin());
  return VerifyingKey(key);
}

bool VerifyingKey::verifies(ByteSpan message, ByteSpan signature) const {
  // The key is canonical and of full order; libsodium refuses a small-order
  // R and a non-canonical S itself.
  if (signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key_.data()) == 0;
}

}  // namespace quorvel::crypto
