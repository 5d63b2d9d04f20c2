#pragma once
// Random bytes from the operating system's generator (through OpenSSL).
// When the generator fails, the one task that asked fails with the error
// "the system's random source failed"; no program ends for it.

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/error.hpp"
#include "crypto/bytes.hpp"

namespace quorvel::crypto {

inline constexpr std::string_view random_failed_text = "the system's random source failed";

[[nodiscard]] Result<void> random_bytes(MutableByteSpan out);

template <std::size_t N>
[[nodiscard]] Result<std::array<std::uint8_t, N>> random_array() {
  std::array<std::uint8_t, N> out;
  QV_TRY(random_bytes(out));
  return out;
}

}  // namespace quorvel::crypto
