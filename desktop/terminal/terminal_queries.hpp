#pragma once
// The replies a terminal owes the program in the shell: where the cursor is,
// that it is well, and what kind of terminal it is. The screen model keeps
// the screen; the session task calls this on each chunk right after feeding
// it, and writes the replies back as input.

#include <string>
#include <string_view>

#include "desktop/terminal/terminal_screen.hpp"

namespace quorvel {

// Every ESC [ 6 n, ESC [ 5 n, ESC [ c and ESC [ 0 c in the chunk gets its
// reply, in order; a query split between chunks goes unanswered.
std::string answer_terminal_queries(std::string_view chunk, const TerminalScreen& screen);

}  // namespace quorvel
