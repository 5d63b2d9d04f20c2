#pragma once
// A network's reporting switches as the network follows them: those of its
// signed rules when it has them, else those of its own row.

#include <optional>
#include <string_view>

#include "control/store/store.hpp"
#include "control/store/trust.hpp"
#include "proto/member.hpp"

namespace quorvel::store {

// For callers that hold the signed rules already.
proto::Reports reports_in_force(const std::optional<Known>& rules, const proto::NetworkSettings& row);

StoreResult<proto::Reports> store_network_settings(LockedStore& store, std::string_view network);

}  // namespace quorvel::store
