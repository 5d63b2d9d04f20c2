#pragma once
// The character tests and the UTF-8 walks that report scrubbing shares.
// Texts are scrubbed as the UTF-8 bytes they arrive in: positions are byte
// offsets, a character is decoded only where a test needs more than its first
// byte, and ASCII (nearly all of a log) is never decoded at all. Every entry
// point makes its text well-formed UTF-8 first, so the walks below may assume
// it. Classes follow Unicode through the C library's "C.UTF-8" tables, held
// in a locale object of our own so that no global setting changes what is
// found.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/code_points.hpp"

namespace quorvel::mesh::scrub {

// The characters are decoded, and white space is told and trimmed, by the
// code-point walks of base, as everywhere else.
using quorvel::append_utf8;
using quorvel::code_point_at;
using quorvel::is_unicode_space;
using quorvel::trim_space;

inline bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
inline bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
// An ASCII letter or digit, looked up by byte for the walks over words.
inline constexpr auto ascii_word_bytes = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return t;
}();
inline bool is_ascii_word_byte(unsigned char b) { return ascii_word_bytes[b]; }
inline bool is_hex_digit(char32_t c) { return is_digit(c) || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F'); }
bool unicode_letter(char32_t c);
bool unicode_alphanumeric(char32_t c);
// A letter: ASCII, or Unicode alphabetic.
inline bool is_letter(char32_t c) { return c < 0x80 ? is_ascii_letter(c) : unicode_letter(c); }
// An ASCII letter or digit, or a Unicode alphabetic or numeric character.
inline bool is_alphanumeric(char32_t c) {
  return c < 0x80 ? is_ascii_letter(c) || is_digit(c) : unicode_alphanumeric(c);
}
inline bool is_word_char(char32_t c) { return c == U'_' || is_alphanumeric(c); }
bool is_upper(char32_t c);

// -- UTF-8 walks over well-formed text ----------------------------------------

inline unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }
inline std::size_t char_size(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}
// Where the character after the one at byte i begins.
inline std::size_t next_char(std::string_view s, std::size_t i) { return i + char_size(byte_at(s, i)); }
// Where the character that ends at byte i begins (i > 0).
inline std::size_t previous_char(std::string_view s, std::size_t i) {
  do --i;
  while (i > 0 && (byte_at(s, i) & 0xC0) == 0x80);
  return i;
}
inline char32_t char_before(std::string_view s, std::size_t i) { return code_point_at(s, previous_char(s, i)); }
inline std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}
// The text unchanged when it is well-formed UTF-8; otherwise each byte that
// is not part of a character becomes U+FFFD.
std::string well_formed(std::string_view text);
// Whether the text begins at i with one of the replacement marks.
bool mark_at(std::string_view s, std::size_t i, std::string_view mark);

// The Unicode lower case of one character, appended as UTF-8; U+0130 alone
// becomes two characters.
void append_lower(std::string& out, char32_t c);
std::string lower_case(std::string_view text);
// The Unicode (simple) upper case of one character, appended as UTF-8.
void append_upper(std::string& out, char32_t c);
inline char32_t ascii_lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c + 32 : c; }
std::string ascii_lower(std::string_view text);

}  // namespace quorvel::mesh::scrub
