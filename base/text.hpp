#pragma once
// Small text helpers that several base files share.

#include <string_view>

namespace quorvel {

// The blanks that trimming removes: spaces, tabs, line ends, form feeds.
inline constexpr std::string_view blank_chars = " \t\r\n\f\v";

inline std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(blank_chars);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blank_chars);
  return text.substr(first, last - first + 1);
}

}  // namespace quorvel
