#pragma once
// Random bytes from the operating system's generator (through OpenSSL).

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/bytes.hpp"

namespace quorvel::crypto {

// Fills out; the process ends when the generator fails, since nothing safe
// can go on without it.
void random_bytes(MutableByteSpan out);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out;
  random_bytes(out);
  return out;
}

}  // namespace quorvel::crypto
