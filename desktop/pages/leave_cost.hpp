#pragma once
// What leaving the network costs the network, told before "Leave": the
// device that leaves joins again with a new key, so the network loses it for
// good, and with the last admin device its power to change itself.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/app/app_state.hpp"

namespace quorvel::desktop {

// The warning when this device is the only one that may change the network
// (the only signer of its signed rules, or its only active admin device
// without them); none otherwise.
std::optional<std::string> leave_cost_text(const AppState& state);

// Told before every "Leave": a device cannot take itself out of the
// network, so its old key keeps what it may do.
inline constexpr std::string_view left_device_stays_text =
    "The network keeps this device in its list, with its access, until an admin removes it.";

}  // namespace quorvel::desktop
