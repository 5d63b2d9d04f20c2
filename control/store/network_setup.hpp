#pragma once
// `network create` as one transaction: the network, its domain label, the
// first admin and the first admin key with the control notes, all kept or,
// when any step fails, none.

#include <cstdint>
#include <optional>
#include <string>

#include "control/store/join_keys.hpp"
#include "control/store/networks.hpp"
#include "control/store/store.hpp"
#include "crypto/ed25519.hpp"
#include "proto/member.hpp"

namespace quorvel::store {

// The first admin key lasts 7 days and enrols one client device as admin.
inline constexpr std::uint64_t first_admin_key_secs = 604800;

struct NewNetwork {
  std::string name;
  InitialPolicy policy = InitialPolicy::AdminOnly;
  std::optional<std::string> domain;
  std::optional<std::string> admin_email;
};

struct CreatedNetwork {
  std::string id;
  // The domain label, without ".quorvel".
  std::string label;
  std::optional<proto::User> admin;
  MadeJoinKey key;
};

// Notes "network {} created with quorvel-control" and, with an admin,
// "added {} as admin with quorvel-control", signed with `key`.
StoreResult<CreatedNetwork> store_set_up_network(LockedStore& store, const NewNetwork& spec,
                                                 const crypto::SecretKey& key, std::uint64_t now_ms);

}  // namespace quorvel::store
