#pragma once
// Free texts that people or devices send (host names, error texts, names)
// are cleaned before they are stored or shown: control characters (below
// U+0020 and U+007F-U+009F) are left out, and the text is cut at a byte limit
// on a character boundary. Cleaning never fails.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace quorvel {

// The byte length of the UTF-8 character that starts with `lead`; a byte that
// cannot start one counts as a character of its own.
inline std::size_t utf8_char_bytes(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

inline std::string clean_text(std::string_view text, std::size_t max_bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t n = utf8_char_bytes(lead);
    if (i + n > text.size()) n = text.size() - i;
    std::uint32_t cp = lead;
    if (n == 2) cp = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
    const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    if (!control) {
      if (out.size() + n > max_bytes) break;
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

// The same cleaning for a text passed on to a person (an error another
// program reports, shown on an admin's screen): bytes that are no UTF-8
// become U+FFFD first, so the result is always whole UTF-8 characters.
inline std::string printable_prefix(std::string_view text, std::size_t limit) {
  return clean_text(utf8_lossy(text), limit);
}

// Control and text-direction characters written as escapes ("\n",
// "\u{1b}", "\u{202e}"), so that outside texts cannot move or hide what a
// terminal shows; a text without them comes back unchanged.
std::string escape_controls(std::string_view text);

// True when escape_controls would change the text: names that people pick
// and others see refuse such characters rather than store them.
bool has_controls(std::string_view text);

}  // namespace quorvel
