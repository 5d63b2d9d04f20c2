/*
 * Turns a program's output bytes into a grid of character cells with a scrollback history. feed()
 * runs a state machine whose state lives in members; text goes to print() or print_ascii_run(),
 * control bytes to control(), and finished sequences to escape_final(), csi_final() or
 * string_end(). Those change the cursor, the pen and the grid in use, mostly through the scroll
 * and erase helpers, which touch() the rows they alter. Answers to a program's questions gather in
 * replies_. A row may hold fewer cells than the screen has columns, the rest counting as default
 * blanks, so a row is grown with cells_to() or its size checked before a cell is used.
 */
#include "desktop/terminal/terminal_screen.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "desktop/terminal/character_width.hpp"

namespace quorvel {
namespace {

// Also bounds the bit mask colon_after_: the highest parameter index is 31, the last that `1u <<
// i` can shift to in a 32-bit unsigned. Raising this needs a wider mask.
constexpr std::size_t kMaxParams = 32;
// Applied after each digit, so the largest value ever computed is 65535 * 10 + 9 and the int
// cannot overflow however many digits arrive.
constexpr int kParamLimit = 65535;

// The DEC special graphics set, 0x60 to 0x7e, as Unicode: what full-screen
// programs draw their boxes with when the terminal type has no UTF-8 lines.
constexpr char32_t kLineDrawing[31] = {
    0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B, 0x2518,
    0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C, 0x2524,
    0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,
};

// Writes one to four bytes without a terminating zero and returns how many, so `out` needs room
// for four. U+00A3 takes the second branch and becomes 0xC2 0xA3.
int encode_utf8(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// `base` is 38 for the foreground or 48 for the background. The text starts with ';' so it can
// follow another parameter; index 5 as foreground gives ";38;5;5". The default colour adds
// nothing, which relies on a reset standing earlier in the sequence.
void append_colour(std::string& out, int base, const TerminalColour& c) {
  if (c.kind == TerminalColour::indexed) {
    out += ';' + std::to_string(base) + ";5;" + std::to_string(c.r);
  } else if (c.kind == TerminalColour::rgb) {
    out += ';' + std::to_string(base) + ";2;" + std::to_string(c.r) + ';' + std::to_string(c.g) + ';' +
           std::to_string(c.b);
  }
}

}  // namespace

// Both sizes are at least 1, so cols_ - 1 and rows_ - 1 are valid indexes everywhere else. Tab
// stops stand at every eighth column after the first: 20 columns get stops at 8 and 16.
TerminalScreen::TerminalScreen(std::uint16_t cols, std::uint16_t rows, std::size_t scrollback_capacity)
    : cols_(std::max<std::uint16_t>(cols, 1)),
      rows_(std::max<std::uint16_t>(rows, 1)),
      scrollback_capacity_(scrollback_capacity),
      scroll_bottom_(rows_ - 1) {
  main_grid_.assign(rows_, blank_row());
  alt_grid_.assign(rows_, blank_row());
  tab_stops_.assign(cols_, false);
  for (int c = 8; c < cols_; c += 8) tab_stops_[c] = true;
  params_.reserve(kMaxParams);
}

// Only the background comes from the pen; the attributes and the foreground stay default, so
// erased cells show no underline or inverse left over from the text.
TerminalCell TerminalScreen::blank_cell() const {
  TerminalCell cell;
  // Erasing paints with the current background, as xterm does.
  cell.pen.bg = pen_.bg;
  return cell;
}

// Tells whether an erased cell equals one that is not stored at all, which is what lets blank()
// and erase_cells() shorten a row instead of filling it.
bool TerminalScreen::default_blank() const { return pen_.bg == TerminalColour{}; }

// With a coloured background the row needs all its cells, since missing ones count as default.
// Otherwise clear() empties it but keeps the vector's memory, which scroll_up() counts on when it
// recycles rows.
void TerminalScreen::blank(TerminalRow& row) const {
  row.wrapped = false;
  if (default_blank())
    row.cells.clear();
  else
    row.cells.assign(cols_, blank_cell());
}

TerminalRow TerminalScreen::blank_row() const {
  TerminalRow row;
  blank(row);
  return row;
}

// Grows the row with default cells and never shrinks it. Growing may move the cells, so references
// into the row must be taken after this call.
std::vector<TerminalCell>& TerminalScreen::cells_to(TerminalRow& row, int to) {
  if (static_cast<int>(row.cells.size()) < to) row.cells.resize(static_cast<std::size_t>(to));
  return row.cells;
}

// The alternate screen has no history, so the main screen's is hidden while it shows; view offsets
// and negative row indexes are limited by this count.
std::size_t TerminalScreen::scrollback_rows() const { return alternate_ ? 0 : scrollback_.size(); }

// Rows from 0 are the grid in use, negative ones the history, with -1 its newest line. With 100
// lines of history, -1 reads element 99, -100 reads element 0, and anything further back also
// gives element 0. Without history a negative index gives the top row.
const TerminalRow& TerminalScreen::row(int index) const {
  if (index >= 0 || scrollback_rows() == 0) return grid()[std::clamp<int>(index, 0, rows_ - 1)];
  std::size_t back = static_cast<std::size_t>(-static_cast<long>(index));
  return scrollback_[scrollback_.size() - std::min(back, scrollback_.size())];
}

std::string TerminalScreen::row_text(int index) const {
  const TerminalRow& r = row(index);
  // One past the last cell that shows something. Trailing spaces count as nothing, whether they
  // were printed or left blank.
  std::size_t last = 0;
  for (std::size_t i = 0; i < r.cells.size(); ++i)
    if (!r.cells[i].blank() && r.cells[i].contents() != " ") last = i + 1;
  std::string text;
  for (std::size_t i = 0; i < last; ++i) {
    const TerminalCell& cell = r.cells[i];
    // The right half of a wide character holds no text of its own; a space here would push the
    // rest of the line one column over.
    if (cell.wide_continuation) continue;
    if (cell.length == 0)
      text += ' ';
    else
      text.append(cell.contents());
  }
  return text;
}

// Reads the grid itself whatever the view offset is. Rows are parted by newlines even where a long
// line wrapped, and none follows the last row.
std::string TerminalScreen::screen_text() const {
  std::string text;
  for (int r = 0; r < rows_; ++r) {
    if (r) text += '\n';
    text += row_text(r);
  }
  return text;
}

void TerminalScreen::set_view_offset(std::size_t offset) { view_offset_ = std::min(offset, scrollback_rows()); }

void TerminalScreen::scroll_view_by_pages(int pages) {
  if (scrollback_rows() == 0) return;
  // A page is one row less than the screen, so one line stays in sight as a guide: on 24 rows, two
  // pages move 46 lines. A one-row screen still moves by one.
  const std::size_t page = rows_ > 1 ? rows_ - 1u : 1u;
  const std::size_t lines = static_cast<std::size_t>(pages < 0 ? -static_cast<long>(pages) : pages) * page;
  // Upwards set_view_offset() stops at the oldest line; downwards the comparison keeps the
  // unsigned subtraction from wrapping below zero.
  if (pages > 0)
    set_view_offset(view_offset_ + lines);
  else
    view_offset_ = lines >= view_offset_ ? 0 : view_offset_ - lines;
}

// Writes only the modes that are on, with nothing to turn the others off, so the result reproduces
// the state only on a screen whose modes are still at their defaults, such as the fresh one the
// re-wrap builds.
std::string TerminalScreen::format_input_modes() const {
  std::string out;
  if (modes_.application_keypad) out += "\x1b=";
  if (modes_.application_cursor) out += "\x1b[?1h";
  if (modes_.bracketed_paste) out += "\x1b[?2004h";
  // The enumerators carry the numbers set_mode() casts from (1000, 1002, 1003), so the value can
  // be written back as it is.
  if (modes_.mouse != MouseMode::none) out += "\x1b[?" + std::to_string(static_cast<int>(modes_.mouse)) + "h";
  if (modes_.mouse_encoding == MouseEncoding::utf8) out += "\x1b[?1005h";
  if (modes_.mouse_encoding == MouseEncoding::sgr) out += "\x1b[?1006h";
  return out;
}

// The inverse of the charset cases in escape_final(). ASCII is left out as the default, and the
// trailing 0x0e selects G1 just as SO does in control().
std::string TerminalScreen::format_charsets() const {
  auto final = [](Charset set) { return set == Charset::line_drawing ? '0' : set == Charset::uk ? 'A' : 'B'; };
  std::string out;
  if (charsets_.g0 != Charset::ascii) out += std::string("\x1b(") + final(charsets_.g0);
  if (charsets_.g1 != Charset::ascii) out += std::string("\x1b)") + final(charsets_.g1);
  if (charsets_.shifted) out += '\x0e';
  return out;
}

// Each part begins with ';', so the caller supplies "\x1b[0" before it and 'm' after. A bold pen
// with foreground index 1 gives ";1;38;5;1"; the leading 0 clears what the previous pen had set.
std::string TerminalScreen::format_pen(const TerminalPen& pen) {
  std::string out;
  static constexpr std::pair<std::uint8_t, const char*> kOrder[] = {
      {attr_bold, ";1"},  {attr_dim, ";2"},    {attr_italic, ";3"}, {attr_underline, ";4"},
      {attr_inverse, ";7"}, {attr_blink, ";5"}, {attr_hidden, ";8"}, {attr_strike, ";9"},
  };
  for (auto [bit, text] : kOrder)
    if (pen.attrs & bit) out += text;
  append_colour(out, 38, pen.fg);
  append_colour(out, 48, pen.bg);
  return out;
}

// ---- Parser ----

void TerminalScreen::feed(std::string_view bytes) {
  // Parser state, parameters and a half-read UTF-8 character are members, so the bytes may be cut
  // anywhere between two calls and parsing goes on where it stopped.
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    // In the middle of a UTF-8 character even plain ASCII must go through ground_byte(), which
    // first prints a replacement for the broken character.
    if (state_ == State::ground && utf8_left_ == 0) {
      // Runs of printable ASCII are most of any output: no decoding for them.
      const char* run = p;
      while (run < end && static_cast<unsigned char>(*run) >= 0x20 && static_cast<unsigned char>(*run) < 0x7F) ++run;
      if (run != p) {
        print_ascii_run(p, static_cast<std::size_t>(run - p));
        p = run;
        continue;
      }
    }
    unsigned char b = static_cast<unsigned char>(*p++);
    switch (state_) {
      case State::ground:
        ground_byte(b);
        break;
      case State::escape:
        // Control bytes take effect inside an escape sequence without ending it, except those that
        // change state_ themselves: 0x18 and 0x1A cancel it and 0x1B starts another.
        if (b < 0x20) {
          control(b);
        } else if (b < 0x30) {
          // Only the last intermediate byte is kept.
          intermediate_ = static_cast<char>(b);
          state_ = State::escape_intermediate;
        } else if (b == '[') {
          // Everything the previous CSI sequence left must go, or its parameters and colon marks
          // would be read as part of this one.
          params_.clear();
          colon_after_ = 0;
          param_started_ = false;
          private_marker_ = 0;
          intermediate_ = 0;
          state_ = State::csi;
        } else if (b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_') {
          // All five kinds are collected up to their terminator so that their contents are not
          // printed as text; string_end() acts only on ']' strings.
          string_kind_ = static_cast<char>(b);
          string_.clear();
          state_ = State::string;
        } else {
          state_ = State::ground;
          escape_final(b);
        }
        break;
      case State::escape_intermediate:
        if (b < 0x20) {
          control(b);
        } else if (b < 0x30) {
          intermediate_ = static_cast<char>(b);
        } else {
          state_ = State::ground;
          escape_final(b);
        }
        break;
      case State::csi:
        if (b >= '0' && b <= '9') {
          if (!param_started_) {
            // One parameter too many drops the whole sequence instead of carrying out a shortened
            // list.
            if (params_.size() >= kMaxParams) {
              state_ = State::csi_ignore;
              break;
            }
            params_.push_back(0);
            param_started_ = true;
          }
          // Digits build up in place: "12" makes 0, then 1, then 12.
          int& v = params_.back();
          v = std::min(v * 10 + (b - '0'), kParamLimit);
        } else if (b == ';' || b == ':') {
          // A separator with no digits before it stores -1, so "5;;7" becomes 5, -1, 7. A value
          // left out at the very end is not stored; param() gives the fallback for both.
          if (!param_started_) {
            if (params_.size() >= kMaxParams) {
              state_ = State::csi_ignore;
              break;
            }
            params_.push_back(-1);  // left out: the default
          }
          param_started_ = false;
          // Bit k says that parameter k was followed by a colon, so 38:5:196 sets bits 0 and 1.
          // sgr() uses this to tell one parameter with parts from a list parted by semicolons.
          if (b == ':') colon_after_ |= 1u << (params_.size() - 1);
        } else if (b >= '<' && b <= '?') {
          // A marker counts only as the first byte after the bracket; anywhere else it makes the
          // sequence ignored.
          if (params_.empty() && !param_started_ && private_marker_ == 0)
            private_marker_ = static_cast<char>(b);
          else
            state_ = State::csi_ignore;
        } else if (b >= 0x20 && b < 0x30) {
          intermediate_ = static_cast<char>(b);
        } else if (b >= 0x40 && b < 0x7F) {
          state_ = State::ground;
          csi_final(b);
        } else if (b < 0x20) {
          // An escape byte abandons this sequence and starts a new one, while other controls are
          // carried out and parsing of the parameters goes on.
          if (b == 0x1B)
            state_ = State::escape;
          else
            control(b);
        } else {
          state_ = State::csi_ignore;
        }
        break;
      case State::csi_ignore:
        // Keeps swallowing up to the final byte, so the remains of a refused sequence do not
        // appear as text on the screen.
        if (b >= 0x40 && b < 0x7F)
          state_ = State::ground;
        else if (b == 0x1B)
          state_ = State::escape;
        else if (b < 0x20)
          control(b);
        break;
      case State::string:
        // BEL ends only ']' strings; in the other kinds it is collected like any other byte. How
        // the string ended is remembered so that report_colours() can end its answer the same way.
        if (b == 0x07 && string_kind_ == ']') {
          string_bel_ = true;
          string_end();
          state_ = State::ground;
        } else if (b == 0x1B) {
          state_ = State::string_escape;
        } else if (b == 0x18 || b == 0x1A) {
          // Cancelled: string_end() is not called, so the collected text has no effect.
          state_ = State::ground;
        } else if (string_.size() < 4096) {
          string_ += static_cast<char>(b);
        }
        break;
      case State::string_escape:
        // The escape byte has already ended the string, so it is acted on whatever the next byte
        // is.
        string_bel_ = false;
        string_end();
        if (b == '\\') {
          state_ = State::ground;
        } else {
          // Any other sequence ends the string and starts anew.
          state_ = State::escape;
          // Puts the byte back to be read again in the escape state. It was taken from this same
          // buffer just above, so the pointer cannot go before its start.
          --p;
        }
        break;
    }
  }
}

// Decodes UTF-8 a byte at a time. For E2 94 80 the lead leaves 2 with two bytes to come, then 0x94
// makes the code 0x94, and 0x80 makes it 0x2500, which is printed.
void TerminalScreen::ground_byte(unsigned char b) {
  if (utf8_left_ > 0) {
    if ((b & 0xC0) == 0x80) {
      utf8_code_ = (utf8_code_ << 6) | (b & 0x3F);
      if (--utf8_left_ == 0) {
        char32_t c = utf8_code_;
        // Values above Unicode's range and surrogates are not characters, so they show as U+FFFD.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        print(c);
      }
      return;
    }
    // The character broke off: it shows as one U+FFFD, and the byte that interrupted it is then
    // handled from the start rather than lost.
    utf8_left_ = 0;
    print(0xFFFD);
  }
  if (b < 0x20 || b == 0x7F) {
    control(b);
  } else if (b < 0x80) {
    print(b);
  } else if ((b & 0xE0) == 0xC0 && b >= 0xC2) {
    // 0xC0 and 0xC1 fail the test above, as they could only begin an overlong form of an ASCII
    // character.
    utf8_code_ = b & 0x1F;
    utf8_left_ = 1;
  } else if ((b & 0xF0) == 0xE0) {
    utf8_code_ = b & 0x0F;
    utf8_left_ = 2;
  } else if ((b & 0xF8) == 0xF0 && b <= 0xF4) {
    // Leads above 0xF4 are kept out because they would begin codes past 0x10FFFF.
    utf8_code_ = b & 0x07;
    utf8_left_ = 3;
  } else {
    // A continuation byte with no lead, or a byte that cannot lead, becomes one U+FFFD of its own.
    print(0xFFFD);
  }
}

// Reached from plain text and also from within unfinished escape and CSI sequences, so only the
// cases meant to end or restart a sequence may set state_.
void TerminalScreen::control(unsigned char b) {
  switch (b) {
    case 0x08:  // BS
      // With a wrap pending the cursor still stands on the last column, and
      // goes left from there, as on a VT100. At the first column it stays:
      // without reverse wrap (which xterm-256color does not claim) it never
      // goes up to the row above.
      cursor_.pending_wrap = false;
      if (cursor_.col > 0) --cursor_.col;
      break;
    case 0x09: {  // HT
      // At the last column there is no stop to go to, and a wrap pending
      // stays so: the next character starts the next row, as on xterm.
      int c = cursor_.col + 1;
      while (c < cols_ && !tab_stops_[c]) ++c;
      // Without a further stop the search runs to cols_ and the cursor ends on the last column.
      // With the default stops a tab at column 8 goes to 16.
      cursor_.col = std::min<int>(c, cols_ - 1);
      break;
    }
    case 0x0A:
    case 0x0B:
    case 0x0C:
      // Line feed, vertical tab and form feed act alike. The column stays unless newline mode is
      // on, and line_feed() cancels a pending wrap.
      line_feed();
      if (modes_.newline) cursor_.col = 0;
      break;
    case 0x0D:
      cursor_.col = 0;
      cursor_.pending_wrap = false;
      break;
    case 0x0E:  // SO
      charsets_.shifted = true;
      break;
    case 0x0F:  // SI
      charsets_.shifted = false;
      break;
    case 0x18:
    case 0x1A:
      state_ = State::ground;
      break;
    case 0x1B:
      state_ = State::escape;
      intermediate_ = 0;
      break;
    default:
      break;  // BEL and the rest: nothing to show
  }
}

// Also called directly with '7' and '8' to save and restore the cursor. intermediate_ must be 0
// then, or the byte would be taken as the end of another sequence.
void TerminalScreen::escape_final(unsigned char b) {
  if (intermediate_ == '(' || intermediate_ == ')') {
    // Final bytes that name no set known here leave the charset as it was.
    Charset& set = intermediate_ == '(' ? charsets_.g0 : charsets_.g1;
    if (b == '0') set = Charset::line_drawing;
    if (b == 'A') set = Charset::uk;
    if (b == 'B' || b == 'U') set = Charset::ascii;
    intermediate_ = 0;
    return;
  }
  if (intermediate_ == '#') {
    intermediate_ = 0;
    if (b == '8') {  // DECALN: the screen full of E, for alignment tests
      touch_all();
      for (auto& r : grid()) {
        r.wrapped = false;
        for (auto& cell : cells_to(r, cols_)) {
          cell = TerminalCell{};
          cell.text[0] = 'E';
          cell.length = 1;
        }
      }
      scroll_top_ = 0;
      scroll_bottom_ = rows_ - 1;
      cursor_ = Cursor{};
    }
    return;
  }
  // Sequences with any other intermediate are swallowed whole, so their final byte is not mistaken
  // for a command such as 'c', the reset.
  if (intermediate_ != 0) {
    intermediate_ = 0;
    return;
  }
  switch (b) {
    case '7':
      // There is one slot, shared with CSI s and private modes 1048 and 1049, so the latest save
      // replaces the one before.
      saved_ = Saved{cursor_, pen_, modes_.origin, charsets_, protecting_};
      break;
    case '8':
      // A wrap pending at the time of saving comes back with the cursor.
      cursor_ = saved_.cursor;
      cursor_.row = std::min<int>(cursor_.row, rows_ - 1);
      cursor_.col = std::min<int>(cursor_.col, cols_ - 1);
      pen_ = saved_.pen;
      modes_.origin = saved_.origin;
      charsets_ = saved_.charsets;
      protecting_ = saved_.protecting;
      break;
    case 'D':
      // Unlike a line feed byte, this keeps the column even in newline mode.
      line_feed();
      break;
    case 'E':
      line_feed();
      cursor_.col = 0;
      break;
    case 'M':
      reverse_index();
      break;
    case 'H':
      tab_stops_[cursor_.col] = true;
      break;
    case 'c':
      reset();
      break;
    case '=':
      modes_.application_keypad = true;
      break;
    case '>':
      modes_.application_keypad = false;
      break;
    default:
      break;
  }
}

void TerminalScreen::string_end() {
  if (string_kind_ != ']') return;
  std::size_t semi = string_.find(';');
  if (semi == std::string::npos) return;
  std::string_view kind(string_.data(), semi);
  // All that follows the first semicolon is the title, further semicolons included: "0;a;b" gives
  // "a;b".
  if (kind == "0" || kind == "2") title_ = string_.substr(semi + 1);
  if (kind == "10" || kind == "11") report_colours(string_);
}

// OSC 10 ; ? asks for the default foreground, 11 ; ? for the background;
// "10;?;?" asks for both, each "?" standing for the next colour in turn.
// Each answer names its colour as xterm does, 16 bits a channel.
void TerminalScreen::report_colours(std::string_view request) {
  // For "10;?;?" the number is cut off, leaving "?;?": the first "?" answers for 10, the second
  // for 11. An entry that is not "?" gets no answer but still uses up its number, and entries past
  // 11 are not looked at.
  const std::size_t semi = request.find(';');
  int which = request.substr(0, semi) == "10" ? 10 : 11;
  std::string_view rest = request.substr(semi + 1);
  for (; which <= 11; ++which) {
    const std::size_t next = rest.find(';');
    const std::string_view asked = rest.substr(0, next);
    if (asked == "?") {
      const TerminalRgb c = which == 10 ? terminal_default_fg : terminal_default_bg;
      char text[32];
      // Writing each byte twice stretches 8 bits to 16 exactly: 0x1e becomes 1e1e, and ff becomes
      // ffff.
      std::snprintf(text, sizeof text, "rgb:%02x%02x/%02x%02x/%02x%02x", c.r, c.r, c.g, c.g, c.b, c.b);
      replies_ += "\x1b]" + std::to_string(which) + ';' + text + (string_bel_ ? "\x07" : "\x1b\\");
    }
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
}

// Where the cursor stands now, within the scroll region in origin mode;
// asked with "?", the answer has the "?" too and the page, always the
// first, as xterm answers it.
void TerminalScreen::report_cursor(bool with_page) {
  // Rows count from the region's top in origin mode: with the region starting at row 5 and the
  // cursor on row 7, both from zero, the answer says 3.
  const int row = cursor_.row - (modes_.origin ? scroll_top_ : 0);
  replies_ += with_page ? "\x1b[?" : "\x1b[";
  replies_ += std::to_string(row + 1) + ';' + std::to_string(cursor_.col + 1) + (with_page ? ";1R" : "R");
}

// The fallback covers parameters past the end and those stored as -1. An explicit 0 is returned as
// 0, so callers for whom 0 means 1 go through count().
int TerminalScreen::param(std::size_t i, int fallback) const {
  if (i >= params_.size() || params_[i] < 0) return fallback;
  return params_[i];
}

// Sequences are sorted by private marker, then by intermediate byte, and only what has neither
// reaches the big switch. Each earlier group returns, so an unknown marked sequence is not run as
// the plain command with the same final byte.
void TerminalScreen::csi_final(unsigned char b) {
  // A count left out or given as 0 means 1.
  auto count = [&](std::size_t i = 0) { return std::max(param(i, 1), 1); };
  if (private_marker_ == '?') {
    if (b == 'h' || b == 'l')
      for (std::size_t i = 0; i < std::max<std::size_t>(params_.size(), 1); ++i) set_mode(param(i, 0), true, b == 'h');
    if (b == 'n' && param(0, 0) == 6) report_cursor(true);
    // DECSED and DECSEL: ED and EL sparing what DECSCA protected.
    if (b == 'J' && intermediate_ == 0) erase_display(param(0, 0), true);
    if (b == 'K' && intermediate_ == 0) erase_line(param(0, 0), true);
    return;
  }
  if (private_marker_ == '>') {
    // Secondary device attributes: a VT220, firmware 10, no cartridge.
    if (b == 'c' && intermediate_ == 0 && param(0, 0) == 0) replies_ += "\x1b[>1;10;0c";
    return;
  }
  if (private_marker_ != 0) return;
  if (intermediate_ == ' ') {
    // Numbers outside 0 to 6 are drawn to the nearer end, so cursor_style_ stays a value that can
    // be sent back in the same sequence.
    if (b == 'q') cursor_style_ = std::clamp(param(0, 0), 0, 6);
    return;
  }
  // DECSCA: 1 protects what is printed next, 0 and 2 end that.
  if (intermediate_ == '"') {
    if (b == 'q') protecting_ = param(0, 0) == 1;
    return;
  }
  if (intermediate_ != 0) return;
  Cursor& cur = cursor_;
  switch (b) {
    case '@': {  // ICH
      touch(cur.row);
      TerminalRow& r = grid()[cur.row];
      int n = std::min(count(), cols_ - cur.col);
      // When the cursor stands on half of a wide character, both halves are blanked first; the
      // insertion would otherwise part them.
      clear_wide_at(r, cur.col);
      // The row may end before the cursor's column, and the insert position must exist.
      cells_to(r, cols_);
      r.cells.insert(r.cells.begin() + cur.col, n, blank_cell());
      r.cells.resize(cols_);
      clear_wide_at(r, cols_ - 1);
      cur.pending_wrap = false;
      break;
    }
    case 'A': {
      // The region's top stops a cursor that starts at or below it; one that starts above the
      // region can go on to the first row.
      int top = cur.row >= scroll_top_ ? scroll_top_ : 0;
      move_to(std::max(cur.row - count(), top), cur.col);
      break;
    }
    case 'B':
    case 'e': {
      // Likewise a cursor at or above the bottom margin stops there, and one already below it goes
      // as far as the last row.
      int bottom = cur.row <= scroll_bottom_ ? scroll_bottom_ : rows_ - 1;
      move_to(std::min(cur.row + count(), bottom), cur.col);
      break;
    }
    case 'C':
    case 'a':
      move_to(cur.row, std::min(cur.col + count(), cols_ - 1));
      break;
    case 'D':
      // With a wrap pending the cursor is on the last column (xterm's).
      move_to(cur.row, std::max(cur.col - count(), 0));
      break;
    case 'E': {
      int bottom = cur.row <= scroll_bottom_ ? scroll_bottom_ : rows_ - 1;
      move_to(std::min(cur.row + count(), bottom), 0);
      break;
    }
    case 'F': {
      int top = cur.row >= scroll_top_ ? scroll_top_ : 0;
      move_to(std::max(cur.row - count(), top), 0);
      break;
    }
    case 'G':
    case '`':
      move_to(cur.row, std::min(count() - 1, cols_ - 1));
      break;
    case 'H':
    case 'f': {
      // Positions arrive counted from 1. In origin mode they count from the region's top and
      // cannot leave its bottom: with the region at 5 to 20 from zero, asking for row 3 gives row
      // 7.
      int row = count(0) - 1;
      int col = std::min(count(1) - 1, cols_ - 1);
      if (modes_.origin)
        row = std::min(row + scroll_top_, scroll_bottom_);
      else
        row = std::min(row, rows_ - 1);
      move_to(row, col);
      break;
    }
    case 'I':
      for (int i = 0; i < count(); ++i) control(0x09);
      break;
    case 'Z': {
      int c = cur.col;
      // Steps left once before looking, so a cursor already on a stop goes to the one before it:
      // 16 goes to 8, and 8 goes to 0, where it ends without needing a stop.
      for (int i = 0; i < count() && c > 0; ++i) {
        --c;
        while (c > 0 && !tab_stops_[c]) --c;
      }
      move_to(cur.row, c);
      break;
    }
    case 'J':
      erase_display(param(0, 0), false);
      break;
    case 'K':
      erase_line(param(0, 0), false);
      break;
    case 'L':
      // Inserting lines is scrolling down the part of the region from the cursor's row on. Outside
      // the region nothing happens, so rows beyond the margins stay put.
      if (cur.row >= scroll_top_ && cur.row <= scroll_bottom_) {
        scroll_down(cur.row, scroll_bottom_, count());
        move_to(cur.row, 0);
      }
      break;
    case 'M':
      if (cur.row >= scroll_top_ && cur.row <= scroll_bottom_) {
        // Deleting lines is the reverse: the rows below move up to the cursor's row and blank ones
        // enter at the bottom margin.
        scroll_up(cur.row, scroll_bottom_, count());
        move_to(cur.row, 0);
      }
      break;
    case 'P': {  // DCH
      touch(cur.row);
      TerminalRow& r = grid()[cur.row];
      // Cut to what is left of the row: with 80 columns, the cursor at 78 and a count of 5, two
      // cells go. The erase range below then stays within the row.
      int n = std::min(count(), cols_ - cur.col);
      // A wide character cut by either end of the deleted range is blanked whole, before the cells
      // shift and its halves are parted.
      clear_wide_at(r, cur.col);
      clear_wide_at(r, cur.col + n - 1);
      cells_to(r, cols_);
      r.cells.erase(r.cells.begin() + cur.col, r.cells.begin() + cur.col + n);
      r.cells.resize(cols_, blank_cell());
      cur.pending_wrap = false;
      break;
    }
    case 'S':
      scroll_up(scroll_top_, scroll_bottom_, count());
      break;
    case 'T':
      // With several parameters this final byte is xterm's mouse highlight tracking, not a scroll.
      if (params_.size() <= 1) scroll_down(scroll_top_, scroll_bottom_, count());
      break;
    case 'X':
      // Blanks cells in place; nothing shifts and the cursor keeps its column.
      erase_cells(cur.row, cur.col, std::min(cur.col + count(), static_cast<int>(cols_)));
      cur.pending_wrap = false;
      break;
    case 'b':
      // Zero means nothing has been printed yet. A line-drawing character is stored already
      // translated, and its code lies outside 0x60 to 0x7e, so print() does not translate it
      // twice.
      if (last_printed_ != 0)
        for (int i = 0; i < std::min(count(), 65535); ++i) print(last_printed_);
      break;
    case 'd':
    case 'v': {
      int row = count() - 1;
      if (modes_.origin)
        row = std::min(row + scroll_top_, scroll_bottom_);
      else
        row = std::min(row, rows_ - 1);
      move_to(row, cur.col);
      break;
    }
    case 'g':
      if (param(0, 0) == 0)
        tab_stops_[cur.col] = false;
      else if (param(0, 0) == 3)
        std::fill(tab_stops_.begin(), tab_stops_.end(), false);
      break;
    case 'h':
    case 'l':
      for (std::size_t i = 0; i < params_.size(); ++i) set_mode(param(i, 0), false, b == 'h');
      break;
    case 'm':
      sgr();
      break;
    case 'n':
      if (param(0, 0) == 5) {
        replies_ += "\x1b[0n";
      } else if (param(0, 0) == 6) {
        report_cursor(false);
      }
      break;
    case 'c':
      // Primary device attributes: a VT102.
      if (param(0, 0) == 0) replies_ += "\x1b[?6c";
      break;
    case 'r': {
      // A bottom that is left out, 0 or too large means the last row, so a bare "r" on 24 rows
      // sets 0 to 23 and "5;10r" sets 4 to 9.
      int top = count(0) - 1;
      int bottom = param(1, rows_);
      if (bottom <= 0 || bottom > rows_) bottom = rows_;
      bottom -= 1;
      // A region needs at least two rows; otherwise the request is ignored and neither margins nor
      // cursor change.
      if (top < bottom) {
        scroll_top_ = top;
        scroll_bottom_ = bottom;
        move_to(modes_.origin ? scroll_top_ : 0, 0);
      }
      break;
    }
    case 's':
      saved_ = Saved{cursor_, pen_, modes_.origin, charsets_, protecting_};
      break;
    case 'u':
      escape_final('8');
      break;
    default:
      break;
  }
}

// `priv` tells the "?" modes from the plain ones, which have numbers of their own; modes not
// listed are ignored.
void TerminalScreen::set_mode(int mode, bool priv, bool on) {
  if (!priv) {
    if (mode == 4) modes_.insert = on;
    if (mode == 20) modes_.newline = on;
    return;
  }
  switch (mode) {
    case 1:
      modes_.application_cursor = on;
      break;
    case 3:
      // 80/132 columns: the pane keeps its width, but the program expects
      // the screen cleared and the cursor home, as the switch does.
      touch_all();
      // These rows are replaced without the erase helpers, hence the touch_all() before.
      for (auto& r : grid()) r = blank_row();
      scroll_top_ = 0;
      scroll_bottom_ = rows_ - 1;
      move_to(0, 0);
      break;
    case 6:
      modes_.origin = on;
      move_to(on ? scroll_top_ : 0, 0);
      break;
    case 7:
      // A wrap pending at the margin stays: with auto-wrap on again the
      // next character starts the next row, as on xterm.
      modes_.auto_wrap = on;
      break;
    case 25:
      modes_.cursor_visible = on;
      break;
    case 47:
    case 1047:
      // Mode 47 enters the alternate screen with its old contents and 1047 clears it; neither
      // saves or restores the cursor.
      if (on)
        enter_alternate(false, mode == 1047);
      else
        leave_alternate(false);
      break;
    case 1048:
      if (on)
        escape_final('7');
      else
        escape_final('8');
      break;
    case 1049:
      if (on)
        enter_alternate(true, true);
      else
        leave_alternate(true);
      break;
    case 1000:
    case 1002:
    case 1003:
      // One kind of mouse report holds at a time: setting a mode replaces the one before, and
      // resetting any of the three turns reports off.
      modes_.mouse = on ? static_cast<MouseMode>(mode) : MouseMode::none;
      break;
    case 1005:
      modes_.mouse_encoding = on ? MouseEncoding::utf8 : MouseEncoding::normal;
      break;
    case 1006:
      modes_.mouse_encoding = on ? MouseEncoding::sgr : MouseEncoding::normal;
      break;
    case 2004:
      modes_.bracketed_paste = on;
      break;
    default:
      break;
  }
}

void TerminalScreen::sgr() {
  if (params_.empty()) {
    pen_ = TerminalPen{};
    return;
  }
  for (std::size_t i = 0; i < params_.size(); ++i) {
    // A parameter left out counts as 0, so ";1" resets the pen and then sets bold.
    int p = param(i, 0);
    switch (p) {
      case 0:
        pen_ = TerminalPen{};
        break;
      case 1: pen_.attrs |= attr_bold; break;
      case 2: pen_.attrs |= attr_dim; break;
      case 3: pen_.attrs |= attr_italic; break;
      case 4: pen_.attrs |= attr_underline; break;
      case 5: pen_.attrs |= attr_blink; break;
      case 7: pen_.attrs |= attr_inverse; break;
      case 8: pen_.attrs |= attr_hidden; break;
      case 9: pen_.attrs |= attr_strike; break;
      // Double underline is shown as a plain one.
      case 21: pen_.attrs |= attr_underline; break;
      // Bold and dim share one code that ends them both.
      case 22: pen_.attrs &= ~(attr_bold | attr_dim); break;
      case 23: pen_.attrs &= ~attr_italic; break;
      case 24: pen_.attrs &= ~attr_underline; break;
      case 25: pen_.attrs &= ~attr_blink; break;
      case 27: pen_.attrs &= ~attr_inverse; break;
      case 28: pen_.attrs &= ~attr_hidden; break;
      case 29: pen_.attrs &= ~attr_strike; break;
      case 39: pen_.fg = {}; break;
      case 49: pen_.bg = {}; break;
      case 38:
      case 48: {
        TerminalColour colour;
        // The shift is in range because a list has at most 32 parameters.
        if (colon_after_ & (1u << i)) {
          // 38:5:n, 38:2:r:g:b or 38:2:space:r:g:b, one parameter with parts.
          std::size_t last = i + 1;
          while (last < params_.size() && (colon_after_ & (1u << last))) ++last;
          int kind = param(i + 1, -1);
          // For 38:2:10:20:30 `last` is 4 and there are 4 parts; with a colour space, even an
          // empty one, there are 5. Taking the three last parts as the colour suits both forms. A
          // group that fits neither form leaves the colour as it was, and the list is read on
          // after it.
          std::size_t parts = last - i;  // after 38: kind and its values
          auto ch = [&](std::size_t k) { return static_cast<std::uint8_t>(std::clamp(param(k, 0), 0, 255)); };
          if (kind == 5 && parts >= 2)
            colour = {TerminalColour::indexed, ch(i + 2), 0, 0};
          else if (kind == 2 && parts >= 4)
            colour = {TerminalColour::rgb, ch(last - 2), ch(last - 1), ch(last)};
          else
            colour = p == 38 ? pen_.fg : pen_.bg;
          (p == 38 ? pen_.fg : pen_.bg) = colour;
          // The loop's own step then lands on the parameter after the group, so in 38:5:196;1 the
          // 1 is read as bold.
          i = last;
          break;
        }
        // The semicolon form has no mark for its end, so the length follows from the kind: two
        // more parameters for an index, four for red, green and blue, and all must be there.
        int kind = param(i + 1, -1);
        if (kind == 5 && i + 2 < params_.size()) {
          colour = {TerminalColour::indexed, static_cast<std::uint8_t>(std::clamp(param(i + 2, 0), 0, 255)), 0, 0};
          i += 2;
        } else if (kind == 2 && i + 4 < params_.size()) {
          auto ch = [&](std::size_t k) { return static_cast<std::uint8_t>(std::clamp(param(k, 0), 0, 255)); };
          colour = {TerminalColour::rgb, ch(i + 2), ch(i + 3), ch(i + 4)};
          i += 4;
        } else {
          return;  // malformed: the rest of the list cannot be read
        }
        (p == 38 ? pen_.fg : pen_.bg) = colour;
        break;
      }
      // The bright codes follow the eight basic colours in the palette: 95 becomes index 13.
      default:
        if (p >= 30 && p <= 37)
          pen_.fg = {TerminalColour::indexed, static_cast<std::uint8_t>(p - 30), 0, 0};
        else if (p >= 40 && p <= 47)
          pen_.bg = {TerminalColour::indexed, static_cast<std::uint8_t>(p - 40), 0, 0};
        else if (p >= 90 && p <= 97)
          pen_.fg = {TerminalColour::indexed, static_cast<std::uint8_t>(p - 90 + 8), 0, 0};
        else if (p >= 100 && p <= 107)
          pen_.bg = {TerminalColour::indexed, static_cast<std::uint8_t>(p - 100 + 8), 0, 0};
        break;
    }
  }
}

// ---- Screen operations ----

void TerminalScreen::clear_wide_at(TerminalRow& row, int col) {
  // Called before one half of a wide character is overwritten or moved, so that the other is not
  // left alone. Columns past the row's stored cells have nothing to split and are passed over,
  // which lets callers use it on short rows.
  if (col < 0 || col >= static_cast<int>(row.cells.size())) return;
  TerminalCell& cell = row.cells[col];
  if (cell.wide && col + 1 < static_cast<int>(row.cells.size())) {
    row.cells[col + 1] = blank_cell();
    // The half not under `col` keeps the character's pen, and with it its background. This has to
    // be read before the next line blanks the character's cell.
    row.cells[col + 1].pen = cell.pen;
    cell = blank_cell();
  } else if (cell.wide_continuation && col > 0) {
    row.cells[col - 1] = blank_cell();
    cell = blank_cell();
  }
}

void TerminalScreen::print_ascii_run(const char* p, std::size_t n) {
  // Other charsets translate characters and insert mode shifts the row at each one, so those go
  // through print() singly.
  if (charsets_.in_use() != Charset::ascii || modes_.insert) {
    for (std::size_t i = 0; i < n; ++i) print(static_cast<unsigned char>(p[i]));
    return;
  }
  // A run of single-width characters fills the row up to its edge at once;
  // only the cells at the run's two ends can split a wide character.
  std::size_t i = 0;
  while (i < n) {
    // print() settles the wrap for one character. With auto-wrap the fast path goes on in the next
    // row; without it the wrap stays pending, so each further character lands here and overwrites
    // the last column.
    if (cursor_.pending_wrap) {
      print(static_cast<unsigned char>(p[i++]));
      continue;
    }
    TerminalRow& r = grid()[cursor_.row];
    touch(cursor_.row);
    int col = cursor_.col;
    // Always at least 1, as the cursor stays left of cols_. On 80 columns at column 75, a run of
    // 12 fills 5 cells, sends the sixth through print() to the next row, and writes the other 6
    // there at once.
    int take = static_cast<int>(std::min<std::size_t>(cols_ - col, n - i));
    clear_wide_at(r, col);
    clear_wide_at(r, col + take - 1);
    auto& cells = cells_to(r, col + take);
    for (int k = 0; k < take; ++k) {
      TerminalCell& cell = cells[col + k];
      cell.text[0] = p[i + k];
      cell.length = 1;
      // The cell may have been half of a wide character inside the run, so both flags are reset
      // along with the text.
      cell.wide = false;
      cell.wide_continuation = false;
      cell.erase_protected = protecting_;
      cell.pen = pen_;
    }
    last_printed_ = static_cast<unsigned char>(p[i + take - 1]);
    i += take;
    cursor_.col = col + take;
    if (cursor_.col >= cols_) {
      // The cursor rests on the last column with the flag set instead of standing at cols_, so its
      // column is always a valid index.
      cursor_.col = cols_ - 1;
      cursor_.pending_wrap = true;
    }
  }
}

void TerminalScreen::print(char32_t c) {
  if (const Charset set = charsets_.in_use(); set == Charset::line_drawing && c >= 0x60 && c <= 0x7E)
    c = kLineDrawing[c - 0x60];
  else if (set == Charset::uk && c == '#')
    c = 0x00A3;
  // Below U+0300 there are no combining or wide characters, so the look-up is skipped for most
  // text.
  int width = c < 0x300 ? 1 : character_width(c);
  auto& g = grid();
  if (width == 0) {
    // A combining character joins the character before the cursor.
    int col = cursor_.pending_wrap ? cursor_.col : cursor_.col - 1;
    // At the first column there is no character to join in this row, and the mark is dropped.
    if (col < 0) return;
    TerminalRow& r = g[cursor_.row];
    touch(cursor_.row);
    if (col >= static_cast<int>(r.cells.size())) return;
    // The text of a wide character is in its left cell.
    if (r.cells[col].wide_continuation && col > 0) --col;
    TerminalCell& cell = r.cells[col];
    if (cell.length == 0) return;
    char bytes[4];
    int len = encode_utf8(c, bytes);
    // A mark that does not fit is left out whole, so the cell never holds part of a UTF-8
    // sequence.
    if (cell.length + len > static_cast<int>(TerminalCell::max_text)) return;
    std::memcpy(cell.text + cell.length, bytes, len);
    cell.length += len;
    return;
  }
  // A wide character on a one-column screen could never fit, and stepping back for it below would
  // give a negative column.
  if (width > cols_) return;
  if (cursor_.pending_wrap && modes_.auto_wrap) {
    // Set before line_feed(), which may scroll and put another row at this index. The re-wrap
    // reads this flag to join the two rows into one line again.
    g[cursor_.row].wrapped = true;
    cursor_.col = 0;
    cursor_.pending_wrap = false;
    line_feed();
  }
  if (cursor_.col + width > cols_) {
    if (modes_.auto_wrap) {
      // A wide character that does not fit at the edge starts the next row.
      g[cursor_.row].wrapped = true;
      cursor_.col = 0;
      line_feed();
    } else {
      // Without auto-wrap the character moves back to take the last two columns.
      cursor_.col = cols_ - width;
    }
  }
  // Taken only now, since the line feeds above may have scrolled the grid and changed the cursor's
  // row.
  TerminalRow& r = g[cursor_.row];
  touch(cursor_.row);
  if (modes_.insert) {
    clear_wide_at(r, cursor_.col);
    cells_to(r, cols_);
    r.cells.insert(r.cells.begin() + cursor_.col, width, blank_cell());
    r.cells.resize(cols_);
    clear_wide_at(r, cols_ - 1);
  }
  clear_wide_at(r, cursor_.col);
  // A wide character covers two cells, and the second may be the left half of another one.
  if (width == 2) clear_wide_at(r, cursor_.col + 1);
  cells_to(r, cursor_.col + width);
  TerminalCell& cell = r.cells[cursor_.col];
  cell.length = static_cast<std::uint8_t>(encode_utf8(c, cell.text));
  cell.wide = width == 2;
  cell.wide_continuation = false;
  cell.erase_protected = protecting_;
  cell.pen = pen_;
  // The right cell has no text but the same pen and protection, so colours and selective erasing
  // treat both halves alike.
  if (width == 2) {
    TerminalCell& right = r.cells[cursor_.col + 1];
    right.length = 0;
    right.wide = false;
    right.wide_continuation = true;
    right.erase_protected = protecting_;
    right.pen = pen_;
  }
  last_printed_ = c;
  cursor_.col += width;
  if (cursor_.col >= cols_) {
    // Pending also without auto-wrap, which only decides whether the next
    // character wraps or overwrites the last column.
    cursor_.col = cols_ - 1;
    cursor_.pending_wrap = true;
  }
}

// Scrolls only when the cursor is exactly on the bottom margin. Below the region it moves down
// until the last row and then stays there, leaving the region alone.
void TerminalScreen::line_feed() {
  cursor_.pending_wrap = false;
  if (cursor_.row == scroll_bottom_)
    scroll_up(scroll_top_, scroll_bottom_, 1);
  else if (cursor_.row < rows_ - 1)
    ++cursor_.row;
}

// The mirror of line_feed(): only the top margin scrolls, and a cursor above the region stops at
// row 0.
void TerminalScreen::reverse_index() {
  cursor_.pending_wrap = false;
  if (cursor_.row == scroll_top_)
    scroll_down(scroll_top_, scroll_bottom_, 1);
  else if (cursor_.row > 0)
    --cursor_.row;
}

void TerminalScreen::scroll_up(int top, int bottom, int n) {
  auto& g = grid();
  // More lines than the range holds only blank it: rows 5 to 9 with a count of 100 scroll five
  // times.
  n = std::min(n, bottom - top + 1);
  touch(top, bottom + 1);
  // Lines enter the history only from the main screen and when the whole of it scrolls, so a
  // program that keeps a fixed line outside its region adds none.
  bool to_history = !alternate_ && top == 0 && bottom == rows_ - 1 && scrollback_capacity_ > 0;
  const bool whole = top == 0 && bottom == rows_ - 1;
  for (int i = 0; i < n; ++i) {
    // The oldest history row, once the history is full, becomes the new
    // blank row: no allocation per line of output.
    TerminalRow recycled;
    if (to_history) {
      if (scrollback_.size() >= scrollback_capacity_) {
        recycled = std::move(scrollback_.front());
        scrollback_.pop_front();
      }
      scrollback_.push_back(std::move(g[top]));
    } else {
      recycled = std::move(g[top]);
    }
    // A recycled row still holds its old text and wrap flag, so it is blanked before it goes back
    // into the grid.
    blank(recycled);
    if (whole) {
      // Moving rows at the two ends spares the shift of the whole grid on each line of output; the
      // row popped here was moved from above.
      g.pop_front();
      g.push_back(std::move(recycled));
    } else {
      // The blank row takes the place of the one leaving and rotates to the bottom: A B C becomes
      // blank B C, then B C blank.
      g[top] = std::move(recycled);
      std::rotate(g.begin() + top, g.begin() + top + 1, g.begin() + bottom + 1);
    }
  }
  view_offset_ = std::min(view_offset_, scrollback_rows());
}

void TerminalScreen::scroll_down(int top, int bottom, int n) {
  auto& g = grid();
  n = std::min(n, bottom - top + 1);
  touch(top, bottom + 1);
  for (int i = 0; i < n; ++i) {
    // Brings the bottom row to the top, where it is blanked: A B C becomes C A B, then blank A B.
    std::rotate(g.begin() + top, g.begin() + bottom, g.begin() + bottom + 1);
    g[top] = blank_row();
  }
  // The row that continued this one has been pushed out of the range, so it no longer wraps into
  // what follows.
  if (bottom < rows_) g[bottom].wrapped = false;
}

void TerminalScreen::erase_cells(int row, int from, int to) {
  TerminalRow& r = grid()[row];
  from = std::max(from, 0);
  to = std::min(to, static_cast<int>(cols_));
  if (from >= to) return;
  touch(row);
  // Wide characters reaching across either end are blanked whole before the range between is
  // cleared.
  clear_wide_at(r, from);
  clear_wide_at(r, to - 1);
  // Up to the row's end in the default colours: the row ends before.
  if (default_blank() && to >= static_cast<int>(r.cells.size())) {
    // A row of 40 cells erased from 10 to 80 keeps 10. The minimum keeps a row that already ends
    // earlier from growing.
    r.cells.resize(std::min(r.cells.size(), static_cast<std::size_t>(from)));
    return;
  }
  auto& cells = cells_to(r, to);
  std::fill(cells.begin() + from, cells.begin() + to, blank_cell());
}

void TerminalScreen::erase_unprotected(int row, int from, int to) {
  to = std::min(to, static_cast<int>(cols_));
  // Cells past the row's stored end count as unprotected. The size is read on each call because
  // erase_cells() may shorten the row.
  const auto protected_at = [&](int c) {
    const auto& cells = grid()[row].cells;
    return c < static_cast<int>(cells.size()) && cells[c].erase_protected;
  };
  for (int c = std::max(from, 0); c < to;) {
    if (protected_at(c)) {
      ++c;
      continue;
    }
    int end = c;
    while (end < to && !protected_at(end)) ++end;
    // Erases each unprotected stretch at once: with columns 4 and 5 protected, erasing 0 to 10
    // clears 0 to 4 and then 6 to 10, ends not included.
    erase_cells(row, c, end);
    c = end;
  }
}

// ED, or DECSED when `selective`; mode 3 (the history) only for ED.
void TerminalScreen::erase_display(int mode, bool selective) {
  Cursor& cur = cursor_;
  auto& g = grid();
  auto erase_row = [&](int r) {
    if (selective) {
      erase_unprotected(r, 0, cols_);
    } else {
      // Replacing the row clears its wrap flag too; the selective way keeps the flag, as protected
      // text may remain.
      g[r] = blank_row();
    }
  };
  auto erase = [&](int r, int from, int to) {
    if (selective)
      erase_unprotected(r, from, to);
    else
      erase_cells(r, from, to);
  };
  // Whole rows are assigned without erase_cells(), so the rows each mode covers are reported here.
  if (mode == 0) touch(cur.row, rows_);
  if (mode == 1) touch(0, cur.row + 1);
  if (mode == 2) touch(0, rows_);
  if (mode == 0) {
    erase(cur.row, cur.col, cols_);
    if (cur.col == 0) g[cur.row].wrapped = false;
    for (int r = cur.row + 1; r < rows_; ++r) erase_row(r);
  } else if (mode == 1) {
    for (int r = 0; r < cur.row; ++r) erase_row(r);
    // The cell under the cursor is erased as well, hence the + 1.
    erase(cur.row, 0, cur.col + 1);
  } else if (mode == 2) {
    for (int r = 0; r < rows_; ++r) erase_row(r);
  } else if (mode == 3 && !selective && !alternate_) {
    // Only the history goes, not the screen, and the view returns to the bottom because nothing is
    // left above it.
    scrollback_.clear();
    view_offset_ = 0;
  }
  cur.pending_wrap = false;
}

// EL, or DECSEL when `selective`.
void TerminalScreen::erase_line(int mode, bool selective) {
  Cursor& cur = cursor_;
  auto erase = [&](int from, int to) {
    if (selective)
      erase_unprotected(cur.row, from, to);
    else
      erase_cells(cur.row, from, to);
  };
  // Modes 0 and 2 erase the row's end, so it no longer runs on into the next row. Mode 1 leaves
  // the end, and with it the wrap flag.
  if (mode == 0) {
    erase(cur.col, cols_);
    grid()[cur.row].wrapped = false;
  } else if (mode == 1) {
    erase(0, cur.col + 1);
  } else if (mode == 2) {
    erase(0, cols_);
    grid()[cur.row].wrapped = false;
  }
  cur.pending_wrap = false;
}

// Clamps any target onto the screen and cancels a pending wrap, so the next character is printed
// where the cursor was put.
void TerminalScreen::move_to(int row, int col) {
  cursor_.row = std::clamp(row, 0, rows_ - 1);
  cursor_.col = std::clamp(col, 0, cols_ - 1);
  cursor_.pending_wrap = false;
}

void TerminalScreen::enter_alternate(bool save_cursor, bool clear) {
  // Entering twice must not save again, or the main screen's saved cursor would be replaced by the
  // alternate one's.
  if (alternate_) return;
  touch_all();
  if (save_cursor) escape_final('7');
  // Kept apart from saved_, which programs on the alternate screen may overwrite with saves of
  // their own; leave_alternate() puts it back.
  saved_alternate_ = saved_;
  alternate_ = true;
  view_offset_ = 0;  // the alternate grid has no history to look at
  if (clear)
    for (auto& r : alt_grid_) r = blank_row();
}

void TerminalScreen::leave_alternate(bool restore_cursor) {
  if (!alternate_) return;
  touch_all();
  alternate_ = false;
  // Only the combined mode brings the cursor back; the older ones share it.
  saved_ = saved_alternate_;
  if (restore_cursor) escape_final('8');
}

// Builds a new screen of the same size and carries over only the history and the answers not yet
// collected, which belong to questions asked before the reset.
void TerminalScreen::reset() {
  std::uint16_t cols = cols_, rows = rows_;
  std::size_t capacity = scrollback_capacity_;
  auto history = std::move(scrollback_);
  auto replies = std::move(replies_);
  *this = TerminalScreen(cols, rows, capacity);
  scrollback_ = std::move(history);
  replies_ = std::move(replies);
  touch_all();
}

void TerminalScreen::resize(std::uint16_t cols, std::uint16_t rows) {
  touch_all();
  cols = std::max<std::uint16_t>(cols, 1);
  rows = std::max<std::uint16_t>(rows, 1);
  auto fit_grid = [&](Grid& g, bool keep_history, int& cursor_row) {
    // Going from 24 rows to 10 with the cursor on row 20 drops 11 rows from the top, so the cursor
    // lands on row 9, the new last one. With the cursor higher up, rows are cut only from the
    // bottom.
    if (rows < g.size() && cursor_row >= rows) {
      // Keep the cursor's row on screen: the rows above it go to history.
      int drop = cursor_row - rows + 1;
      for (int i = 0; i < drop; ++i) {
        if (keep_history && scrollback_capacity_ > 0) {
          scrollback_.push_back(std::move(g[i]));
          if (scrollback_.size() > scrollback_capacity_) scrollback_.pop_front();
        }
      }
      g.erase(g.begin(), g.begin() + drop);
      cursor_row -= drop;
    }
    TerminalRow blank;
    // Cuts rows below the cursor's when shrinking, and adds rows in the default colours when
    // growing.
    g.resize(rows, blank);
  };
  // On the alternate screen the main grid's cursor is the one saved on entry.
  Cursor& main_cursor = alternate_ ? saved_alternate_.cursor : cursor_;
  fit_grid(main_grid_, true, main_cursor.row);
  // While the alternate screen is not shown it has no cursor to keep in sight, so row 0 stands in
  // and rows go from its bottom.
  int alt_row = alternate_ ? cursor_.row : 0;
  fit_grid(alt_grid_, false, alt_row);
  if (alternate_) cursor_.row = alt_row;
  cols_ = cols;
  rows_ = rows;
  auto fit_row = [&](TerminalRow& r) {
    if (r.cells.size() > cols) {
      // Its right half is about to be cut off, so the wide character becomes a blank.
      if (r.cells[cols - 1].wide) r.cells[cols - 1] = TerminalCell{};
      r.cells.resize(cols);
      // The text that led on into the next row has been cut, so the two no longer form one line.
      r.wrapped = false;
    }
  };
  for (auto& r : main_grid_) fit_row(r);
  for (auto& r : alt_grid_) fit_row(r);
  for (auto& r : scrollback_) fit_row(r);
  // Stops the program had set are lost; the default ones are laid out for the new width.
  tab_stops_.assign(cols_, false);
  for (int c = 8; c < cols_; c += 8) tab_stops_[c] = true;
  scroll_top_ = 0;
  scroll_bottom_ = rows_ - 1;
  // The saved cursors are fitted too, since they come back later and are used as indexes.
  for (Cursor* c : {&cursor_, &saved_.cursor, &saved_alternate_.cursor}) {
    c->row = std::min<int>(c->row, rows_ - 1);
    if (c->col >= cols_) {
      c->col = cols_ - 1;
      c->pending_wrap = false;
    }
  }
  view_offset_ = std::min(view_offset_, scrollback_rows());
}

}  // namespace quorvel
