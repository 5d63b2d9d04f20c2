/*
 * Reads the digits, then the unit, and tests each multiplication for overflow before doing it.
 */
#include "control/cli/duration.hpp"

#include <limits>

#include <fmt/core.h>

#include "base/code_points.hpp"
#include "control/cli/text_forms.hpp"
#include "control/store/join_keys.hpp"

namespace quorvel::control {

Result<std::uint64_t> parse_duration(std::string_view text) {
  const std::string_view t = trim_space(text);
  auto refuse = [&] { return fail("invalid duration " + quoted(t) + " (try 30m, 12h or 7d)"); };
  auto too_long = [&] {
    return fail(fmt::format("invalid duration {}: a key lasts at most {}d; 0 never expires", quoted(t),
                            store::max_key_lifetime_days));
  };
  std::size_t digits = 0;
  while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
  // The text must start with a digit: "-5m" is refused here, while "1.5h" fails later because its
  // unit is ".5h".
  if (digits == 0) return refuse();
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t number = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const std::uint64_t d = static_cast<std::uint64_t>(t[i] - '0');
    // Keeps the next line from wrapping: after 1844674407370955161 a 5 still fits, being the
    // largest value, and a 6 is refused.
    if (number > (max - d) / 10) return refuse();
    number = number * 10 + d;
  }
  const std::string_view unit = t.substr(digits);
  std::uint64_t secs = 0;
  if (unit.empty() || unit == "s") {
    secs = 1;
  } else if (unit == "m") {
    secs = 60;
  } else if (unit == "h") {
    secs = 3600;
  } else if (unit == "d") {
    secs = 86400;
  } else {
    return refuse();
  }
  // The test for zero guards the division. Zero passes with any valid unit, so "0d" is 0 as well.
  if (number != 0 && secs > max / number) return too_long();
  if (number * secs > store::max_key_lifetime_secs) return too_long();
  return number * secs;
}

}  // namespace quorvel::control
