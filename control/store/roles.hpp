#pragma once
// Changing a person's role, and how long a network keeps its activity.

#include <cstdint>
#include <string_view>

#include "control/store/store.hpp"
#include "crypto/ed25519.hpp"
#include "proto/member.hpp"

namespace quorvel::store {

struct RoleChange {
  proto::User user;
  std::uint64_t deleted_keys = 0;
};

// Refused while signed; NotFound "person {}". One transaction: the person
// and their devices take the role; a new admin's keys lose the reusable ones
// and expire within 7 days at the latest; for a new member the keys made by
// the person or the person's devices are deleted.
StoreResult<RoleChange> store_set_user_role(LockedStore& store, std::string_view network, std::string_view email,
                                            proto::Role role, std::uint64_t now_ms);

// Sets the keep period (0: forever). When it changes, one control audit
// record says so (signed with `key` when there is one). True when it changed.
StoreResult<bool> store_set_keep_days(LockedStore& store, std::string_view network, std::uint32_t days,
                                      std::uint64_t now_ms, const crypto::SecretKey* key);

}  // namespace quorvel::store
