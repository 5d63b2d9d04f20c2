#pragma once
// A number of days typed into a settings field.

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace quorvel::desktop {

inline constexpr std::uint64_t secs_per_day = 86'400;

// Digits with one optional leading "+", white space around them allowed:
// that many days in seconds. "enter a number of days" for anything else
// (and for a count past 64 bits), "that is too long: at most 36500 days"
// beyond 100 years, which the control plane refuses too.
Result<std::uint64_t> parse_days(std::string_view text);

}  // namespace quorvel::desktop
