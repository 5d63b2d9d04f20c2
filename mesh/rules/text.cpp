#include "mesh/rules/text.hpp"

namespace quorvel::mesh::rules {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

char32_t next_code_point(std::string_view s, std::size_t pos, std::size_t& length) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  length = 1;
  if (b0 < 0x80) return b0;
  std::size_t n = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) n = 2, cp = b0 & 0x1F;
  else if ((b0 & 0xF0) == 0xE0) n = 3, cp = b0 & 0x0F;
  else if ((b0 & 0xF8) == 0xF0) n = 4, cp = b0 & 0x07;
  else return b0;
  if (pos + n > s.size()) return b0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return b0;
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  length = n;
  return cp;
}

std::string_view trim_space(std::string_view text) {
  // From the front, code point by code point.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t len = 0;
    if (!is_unicode_space(next_code_point(text, start, len))) break;
    start += len;
  }
  text.remove_prefix(start);
  // From the back: find the end of the last non-space code point.
  std::size_t end = 0, pos = 0;
  while (pos < text.size()) {
    std::size_t len = 0;
    const char32_t c = next_code_point(text, pos, len);
    pos += len;
    if (!is_unicode_space(c)) end = pos;
  }
  return text.substr(0, end);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string normal_address(std::string_view text) { return ascii_lower(trim_space(text)); }

}  // namespace quorvel::mesh::rules
