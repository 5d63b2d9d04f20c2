#include "desktop/terminal/terminal_find.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <optional>

namespace quorvel {
namespace {

// Lower case and white space by the C library's Unicode tables, whatever
// the process's own locale is.
locale_t unicode_locale() {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return utf8;
}

char32_t lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (!unicode_locale()) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), unicode_locale()));
}

bool white_space(char32_t c) {
  if (c < 0x80 || !unicode_locale()) return c == ' ' || (c >= '\t' && c <= '\r');
  return iswspace_l(static_cast<wint_t>(c), unicode_locale()) != 0;
}

// Decodes UTF-8 (the cells hold valid UTF-8; anything else becomes U+FFFD).
void decode(std::string_view text, std::u32string& out) {
  for (std::size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size()) {
      out += U'\uFFFD';
      ++i;
      continue;
    }
    char32_t c = extra == 0 ? b : b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out += c;
    i += 1 + extra;
  }
}

struct Segment {
  std::size_t start = 0;  // character index in the line
  int row = 0;
  bool ascii = true;
  std::vector<int> cols;  // per character, for rows with non-ASCII text
};

// The cells of a row up to the last one that is not blank.
int used_cells(const TerminalRow& row) {
  int used = 0;
  for (int i = 0; i < static_cast<int>(row.cells.size()); ++i)
    if (!row.cells[i].blank() && row.cells[i].contents() != " ") used = i + 1;
  return used;
}

std::optional<std::pair<int, int>> map_index(const std::vector<Segment>& segments, std::size_t index) {
  auto it = std::upper_bound(segments.begin(), segments.end(), index,
                             [](std::size_t i, const Segment& s) { return i < s.start; });
  if (it == segments.begin()) return std::nullopt;
  const Segment& s = *(it - 1);
  std::size_t offset = index - s.start;
  int col;
  if (s.ascii) {
    col = static_cast<int>(offset);
  } else {
    if (offset >= s.cols.size()) return std::nullopt;
    col = s.cols[offset];
  }
  if (col > 65535) return std::nullopt;
  return std::pair{s.row, col};
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::vector<TerminalMatch> find_in_terminal(const TerminalScreen& screen, std::string_view text) {
  std::vector<TerminalMatch> matches;
  std::u32string query;
  decode(text, query);
  for (auto& c : query) c = lower(c);
  if (query.empty()) return matches;

  std::u32string line;
  std::vector<Segment> segments;
  auto search_line = [&] {
    for (std::size_t at = line.find(query); at != std::u32string::npos; at = line.find(query, at + query.size())) {
      auto first = map_index(segments, at);
      auto last = map_index(segments, at + query.size() - 1);
      if (!first || !last) continue;
      matches.push_back({first->first, static_cast<std::uint16_t>(first->second), last->first,
                         static_cast<std::uint16_t>(last->second)});
    }
    line.clear();
    segments.clear();
  };
  const int first_row = -static_cast<int>(screen.scrollback_rows());
  for (int r = first_row; r < screen.rows(); ++r) {
    const TerminalRow& row = screen.row(r);
    Segment segment{line.size(), r, true, {}};
    std::u32string chars;
    std::vector<int> cols;
    int used = used_cells(row);
    for (int c = 0; c < used; ++c) {
      const TerminalCell& cell = row.cells[c];
      if (cell.wide_continuation) continue;
      std::size_t before = chars.size();
      if (cell.length == 0)
        chars += U' ';
      else
        decode(cell.contents(), chars);
      cols.resize(chars.size(), c);
      for (std::size_t k = before; k < chars.size(); ++k)
        if (chars[k] >= 0x80) segment.ascii = false;
    }
    if (!segment.ascii) segment.cols = std::move(cols);
    for (auto& c : chars) c = lower(c);
    line += chars;
    segments.push_back(std::move(segment));
    if (row.wrapped && r + 1 < screen.rows()) {
      std::size_t have = chars.size();
      if (have < screen.cols()) line.append(screen.cols() - have, U' ');
    } else {
      search_line();
    }
  }
  if (!line.empty()) search_line();
  return matches;
}

std::string selection_text(const TerminalSelection& selection, const TerminalScreen& screen) {
  TerminalCellPosition start = selection.a, end = selection.b;
  if (end.row < start.row || (end.row == start.row && end.col < start.col)) std::swap(start, end);
  const int first = std::max<int>(start.row, -static_cast<int>(screen.scrollback_rows()));
  const int last = std::min<int>(end.row, screen.rows() - 1);
  std::string out;
  for (int r = first; r <= last; ++r) {
    const TerminalRow& row = screen.row(r);
    int width = static_cast<int>(row.cells.size());
    int from = r == start.row ? start.col : 0;
    int to = r == end.row ? std::min<int>(end.col, width - 1) : width - 1;
    std::string text;
    for (int c = from; c <= to && c < width; ++c) {
      const TerminalCell& cell = row.cells[c];
      if (cell.wide_continuation) continue;
      if (cell.length == 0)
        text += ' ';
      else
        text.append(cell.contents());
    }
    if (row.wrapped && r != end.row) {
      out += text;
      continue;
    }
    std::u32string chars;
    decode(text, chars);
    while (!chars.empty() && white_space(chars.back())) chars.pop_back();
    for (char32_t c : chars) append_utf8(out, c);
    if (r != end.row) out += '\n';
  }
  return out;
}

}  // namespace quorvel
