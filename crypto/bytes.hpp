#pragma once
// Borrowed byte views shared by the digest, signature and encoding wrappers.

#include <cstdint>
#include <span>
#include <string_view>

namespace quorvel::crypto {

using ByteSpan = std::span<const std::uint8_t>;
using MutableByteSpan = std::span<std::uint8_t>;

// The bytes of a text, for hashing or signing it.
inline ByteSpan as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Compares two byte strings in time that depends on their lengths only.
bool equal_constant_time(ByteSpan a, ByteSpan b);

// Overwrites bytes that held a secret; the compiler may not drop it.
void wipe(MutableByteSpan bytes);

}  // namespace quorvel::crypto
