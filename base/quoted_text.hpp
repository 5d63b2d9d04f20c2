#pragma once
// A text that someone else typed, shown inside our own message: in double
// quotes, its quotes and backslashes escaped and its controls written out,
// so that it cannot reshape the message around it.

#include <string>
#include <string_view>

namespace quorvel {

std::string quoted_text(std::string_view text);

}  // namespace quorvel
