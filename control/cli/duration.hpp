#pragma once
// Lifetimes of join keys as people type them: a decimal number and an
// optional unit, s (the default), m, h or d. "0" is a key that never expires.

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace quorvel::control {

// Seconds. Errors: "invalid duration \"<trimmed text>\" (try 30m, 12h or
// 7d)", and for a lifetime longer than a key can have (whose end would not
// fit the store's times, or whose seconds overflow) "invalid duration
// \"<trimmed text>\": a key lasts at most 53375995583d; 0 never expires".
Result<std::uint64_t> parse_duration(std::string_view text);

}  // namespace quorvel::control
