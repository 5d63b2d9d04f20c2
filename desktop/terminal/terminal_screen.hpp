#pragma once
// The terminal screen model of a shell pane: what the remote shell has
// printed, as an xterm-compatible terminal would show it.
//
// Why a model of our own and not the distribution's libvterm (0.1.4): its
// screen layer keeps scrollback only as lines pushed out to a callback, has
// no soft-wrap marks a re-wrap can follow and no re-wrap on resize, so the
// pane would need a second grid beside it anyway; the parser is the small
// part. Measured on the same 100 MiB of coloured output fed in 64 KiB chunks
// to a 120 x 40 screen (bench_terminal_model_bench, release build, on a
// loaded 16-way machine): this model 77-99 MiB/s, libvterm with its screen
// layer 18-20 MiB/s, so about 4-5 times the speed. Its screen text matches
// tmux's for the generated and recorded streams (vttest's cursor screens,
// vim, less, htop, ls --color) of desktop/tests/terminal_model_test.cpp.
//
// The model keeps the screen and answers the program's questions about it
// (where the cursor is, what kind of terminal this is, its colours) with the
// state of the moment the question came, which the session writes back as
// input. It only pads or cuts rows on resize: following the new width is a
// replay of the old content (terminal_rewrap.hpp).

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

struct TerminalRgb {
  std::uint8_t r = 0, g = 0, b = 0;
};
// What a cell of the default colours shows in (the pane draws these), and
// what a program that asks for them is told.
inline constexpr TerminalRgb terminal_default_fg{217, 222, 232};
inline constexpr TerminalRgb terminal_default_bg{13, 15, 20};

struct TerminalColour {
  enum Kind : std::uint8_t { default_colour, indexed, rgb };
  Kind kind = default_colour;
  // The index for `indexed`; red for `rgb`.
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const TerminalColour&, const TerminalColour&) = default;
};

enum TerminalAttribute : std::uint8_t {
  attr_bold = 1,
  attr_dim = 2,
  attr_italic = 4,
  attr_underline = 8,
  attr_inverse = 16,
  attr_blink = 32,
  attr_hidden = 64,
  attr_strike = 128,
};

struct TerminalPen {
  TerminalColour fg;
  TerminalColour bg;
  std::uint8_t attrs = 0;
  friend bool operator==(const TerminalPen&, const TerminalPen&) = default;
};

struct TerminalCell {
  static constexpr std::size_t max_text = 22;
  // UTF-8 of the character and the combining characters after it; empty for
  // a blank cell and for the right half of a double-width character.
  char text[max_text] = {};
  std::uint8_t length = 0;
  bool wide = false;
  bool wide_continuation = false;
  // Printed under DECSCA 1: the selective erases (DECSED, DECSEL) leave it.
  bool erase_protected = false;
  TerminalPen pen;

  std::string_view contents() const { return {text, length}; }
  bool blank() const { return length == 0 && !wide_continuation; }
};

struct TerminalRow {
  // Up to the last cell written: the cells after them, to the screen's
  // width, are blank in the default colours. A row of a flood of short
  // lines holds a few cells, not the width's.
  std::vector<TerminalCell> cells;
  // The next row continues this one (the text reached the right edge).
  bool wrapped = false;
};

enum class MouseMode : std::uint16_t { none, press_release = 1000, drag = 1002, motion = 1003 };
enum class MouseEncoding : std::uint8_t { normal, utf8 = 1, sgr = 2 };

struct TerminalModes {
  bool application_cursor = false;
  bool application_keypad = false;
  bool bracketed_paste = false;
  bool auto_wrap = true;
  bool origin = false;
  bool insert = false;
  bool newline = false;
  bool cursor_visible = true;
  MouseMode mouse = MouseMode::none;
  MouseEncoding mouse_encoding = MouseEncoding::normal;
};

class TerminalScreen {
 public:
  static constexpr std::size_t default_scrollback = 10000;

