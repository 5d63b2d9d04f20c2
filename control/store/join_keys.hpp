#pragma once
// Join keys: "qvk-" and 48 lower-case hex digits, handed out once and kept
// only as the BLAKE3 hash of that text. A key's id in lists is the first 16
// hex digits of its hash.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/store/store.hpp"
#include "proto/member.hpp"

namespace quorvel::store {

inline constexpr std::uint64_t max_admin_key_secs = 604800;
// The longest lifetime a key can have. SQLite keeps a key's end as a signed
// 64-bit number of milliseconds, and a longer lifetime added to the time of
// day would come out in the past or wrap: 2^62 ms leaves room for any clock.
inline constexpr std::uint64_t max_key_lifetime_secs = (std::uint64_t{1} << 62) / 1000;
inline constexpr std::uint64_t max_key_lifetime_days = max_key_lifetime_secs / 86400;

struct JoinKeySpec {
  proto::DeviceKind kind = proto::DeviceKind::Client;
  proto::Role role = proto::Role::Member;
  bool reusable = false;
  // 0: never expires.
  std::uint64_t lifetime_secs = 0;
  // The person whose devices the key enrols.
  std::optional<std::string> person;
};

// Who makes a key: an acting device, a person, or neither (the command line).
struct KeyMaker {
  std::optional<proto::EndpointId> device;
  std::optional<std::string> person;
};

struct MadeJoinKey {
  std::string key;
  std::optional<std::uint64_t> expires_ms;
  proto::JoinKeyInfo info;
};

// "keys that make admins cannot be reusable", "invites and keys that make
// admins last at most 7 days".
StoreResult<void> store_admin_key_limits(bool reusable, std::uint64_t lifetime_secs);

// Refused while signed; "machines do not belong to people; leave out the
// person"; "a key lasts at most {} days; 0 never expires"; the admin limits;
// NotFound "person {} (add them on the People page)". Expired keys and used
// single-use keys go first.
StoreResult<MadeJoinKey> store_create_join_key(LockedStore& store, std::string_view network, const JoinKeySpec& spec,
                                               const KeyMaker& maker, std::uint64_t now_ms);
StoreResult<std::vector<proto::JoinKeyInfo>> store_list_join_keys(LockedStore& store, std::string_view network,
                                                                  std::uint64_t now_ms);
// Refused while signed; NotFound "join key {}".
StoreResult<proto::JoinKeyInfo> store_remove_join_key(LockedStore& store, std::string_view network,
                                                      std::string_view id, std::uint64_t now_ms);
StoreResult<bool> store_join_key_live(LockedStore& store, std::string_view key, std::uint64_t now_ms);

}  // namespace quorvel::store
