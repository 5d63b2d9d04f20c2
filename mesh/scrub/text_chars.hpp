#pragma once
// The character tests and conversions that report scrubbing shares. Texts are
// walked as code points; classes follow Unicode through the C library's
// "C.UTF-8" tables, held in a locale object of our own so that no global
// setting changes what is found.

#include <string>
#include <string_view>

#include "base/code_points.hpp"

namespace quorvel::mesh::scrub {

using quorvel::append_utf8;
using quorvel::code_points;
using quorvel::utf8_of;

inline bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
inline bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
inline bool is_hex_digit(char32_t c) {
  return is_digit(c) || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
}
bool unicode_letter(char32_t c);
bool unicode_alphanumeric(char32_t c);
bool unicode_white_space(char32_t c);
// A letter: ASCII, or Unicode alphabetic.
inline bool is_letter(char32_t c) { return c < 0x80 ? is_ascii_letter(c) : unicode_letter(c); }
// An ASCII letter or digit, or a Unicode alphabetic or numeric character.
inline bool is_alphanumeric(char32_t c) {
  return c < 0x80 ? is_ascii_letter(c) || is_digit(c) : unicode_alphanumeric(c);
}
inline bool is_word_char(char32_t c) { return c == U'_' || is_alphanumeric(c); }
inline bool is_white_space(char32_t c) {
  return c < 0x80 ? c == U' ' || (c >= 0x09 && c <= 0x0D) : unicode_white_space(c);
}
bool is_upper(char32_t c);

// The Unicode lower case of one character; U+0130 alone becomes two.
std::u32string lower_char(char32_t c);
std::u32string lower_case(std::u32string_view text);
inline char32_t ascii_lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c + 32 : c; }
std::string ascii_lower(std::string_view text);

}  // namespace quorvel::mesh::scrub
