#pragma once
// The people of a network, by e-mail address (kept trimmed and lower-cased).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/store/store.hpp"
#include "proto/member.hpp"

namespace quorvel::store {

inline constexpr std::size_t max_person_name_chars = 128;

// Refused while signed; "{} is already in this network", "names are at most
// 128 characters". Takes the address off the blocked list.
StoreResult<proto::User> store_add_user(LockedStore& store, std::string_view network, std::string_view email,
                                        proto::Role role, const std::optional<std::string>& name,
                                        std::uint64_t now_ms);
// By e-mail, each with the number of their devices.
StoreResult<std::vector<proto::User>> store_list_users(LockedStore& store, std::string_view network);
StoreResult<std::optional<proto::User>> store_users_with_device_counts(LockedStore& store, std::string_view network,
                                                                       std::string_view email);

struct RemovedPerson {
  proto::User user;
  std::vector<std::string> devices;
  std::uint64_t removed_rules = 0;
  std::uint64_t removed_keys = 0;
};
// Refused while signed; NotFound "person {}". One transaction: the person's
// devices, the rules naming the person or them, the keys of and by the
// person; the address is blocked from signing in again.
StoreResult<RemovedPerson> store_remove_user(LockedStore& store, std::string_view network, std::string_view email);

// The address as it is kept.
std::string normal_email(std::string_view email);

}  // namespace quorvel::store