  TerminalScreen(std::uint16_t cols, std::uint16_t rows, std::size_t scrollback_capacity = default_scrollback);

  // Feeds output of the shell; sequences may be split anywhere between calls.
  void feed(std::string_view bytes);
  // The answers owed to the questions fed since the last call, in order:
  // the cursor's position (ESC [ 6 n and ESC [ ? 6 n, relative to the
  // scroll region in origin mode), the status (ESC [ 5 n), the primary and
  // secondary device attributes (ESC [ c, ESC [ > c) and the default
  // colours (OSC 10 and 11 with "?").
  std::string take_replies() { return std::exchange(replies_, {}); }

  // Pads or cuts both grids to the size (at least 1 x 1); rows cut at the top
  // of the main grid go to the scrollback so the cursor's row stays.
  void resize(std::uint16_t cols, std::uint16_t rows);

  std::uint16_t cols() const { return cols_; }
  std::uint16_t rows() const { return rows_; }
  bool alternate_active() const { return alternate_; }
  const TerminalModes& modes() const { return modes_; }
  // 0 for the default; otherwise what the program last asked (1-6).
  int cursor_style() const { return cursor_style_; }
  const TerminalPen& pen() const { return pen_; }
  // What is printed now is protected from the selective erases (DECSCA 1).
  bool protecting() const { return protecting_; }
  const std::string& title() const { return title_; }
  std::size_t scrollback_capacity() const { return scrollback_capacity_; }

  // The cursor of the grid in use, from 0; the column may equal cols() - 1
  // with a wrap pending.
  int cursor_row() const { return cursor_.row; }
  int cursor_col() const { return cursor_.col; }
  bool wrap_pending() const { return cursor_.pending_wrap; }

  // Rows of the grid in use: 0 .. rows() - 1 the live screen, -1 .. -
  // scrollback_rows() the history (the alternate grid has none).
  std::size_t scrollback_rows() const;
  const TerminalRow& row(int index) const;
  // A row's contents: blank cells as spaces, double-width characters once,
  // trailing blanks left out.
  std::string row_text(int index) const;
  // The live screen's rows joined by "\n", each with its trailing blanks cut.
  std::string screen_text() const;

  // How far the view is scrolled back into the history (0 = live screen).
  std::size_t view_offset() const { return view_offset_; }
  void set_view_offset(std::size_t offset);
  // Moves the view by pages of rows - 1 lines (1 on a one-row screen): a
  // positive count back into the history, zero or negative toward the live
  // screen. Nothing moves on a grid without history.
  void scroll_view_by_pages(int pages);

  // A hint of what output changed: the rows of the live screen written
  // since clear_touched(), [from, to), or `all` for more than that (the
  // other grid, a new size, a reset). A picture of the screen ahead of a
  // frame looks at those rows only; the frame itself compares every row.
  struct Touched {
    int from = 0, to = 0;
    bool all = false;
  };
  const Touched& touched() const { return touched_; }
  void clear_touched() const { touched_ = {}; }

  // The input modes (keypad, cursor keys, bracketed paste, mouse) as the
  // escape sequences that set them on a fresh screen.
  std::string format_input_modes() const;
  // The character sets chosen, likewise; after the cells, which hold what
  // the sets drew.
  std::string format_charsets() const;
  // The pen as SGR parameters after the leading 0, e.g. ";1;38;5;196".
  static std::string format_pen(const TerminalPen& pen);

 private:
  struct Cursor {
    int row = 0;
    int col = 0;
    bool pending_wrap = false;
  };
  // The character sets a program can choose for G0 and G1 (ESC ( and
  // ESC ) with B, 0 or A), and which of the two prints (SI or SO).
  enum class Charset : std::uint8_t { ascii, line_drawing, uk };
  struct Charsets {
    Charset g0 = Charset::ascii, g1 = Charset::ascii;
    bool shifted = false;  // SO: G1 prints
    Charset in_use() const { return shifted ? g1 : g0; }
  };
  struct Saved {
    Cursor cursor;
    TerminalPen pen;
    bool origin = false;
    Charsets charsets;
    bool protecting = false;
  };
  enum class State : std::uint8_t { ground, escape, escape_intermediate, csi, csi_ignore, string, string_escape };

