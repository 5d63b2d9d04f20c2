#include "desktop/terminal/terminal_rewrap.hpp"

#include <algorithm>
#include <string>

namespace quorvel {
namespace {

// The replay is fed in pieces so a long history needs no huge buffer.
constexpr std::size_t kFeedPiece = 65536;

// Cells of a row worth replaying: up to the last one holding a character.
int used_cells(const TerminalRow& row) {
  int used = 0;
  for (int i = 0; i < static_cast<int>(row.cells.size()); ++i)
    if (!row.cells[i].blank()) used = i + 1;
  return used;
}

}  // namespace

void rewrap_terminal_screen(TerminalScreen& old, std::uint16_t new_cols) {
  new_cols = std::max<std::uint16_t>(new_cols, 1);
  const int rows = old.rows();
  const std::size_t saved_offset = old.view_offset();
  old.set_view_offset(0);
  TerminalScreen fresh(new_cols, old.rows(), old.scrollback_capacity());

  const int first = -static_cast<int>(old.scrollback_rows());
  const int cursor_row = old.cursor_row();
  // With a wrap pending the next character starts the next row, so the
  // cursor stands after the last column; without auto-wrap it overwrites
  // the last column, where the cursor stays.
  const int cursor_col = old.wrap_pending() && old.modes().auto_wrap ? old.cols() : old.cursor_col();
  int last_text = -1;
  for (int r = first; r < rows; ++r)
    if (used_cells(old.row(r)) > 0) last_text = r;
  const int last = std::max(cursor_row, last_text);

  std::string stream;
  TerminalPen current;
  bool protecting = false;
  // Positions in the new layout, in physical rows from the fresh model's first.
  long line_start = 0;
  long line_cells = 0;
  long top_physical = 0;
  long cursor_physical = 0;
  long cursor_physical_col = 0;
  long last_cell_physical = 0;
  bool cursor_seen = false;

  for (int r = first; r <= last; ++r) {
    const TerminalRow& row = old.row(r);
    int used = used_cells(row);
    if (r == cursor_row) used = std::max(used, std::min<int>(cursor_col, old.cols()));
    if (r == 0) top_physical = line_start + line_cells / new_cols;
    if (r == cursor_row) {
      long offset = line_cells + cursor_col;
      cursor_physical = line_start + offset / new_cols;
      cursor_physical_col = offset % new_cols;
      cursor_seen = true;
    }
    const TerminalCell blank;
    for (int c = 0; c < used; ++c) {
      // A row ends after its last cell written; the rest is blank.
      const TerminalCell& cell = c < static_cast<int>(row.cells.size()) ? row.cells[c] : blank;
      if (cell.wide_continuation) continue;
      if (!(cell.pen == current)) {
        stream += "\x1b[0";
        stream += TerminalScreen::format_pen(cell.pen);
        stream += 'm';
        current = cell.pen;
      }
      if (cell.erase_protected != protecting) {
        protecting = cell.erase_protected;
        stream += protecting ? "\x1b[1\"q" : "\x1b[0\"q";
      }
      if (cell.length == 0)
        stream += ' ';
      else
        stream.append(cell.contents());
    }
    line_cells += used;
    bool ends_line = !row.wrapped || r == last;
    if (r == last) last_cell_physical = line_start + std::max(line_cells - 1, 0L) / new_cols;
    if (ends_line) {
      long physical = std::max((line_cells + new_cols - 1) / new_cols, 1L);
      if (r != last) {
        stream += "\x1b[0m\r\n";
        current = TerminalPen{};
        line_start += physical;
        line_cells = 0;
      }
    }
    if (stream.size() > kFeedPiece) {
      fresh.feed(stream);
      stream.clear();
    }
  }
  (void)cursor_seen;

  const long fresh_top = std::max(0L, last_cell_physical - (rows - 1));
  long scroll = std::max(0L, top_physical - fresh_top);
  scroll = std::min<long>(scroll, std::max(0, rows - 1 - last));
  if (scroll > 0) stream += "\x1b[m\x1b[" + std::to_string(scroll) + 'S';

  const bool after_full_line = cursor_physical_col == 0 && line_cells > 0 && cursor_physical > last_cell_physical;
  if (after_full_line) {
    if (scroll > 0) {
      long row = std::max(0L, cursor_physical - (fresh_top + scroll) - 1);
      stream += "\x1b[" + std::to_string(row + 1) + ';' + std::to_string(new_cols) + 'H';
    }
  } else {
    long row = std::max(0L, cursor_physical - (fresh_top + scroll));
    long col = std::min<long>(cursor_physical_col, new_cols - 1);
    stream += "\x1b[" + std::to_string(row + 1) + ';' + std::to_string(col + 1) + 'H';
  }

  stream += old.format_input_modes();
  // The replay wrapped and printed plainly; the program's way of printing
  // comes back after it.
  if (!old.modes().auto_wrap) stream += "\x1b[?7l";
  if (old.modes().insert) stream += "\x1b[4h";
  if (old.modes().newline) stream += "\x1b[20h";
  stream += old.format_charsets();
  stream += "\x1b[0" + TerminalScreen::format_pen(old.pen()) + 'm';
  if (old.protecting() != protecting) stream += old.protecting() ? "\x1b[1\"q" : "\x1b[0\"q";
  if (!old.modes().cursor_visible) stream += "\x1b[?25l";
  stream += "\x1b[" + std::to_string(old.cursor_style()) + " q";
  fresh.feed(stream);

  fresh.set_view_offset(saved_offset);
  old = std::move(fresh);
}

void resize_terminal_screen(TerminalScreen& screen, std::uint16_t cols, std::uint16_t rows) {
  cols = std::max<std::uint16_t>(cols, 1);
  rows = std::max<std::uint16_t>(rows, 1);
  if (!screen.alternate_active() && cols != screen.cols()) rewrap_terminal_screen(screen, cols);
  screen.resize(cols, rows);
}

}  // namespace quorvel
