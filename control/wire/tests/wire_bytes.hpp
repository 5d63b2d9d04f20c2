#pragma once
// Byte texts for the tables of the wire tests: "06 1b" and length-prefixed texts.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "proto/tests/wire_check.hpp"

namespace quorvel::wire::testing {

using Bytes = std::vector<std::uint8_t>;
using proto::testing::hex;
using proto::testing::to_hex;

// A text as the body encoding writes it (lengths below 128).
inline Bytes text(std::string_view s) {
  Bytes out;
  out.reserve(s.size() + 1);
  out.push_back(static_cast<std::uint8_t>(s.size()));
  for (char c : s) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    for (auto b : p) out.push_back(b);
  return out;
}

inline Bytes repeat(std::uint8_t b, std::size_t n) { return Bytes(n, b); }

}  // namespace quorvel::wire::testing
