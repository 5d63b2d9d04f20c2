#pragma once
// Lifetimes of join keys as people type them: a decimal number and an
// optional unit, s (the default), m, h or d. "0" is a key that never expires.

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace quorvel::control {

// Seconds, saturating at the largest 64-bit value. Error: "invalid duration
// \"<trimmed text>\" (try 30m, 12h or 7d)".
Result<std::uint64_t> parse_duration(std::string_view text);

}  // namespace quorvel::control
