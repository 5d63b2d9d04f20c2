#include "crypto/pq_key.hpp"

#include <map>
#include <mutex>

#include "crypto/contexts.hpp"

namespace quorvel::crypto {

MlDsa65KeyPair pq_key_from_seed(std::span<const std::uint8_t, mldsa65_seed_bytes> seed) {
  return MlDsa65KeyPair::from_seed(seed);
}

std::shared_ptr<const MlDsa65KeyPair> device_pq_key(const SecretKey& key) {
  // Entries are never removed: a process uses a handful of keys at most.
  static std::mutex lock;
  static std::map<EndpointId, std::shared_ptr<const MlDsa65KeyPair>> cache;

  const EndpointId id = key.public_key();
  std::lock_guard guard(lock);
  if (auto found = cache.find(id); found != cache.end()) return found->second;
  // Deriving under the lock makes two callers that need a new key at once
  // derive it only once.
  MlDsa65Seed seed = derive_key(contexts::device_pq_seed, key.seed());
  auto pair = std::make_shared<const MlDsa65KeyPair>(pq_key_from_seed(seed));
  wipe(seed);
  cache.emplace(id, pair);
  return pair;
}

PqKeyId pq_key_id(ByteSpan public_key) { return derive_key(contexts::pq_key_id, public_key); }

bool pq_key_id_matches(ByteSpan public_key, const PqKeyId& expected) {
  return equal_constant_time(pq_key_id(public_key), expected);
}

}  // namespace quorvel::crypto
