/*
 * Scans the chunk once for escape queries and gathers the replies in one string, reading the
 * screen without changing it.
 */
#include "desktop/terminal/terminal_queries.hpp"

namespace quorvel {

std::string answer_terminal_queries(std::string_view chunk, const TerminalScreen& screen) {
  std::string replies;
  // With i + 1 on the left, an empty chunk ends the loop at once; size() - 1 would wrap.
  for (std::size_t i = 0; i + 1 < chunk.size(); ++i) {
    if (chunk[i] != '\x1b' || chunk[i + 1] != '[') continue;
    std::string_view rest = chunk.substr(i + 2);
    if (rest.starts_with("6n")) {
      // Replies count from 1: row 0, column 4 gives "1;5".
      replies += "\x1b[" + std::to_string(screen.cursor_row() + 1) + ';' + std::to_string(screen.cursor_col() + 1) + 'R';
    } else if (rest.starts_with("5n")) {
      replies += "\x1b[0n";
    } else if (rest.starts_with("c") || rest.starts_with("0c")) {
      replies += "\x1b[?6c";
    }
  }
  return replies;
}

}  // namespace quorvel
