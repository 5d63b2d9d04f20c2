#pragma once
// Texts as Unicode code points and back, for the code that walks a text
// character by character (plain-text views, report scrubbing).

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

// The text as code points; bytes that are not UTF-8 become U+FFFD first.
std::u32string code_points(std::string_view text);

// Appends one code point as UTF-8; the ASCII case stays inline because the
// walks above append one character at a time.
void append_utf8_wide(std::string& out, char32_t c);
inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) out += static_cast<char>(c);
  else append_utf8_wide(out, c);
}

std::string utf8_of(std::u32string_view text);

// Unicode White_Space: what text that people type is trimmed of, and what
// separates words in a scrubbed report.
inline bool is_unicode_space(char32_t c) {
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 code point at `pos`; a byte that starts no valid
// sequence is returned as itself with a length of 1. ASCII, nearly all of
// what is walked, stays inline.
char32_t next_wide_code_point(std::string_view text, std::size_t pos, std::size_t& length);
inline char32_t next_code_point(std::string_view text, std::size_t pos, std::size_t& length) {
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) {
    length = 1;
    return b;
  }
  return next_wide_code_point(text, pos, length);
}
// The same without the length.
inline char32_t code_point_at(std::string_view text, std::size_t pos) {
  std::size_t length = 0;
  return next_code_point(text, pos, length);
}

// The text without Unicode white space at either end. Bytes that are not
// UTF-8 are kept as they are.
std::string_view trim_space(std::string_view text);

}  // namespace quorvel
