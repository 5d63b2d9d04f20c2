/*
 * Derives a secret's hash under one fixed context, so equal secrets give equal hashes.
 */
#include "mesh/console_secret.hpp"

#include "crypto/contexts.hpp"

namespace quorvel::mesh {

crypto::Hash console_secret_hash(const std::array<std::uint8_t, 32>& secret) {
  return crypto::derive_key(crypto::contexts::console_secret_hash, secret);
}

}  // namespace quorvel::mesh
