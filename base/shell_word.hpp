#pragma once
// A text as one word of a command line that people paste into a shell.

#include <string>
#include <string_view>

namespace quorvel {

// As it is when only letters, digits and "%+,-./:=@_" make it up, else in
// single quotes.
std::string shell_word(std::string_view text);

}  // namespace quorvel
