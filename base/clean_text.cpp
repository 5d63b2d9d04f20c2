/*
 * Finds and escapes control and text-direction characters by walking the text one decoded UTF-8
 * character at a time. The check and the rewrite share the same decoder and the same test, so they
 * agree on which texts change.
 */
#include "base/clean_text.hpp"

#include <cstdint>
#include <utility>

#include <fmt/core.h>

namespace quorvel {
namespace {

bool escaped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The character at the start of `text` and its length; a byte that starts no
// well-formed character stands for itself.
std::pair<char32_t, std::size_t> next_char(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  std::size_t n = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
  // A malformed or cut-off sequence yields U+FFFD with length 1, which is not escaped, so its
  // bytes are copied through unchanged.
  if (n <= 1 || n > text.size()) return {b0 < 0x80 ? b0 : 0xFFFD, 1};
  // Keeps the lead byte's payload bits: for E2 80 AE, n is 3, the mask is 0x0F, and c grows from
  // 0x2 to 0x80 to 0x202E.
  char32_t c = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(text[k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, n};
}

}  // namespace

bool has_controls(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, n] = next_char(text.substr(i));
    if (escaped(c)) return true;
    i += n;
  }
  return false;
}

std::string escape_controls(std::string_view text) {
  if (!has_controls(text)) return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, n] = next_char(text.substr(i));
    if (!escaped(c)) {
      out.append(text.substr(i, n));
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    }
    i += n;
  }
  return out;
}

}  // namespace quorvel
