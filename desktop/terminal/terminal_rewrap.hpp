#pragma once
// Following a new width: the main screen's history and rows are replayed as
// one byte stream into a fresh screen model of that width, so wrapped lines
// join or split again, and the cursor, modes and pen come along. A replay
// through the same parser (rather than moving cells by hand) keeps one piece
// of code deciding where text wraps, wide characters included.

#include <cstdint>

#include "desktop/terminal/terminal_screen.hpp"

namespace quorvel {

// Replaces the screen with one of `cols` columns (at least 1) holding the
// same content re-wrapped; rows, scrollback capacity and view offset (as far
// as the new history reaches) stay.
void rewrap_terminal_screen(TerminalScreen& screen, std::uint16_t cols);

// What a pane's new size does to its screen: re-wrap when the main screen is
// shown and the width changes (a full-screen program redraws by itself),
// then both grids get the size.
void resize_terminal_screen(TerminalScreen& screen, std::uint16_t cols, std::uint16_t rows);

}  // namespace quorvel
