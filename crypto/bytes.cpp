/*
 * Compares and clears bytes through libsodium, handling empty views first because their data
 * pointer may be null.
 */
#include "crypto/bytes.hpp"

#include <sodium.h>

namespace quorvel::crypto {

bool equal_constant_time(ByteSpan a, ByteSpan b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(MutableByteSpan bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

}  // namespace quorvel::crypto
