#pragma once
// Texts quoted the way the command line's diagnostics show them. What it
// reads is trimmed with base's trim_space.

#include <string>
#include <string_view>

namespace quorvel::control {

// In double quotes, with \" \\ \n \r \t and \u{..} for other control characters.
std::string quoted(std::string_view text);

}  // namespace quorvel::control