  // The rows of a screen, top first. A deque, so that the whole screen
  // scrolls by one row without moving every other row: a flood of short
  // lines (`yes`) scrolls once for every two bytes.
  using Grid = std::deque<TerminalRow>;
  Grid& grid() { return alternate_ ? alt_grid_ : main_grid_; }
  const Grid& grid() const { return alternate_ ? alt_grid_ : main_grid_; }
  TerminalRow blank_row() const;
  TerminalCell blank_cell() const;
  // Whether erasing leaves cells in the default colours: a row ends there.
  bool default_blank() const;
  // Makes the row blank, keeping its room for what is written next.
  void blank(TerminalRow& row) const;
  // The row's cells, at least `to` of them.
  static std::vector<TerminalCell>& cells_to(TerminalRow& row, int to);

  void ground_byte(unsigned char b);
  void print(char32_t c);
  void print_ascii_run(const char* p, std::size_t n);
  void control(unsigned char b);
  void escape_final(unsigned char b);
  void csi_final(unsigned char b);
  void string_end();
  void report_colours(std::string_view request);
  void report_cursor(bool with_page);
  void sgr();
  void set_mode(int mode, bool priv, bool on);

  void line_feed();
  void reverse_index();
  void scroll_up(int top, int bottom, int n);
  void scroll_down(int top, int bottom, int n);
  void erase_cells(int row, int from, int to);
  // The cells of [from, to) that no DECSCA protects.
  void erase_unprotected(int row, int from, int to);
  void erase_display(int mode, bool selective);
  void erase_line(int mode, bool selective);
  void clear_wide_at(TerminalRow& row, int col);
  void move_to(int row, int col);
  void enter_alternate(bool save_cursor, bool clear);
  void leave_alternate(bool restore_cursor);
  void reset();
  int param(std::size_t i, int fallback) const;

  std::uint16_t cols_;
  std::uint16_t rows_;
  std::size_t scrollback_capacity_;
  Grid main_grid_;
  Grid alt_grid_;
  std::deque<TerminalRow> scrollback_;
  bool alternate_ = false;
  Cursor cursor_;
  Saved saved_;
  Saved saved_alternate_;
  TerminalPen pen_;
  bool protecting_ = false;
  TerminalModes modes_;
  int cursor_style_ = 0;
  int scroll_top_ = 0;
  int scroll_bottom_;  // inclusive
  std::vector<bool> tab_stops_;
  Charsets charsets_;
  std::size_t view_offset_ = 0;
  std::string title_;
  mutable Touched touched_;
  void touch(int from, int to) {
    if (from >= to) return;
    if (touched_.from >= touched_.to) {
      touched_.from = from, touched_.to = to;
    } else {
      touched_.from = std::min(touched_.from, from), touched_.to = std::max(touched_.to, to);
    }
  }
  void touch(int row) { touch(row, row + 1); }
  void touch_all() { touched_.all = true; }

  // Parser state.
  State state_ = State::ground;
  char32_t utf8_code_ = 0;
  int utf8_left_ = 0;
  std::vector<int> params_;
  std::uint32_t colon_after_ = 0;  // bit i: parameter i is followed by ':'

  bool param_started_ = false;
  char private_marker_ = 0;
  char intermediate_ = 0;
  char string_kind_ = 0;  // ']' OSC, 'P' DCS, 'X' '^' '_' others
  // The string ended with BEL rather than ESC \ (an answer ends alike).
  bool string_bel_ = false;
  std::string string_;
  std::string replies_;
  char32_t last_printed_ = 0;
};

}  // namespace quorvel
