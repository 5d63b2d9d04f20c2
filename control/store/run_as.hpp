#pragma once
// The stored half of accounts for commands: the network's policy (its wire
// form, who set it and when), each machine's report on its accounts, and the
// passwords sealed to single machines.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "control/store/store.hpp"
#include "proto/control_request.hpp"
#include "proto/member.hpp"

namespace quorvel::store {

inline constexpr std::size_t max_sealed_account_bytes = 64;
inline constexpr std::size_t max_sealed_bytes = 1088;
inline constexpr std::size_t max_sealed_accounts_per_machine = 64;

// Refused while signed.
StoreResult<void> store_set_run_as_policy(LockedStore& store, std::string_view network,
                                          const std::vector<std::uint8_t>& wire, std::string_view changed_by,
                                          std::uint64_t now_ms);

// The reports of the network's machines, by id.
StoreResult<std::vector<std::pair<proto::EndpointId, proto::Report>>> store_run_as_reports(LockedStore& store,
                                                                                           std::string_view network);
// Stores the report when it differs from the stored one; true when it did.
StoreResult<bool> store_save_run_as_report(LockedStore& store, const proto::EndpointId& machine,
                                           const proto::Report& report);

// Checks every entry, then keeps each unless a higher version is stored;
// each machine keeps the entries of its first 64 accounts by name.
// "a password is sealed to no machine of this network", "a sealed password is too long".
StoreResult<void> store_keep_sealed(LockedStore& store, std::string_view network,
                                    std::span<const proto::SealedPassword> entries);

}  // namespace quorvel::store
