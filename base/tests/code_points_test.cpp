// The code-point walks that typed texts and scrubbed reports share: what
// counts as white space, one character decoded with its length, trimming
// that keeps bytes which are no UTF-8, and the one reading of what is
// well-formed UTF-8 that the checks, the lossy copies and the walks share.

#include <gtest/gtest.h>

#include "base/code_points.hpp"
#include "base/text.hpp"

namespace quorvel {
namespace {

TEST(CodePoints, TrimSpaceTakesUnicodeWhiteSpaceOffBothEndsAndKeepsStrayBytes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  ann \t\r\n", "ann"},
      {"\u00a0\u3000ann\u2009\u202f", "ann"},
      {"\u0085\u2028a b\u2029", "a b"},
      {" \u200bann", "\u200bann"},  // a zero-width space is no white space
      {"", ""},
      {" \u00a0 ", ""},
      // A lone byte that is no UTF-8 stays, even where its value is a
      // white-space code point's.
      {"\xa0" "ann\x85", "\xa0" "ann\x85"},
      {" \xe3\x80 ", "\xe3\x80"},
      {"\xc2\xa0\xff", "\xff"},
      // An overlong form of a blank is no blank.
      {"\xc0\xa0" "ann\xe0\x80\x85", "\xc0\xa0" "ann\xe0\x80\x85"},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_space(text), trimmed) << text;
}

TEST(CodePoints, NextCodePointDecodesOneCharacterOrGivesABadByteAsItself) {
  struct Case {
    std::string_view text;
    std::size_t at;
    char32_t c;
    std::size_t length;
  };
  const Case cases[] = {
      {"a", 0, U'a', 1},
      {"x\u00e4", 1, U'\u00e4', 2},
      {"\u20ac", 0, U'\u20ac', 3},
      {"\U0001f600", 0, U'\U0001f600', 4},
      {"\xe2\x82", 0, 0xe2, 1},  // cut short
      {"\xe2" "a\xac", 0, 0xe2, 1},
      {"\x80", 0, 0x80, 1},
      // Overlong forms, surrogates and code points past U+10FFFF are no UTF-8.
      {"\xc0\xa0", 0, 0xc0, 1},
      {"\xe0\x80\x85", 0, 0xe0, 1},
      {"\xed\xa0\x80", 0, 0xed, 1},
      {"\xf4\x90\x80\x80", 0, 0xf4, 1},
  };
  for (const auto& c : cases) {
    std::size_t length = 0;
    EXPECT_EQ(next_code_point(c.text, c.at, length), c.c) << c.text;
    EXPECT_EQ(length, c.length) << c.text;
    EXPECT_EQ(code_point_at(c.text, c.at), c.c) << c.text;
  }
  for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u00a0', U'\u1680', U'\u2000', U'\u200a',
                     U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'})
    EXPECT_TRUE(is_unicode_space(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'a', U'\0', U'\u0008', U'\u200b', U'\u180e', U'\ufeff', U'\u00ad'})
    EXPECT_FALSE(is_unicode_space(c)) << static_cast<unsigned>(c);
}

// A text is well-formed exactly where the lossy copy leaves it as it is,
// and each bad byte is one U+FFFD there and one byte of the walk; the
// eight-byte ASCII runs of the check do not skip a bad byte after them.
TEST(CodePoints, WellFormedUtf8IsOneReadingForTheCheckTheCopyAndTheWalk) {
  struct Case {
    std::string_view text;
    bool well_formed;
    std::string_view lossy;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii, longer than eight", true, "plain ascii, longer than eight"},
      {"\u00e4\u20ac\U0001f600", true, "\u00e4\u20ac\U0001f600"},
      {"\U0010ffff", true, "\U0010ffff"},
      {"12345678\xff", false, "12345678\uFFFD"},
      {"1234567\xc3\xa4" "12345678\x80", false, "1234567\u00e4" "12345678\uFFFD"},
      {"\xe2\x82", false, "\uFFFD\uFFFD"},
      {"\xc0\xa0", false, "\uFFFD\uFFFD"},
      {"\xe0\x80\x85", false, "\uFFFD\uFFFD\uFFFD"},
      {"\xed\xa0\x80", false, "\uFFFD\uFFFD\uFFFD"},
      {"\xf4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xf8\x88\x80\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_utf8(c.text), c.well_formed) << c.text;
    EXPECT_EQ(utf8_lossy(c.text), c.lossy) << c.text;
    std::size_t bad = 0;
    for (std::size_t at = 0, length = 0; at < c.text.size(); at += length) {
      char32_t cp = 0;
      const std::size_t n = utf8_char_length(c.text, at, cp);
      next_code_point(c.text, at, length);
      EXPECT_EQ(length, n == 0 ? 1 : n) << c.text << " at " << at;
      bad += n == 0;
    }
    EXPECT_EQ(bad == 0, c.well_formed) << c.text;
    EXPECT_EQ(code_points(c.text), code_points(utf8_lossy(c.text))) << c.text;
  }
}

}  // namespace
}  // namespace quorvel
