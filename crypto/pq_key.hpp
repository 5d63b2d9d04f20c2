#pragma once
// A device's ML-DSA-65 key pair, derived from its ed25519 secret and never
// stored, and the key id that the signed rules record for it.

#include <memory>

#include "crypto/blake3.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/mldsa65.hpp"

namespace quorvel::crypto {

using PqKeyId = Hash;

// The seeded key generation of FIPS 204; every 32-byte seed gives a pair.
MlDsa65KeyPair pq_key_from_seed(std::span<const std::uint8_t, mldsa65_seed_bytes> seed);

// The pair of an ed25519 key: seed = derive_key(device_pq_seed, secret), then
// the seeded key generation. Cached per public key for the life of the
// process, so only the first call per key pays for a key generation.
std::shared_ptr<const MlDsa65KeyPair> device_pq_key(const SecretKey& key);

// derive_key(pq_key_id, bytes), over exactly the bytes given.
PqKeyId pq_key_id(ByteSpan public_key);
bool pq_key_id_matches(ByteSpan public_key, const PqKeyId& expected);

}  // namespace quorvel::crypto
