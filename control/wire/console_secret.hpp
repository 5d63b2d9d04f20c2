#pragma once
// The secret by which the server keeps an opened website console. The
// desktop derives the same from the same 32-byte value, so neither side
// sends it: BLAKE3 key derivation under the console-secret context.

#include <array>
#include <cstdint>

namespace quorvel::wire {

std::array<std::uint8_t, 32> console_secret(const std::array<std::uint8_t, 32>& value);

}  // namespace quorvel::wire
