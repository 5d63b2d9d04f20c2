/*
 * Derives the secret from the value and a fixed context alone; changing that context changes every
 * derived secret.
 */
#include "control/wire/console_secret.hpp"

#include "crypto/blake3.hpp"
#include "crypto/contexts.hpp"

namespace quorvel::wire {

std::array<std::uint8_t, 32> console_secret(const std::array<std::uint8_t, 32>& value) {
  return crypto::derive_key(crypto::contexts::console_secret_hash, value);
}

}  // namespace quorvel::wire
