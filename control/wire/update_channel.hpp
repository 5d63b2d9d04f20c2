#pragma once
// Two small conversions the store and the services share: a network's update
// channel from its stored text, and the secret by which the server keeps an
// opened website console (the desktop derives the same from the same value,
// so neither side sends it).

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "proto/member.hpp"

namespace quorvel::wire {

// Trimmed of Unicode white space, ASCII letters in lower case: "dev" or
// "stable"; anything else is no channel.
std::optional<proto::UpdateChannel> parse_update_channel(std::string_view text);

// BLAKE3 key derivation of the 32 bytes under the console-secret context.
std::array<std::uint8_t, 32> console_secret(const std::array<std::uint8_t, 32>& value);

}  // namespace quorvel::wire
