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

// Unicode White_Space: what text that people type is trimmed of.
bool is_unicode_space(char32_t c);

// Decodes one UTF-8 code point at `pos`; a byte that starts no valid
// sequence is returned as itself with a length of 1.
char32_t next_code_point(std::string_view text, std::size_t pos, std::size_t& length);

// The text without Unicode white space at either end. Bytes that are not
// UTF-8 are kept as they are.
std::string_view trim_space(std::string_view text);

}  // namespace quorvel
