/*
 * Reads a typed number of days digit by digit and returns it in seconds, so "30" gives 2592000.
 */
#include "desktop/netset/days_field.hpp"

#include <limits>
#include <string>

#include "base/text.hpp"
#include "proto/device_age.hpp"

namespace quorvel::desktop {

Result<std::uint64_t> parse_days(std::string_view text) {
  constexpr std::string_view not_days = "enter a number of days";
  std::string_view digits = trim(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return fail(std::string(not_days));
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t days = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(std::string(not_days));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `days * 10 + digit` cannot wrap: 1844674407370955161 may take a
    // 5, the largest 64-bit value, but not a 6.
    if (days > (max - digit) / 10) return fail(std::string(not_days));
    days = days * 10 + digit;
  }
  // Dividing the limit keeps the product below within range.
  if (days > proto::longest_device_age_secs / secs_per_day) return fail("that is too long: at most 36500 days");
  return days * secs_per_day;
}

}  // namespace quorvel::desktop
