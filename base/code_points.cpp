/*
 * Converts text between UTF-8 bytes and code points, and trims Unicode white space without
 * copying. Both conversions first test for pure ASCII, which maps one to one; otherwise decoding
 * goes through utf8_lossy and encoding through append_utf8. Trimming reads the raw bytes through
 * next_code_point instead, so malformed bytes survive in the returned view, which must not outlive
 * the text it was given.
 */
#include "base/code_points.hpp"

#include "base/text.hpp"

namespace quorvel {

std::u32string code_points(std::string_view text) {
  bool ascii = true;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  std::u32string out;
  if (ascii) {
    out.resize(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<unsigned char>(text[i]);
    return out;
  }
  out.reserve(text.size());
  const std::string clean = utf8_lossy(text);
  for (std::size_t i = 0; i < clean.size();) {
    const auto b0 = static_cast<unsigned char>(clean[i]);
    // The lead byte gives the sequence length and its own payload bits, and each later byte adds
    // six. For E2 82 AC, n is 3 and cp runs 0x02, 0x82, 0x20AC. Reading clean[i + k] without a
    // bounds check relies on utf8_lossy having left only whole sequences.
    const std::size_t n = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : 4;
    char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(clean[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

void append_utf8_wide(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_of(std::u32string_view text) {
  // The OR of all characters is below 0x80 exactly when every one of them is; an empty text gives
  // 0 and so an empty string.
  char32_t any = 0;
  for (char32_t c : text) any |= c;
  std::string out;
  if (any < 0x80) {
    out.resize(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<char>(text[i]);
    return out;
  }
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

char32_t next_wide_code_point(std::string_view s, std::size_t pos, std::size_t& length) {
  char32_t cp = 0;
  length = utf8_char_length(s, pos, cp);
  if (length > 0) return cp;
  // Length 1 with a value of 0x80 or more marks a malformed byte, which is how space_at tells it
  // from a real U+0085 or U+00A0.
  length = 1;
  return static_cast<unsigned char>(s[pos]);
}

namespace {

// A byte that is no UTF-8 comes back as itself: 0x85 or 0xA0 alone are
// not white space.
bool space_at(std::string_view text, std::size_t pos, std::size_t& length) {
  const char32_t c = next_code_point(text, pos, length);
  return (length > 1 || c < 0x80) && is_unicode_space(c);
}

}  // namespace

std::string_view trim_space(std::string_view text) {
  // From the front, code point by code point.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t len = 0;
    if (!space_at(text, start, len)) break;
    start += len;
  }
  text.remove_prefix(start);
  // From the back: find the end of the last non-space code point.
  std::size_t end = 0, pos = 0;
  // Walks forward again because sequence boundaries are only known from the front; a text of
  // nothing but space leaves end at 0.
  while (pos < text.size()) {
    std::size_t len = 0;
    const bool space = space_at(text, pos, len);
    pos += len;
    if (!space) end = pos;
  }
  return text.substr(0, end);
}

}  // namespace quorvel
