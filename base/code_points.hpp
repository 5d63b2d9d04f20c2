#pragma once
// Texts as Unicode code points and back, for the code that walks a text
// character by character (plain-text views, report scrubbing).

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

}  // namespace quorvel
