// Finding text in a terminal's history and screen, and copying a selection.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/terminal/terminal_find.hpp"
#include "desktop/terminal/terminal_screen.hpp"

namespace quorvel {
namespace {

TEST(TerminalFind, MatchesIgnoreCaseFollowSoftWrapsAndMapToCells) {
  struct Case {
    const char* name;
    int cols;
    std::string output;
    std::string query;
    std::vector<TerminalMatch> want;
  };
  // A match is start row, start column, end row, end column, with the end cell included. Columns
  // count cells, not bytes: 中文 takes cells 0 to 3 and the space cell 4, so "ab" is at 5 and 6, and
  // the two-byte Ä is one cell. The hard newline case fills the same cells as the soft wrap one,
  // yet must not match.
  const std::vector<Case> cases = {
      {"case", 40, "error\r\nError\r\nERROR", "ERROR", {{0, 0, 0, 4}, {1, 0, 1, 4}, {2, 0, 2, 4}}},
      // conn at the end of row 3, ection at the start of row 4.
      {"soft wrap", 10, "\r\n\r\n\r\nxxxxxxconnection", "connection", {{3, 6, 4, 5}}},
      {"hard newline", 10, "\r\n\r\n\r\nxxxxxxconn\r\nection", "connection", {}},
      {"wide characters", 20, "中文 ab", "ab", {{0, 5, 0, 6}}},
      {"non-overlapping", 20, "aaaa", "aa", {{0, 0, 0, 1}, {0, 2, 0, 3}}},
      {"empty query", 20, "anything", "", {}},
      {"unicode lower case", 20, "ÄPFEL", "äpfel", {{0, 0, 0, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalScreen screen(c.cols, 6);
    screen.feed(c.output);
    EXPECT_EQ(find_in_terminal(screen, c.query), c.want);
  }
}

TEST(TerminalFind, HistoryRowsHaveNegativeNumbersAndTheViewStays) {
  TerminalScreen screen(20, 3);
  screen.feed("needle first\r\n");
  // With the two needle lines this makes 11 rows, of which 3 fit the screen and 8 go to the
  // history.
  for (int i = 0; i < 9; ++i) screen.feed("line\r\n");
  screen.feed("needle last");
  ASSERT_EQ(screen.scrollback_rows(), 8u);
  // The view is moved off the live screen first: row numbers must still count from the live
  // screen's top (-8 to 2), and the search must not move the view.
  screen.set_view_offset(3);
  auto matches = find_in_terminal(screen, "needle");
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].start_row, -8);
  EXPECT_EQ(matches[1].start_row, 2);
  EXPECT_EQ(screen.view_offset(), 3u);
}

TEST(TerminalFind, SelectionText) {
  TerminalScreen screen(10, 5);
  // Row 0 wraps into row 1; rows 2 and 3 are hard lines with trailing spaces.
  screen.feed("0123456789abcdef\r\nfirst   \r\nsecond  \r\n中文x");
  struct Case {
    const char* name;
    TerminalSelection selection;
    std::string want;
  };
  // Both ends are {row, column} and included, in either order. A soft wrap adds no newline, while
  // a hard line loses its trailing spaces and gets one. The second cell of a wide character adds
  // no text, so 文 comes from cell 2 once. The many rows below the screen add a single newline
  // between them.
  const std::vector<Case> cases = {
      {"across a soft wrap", {{0, 5}, {1, 3}}, "56789abcd"},
      {"two hard lines", {{2, 0}, {3, 9}}, "first\nsecond"},
      {"backwards", {{3, 9}, {2, 0}}, "first\nsecond"},
      {"wide characters once", {{4, 0}, {4, 9}}, "中文x"},
      {"end column clamped", {{4, 2}, {4, 500}}, "文x"},
      {"rows past the screen", {{3, 0}, {40, 0}}, "second\n中文x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(selection_text(c.selection, screen), c.want);
  }
}

}  // namespace
}  // namespace quorvel
