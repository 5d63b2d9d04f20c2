#pragma once
// Turning a network's signed rules on from an admin's own application
// device. The plain state the control plane keeps is read whole, each
// question on its own connection:
//
//   quorvel/control/4   Whoami; a watch, for the network's name in its first state;
//                       ListDevices, ListUsers, ListRules, ChangeSettings{} (reads them)
//   quorvel/network/1   ListPortRules
//   quorvel/network/2   Get (the DNS settings)
//   quorvel/network/1   WatchMap: the first effective map (the devices' addresses)
//
// Version 1 is built from it (with the recovery key when a code is given),
// signed with both of this device's keys and proposed on quorvel/trust/1.
// Behind 0 means the network changed meanwhile: everything is read again, at
// most 5 attempts in all. A proposal whose answer was lost is not repeated:
// this device first looks whether its version became the network's rules.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/rules/checked_rules.hpp"

namespace quorvel::mesh::trust {

inline constexpr std::size_t turn_on_attempts = 5;

// The newest rules, kept by this device's keeper once the control plane
// took version 1 (or when this device's version 1 is already the network's).
Task<Result<std::shared_ptr<const rules::CheckedRules>>> turn_on_signed_rules(
    const RulesClient& client, const proto::Bytes32& network, std::optional<std::string> recovery_code);

}  // namespace quorvel::mesh::trust
