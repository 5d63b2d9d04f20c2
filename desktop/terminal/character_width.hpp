#pragma once
// How many columns a character takes on a terminal screen.

namespace quorvel {

// 0 for combining characters (they join the cell before them), 2 for East
// Asian wide and emoji presentation characters, 1 for the rest. Control
// characters never reach this: the parser handles them.
int character_width(char32_t c);

}  // namespace quorvel
