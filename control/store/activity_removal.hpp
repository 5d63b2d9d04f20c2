#pragma once
// Removing a network's old activity: the audit records stored longer ago
// than the network keeps them. Each source's chain stays verifiable: the
// control plane's note names the last removed record of every log.

#include <cstdint>
#include <string_view>

#include "control/store/store.hpp"
#include "crypto/ed25519.hpp"

namespace quorvel::store {

// One transaction; the number of records removed (0 with a keep period of
// 0, or when nothing is that old). The note is signed with `key` when given.
StoreResult<std::uint64_t> store_remove_old_activity(LockedStore& store, std::string_view network,
                                                     std::uint64_t now_ms, const crypto::SecretKey* key);

}  // namespace quorvel::store
