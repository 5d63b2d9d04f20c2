#pragma once
// Small text helpers of the command line: trimming by Unicode white space,
// and texts quoted the way diagnostics show them.

#include <string>
#include <string_view>

namespace quorvel::control {

// Removes Unicode White_Space from both ends (a text that is not UTF-8 is
// trimmed of ASCII blanks only where it breaks).
std::string_view trim_white_space(std::string_view text);

// In double quotes, with \" \\ \n \r \t and \u{..} for other control characters.
std::string quoted(std::string_view text);

}  // namespace quorvel::control
