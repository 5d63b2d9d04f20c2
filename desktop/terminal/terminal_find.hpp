#pragma once
// Searching a terminal's history and screen, and the text of a selection:
// both read whole logical lines, so text the terminal wrapped at the right
// edge is found and copied as the one line the program printed.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/terminal/terminal_screen.hpp"

namespace quorvel {

// Cells of the grid in use; rows as TerminalScreen::row numbers them.
struct TerminalMatch {
  std::int32_t start_row = 0;
  std::uint16_t start_col = 0;
  std::int32_t end_row = 0;
  std::uint16_t end_col = 0;  // the cell of the match's last character
  friend bool operator==(const TerminalMatch&, const TerminalMatch&) = default;
};

struct TerminalCellPosition {
  std::int32_t row = 0;
  std::uint16_t col = 0;
};

// Two ends as the user dragged them, in either order.
struct TerminalSelection {
  TerminalCellPosition a;
  TerminalCellPosition b;
};

// Every match of `text`, ignoring case, oldest history row first; matches do
// not overlap. An empty text finds nothing.
std::vector<TerminalMatch> find_in_terminal(const TerminalScreen& screen, std::string_view text);

// The selected cells as text: soft-wrapped rows joined, other rows ended by
// "\n" (not after the last) with their trailing white space removed.
std::string selection_text(const TerminalSelection& selection, const TerminalScreen& screen);

}  // namespace quorvel
