/*
 * Sorts characters into classes and changes their case for text held as UTF-8. ASCII is mostly
 * settled by plain comparisons, and other characters go to the C library through one shared locale
 * object. Should that locale be unavailable, the class tests answer false for what they would have
 * asked it, and the case changes pass such characters on as they are.
 */
#include "mesh/scrub/text_chars.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstring>

#include "base/text.hpp"

namespace quorvel::mesh::scrub {

namespace {

locale_t utf8_locale() {
  // Created once, on first use, and kept for the life of the process. A failure (0) is kept as
  // well, so callers test for it.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

bool unicode_letter(char32_t c) {
  // These two are refused before the library is asked, so they never count as part of a word,
  // whatever its tables say.
  if (c == 0xE000 || c == 0xE001) return false;
  const locale_t loc = utf8_locale();
  return loc != static_cast<locale_t>(0) && iswalpha_l(static_cast<wint_t>(c), loc);
}

bool unicode_alphanumeric(char32_t c) {
  if (c == 0xE000 || c == 0xE001) return false;
  const locale_t loc = utf8_locale();
  return loc != static_cast<locale_t>(0) && iswalnum_l(static_cast<wint_t>(c), loc);
}

bool is_upper(char32_t c) {
  if (c < 0x80) return c >= U'A' && c <= U'Z';
  const locale_t loc = utf8_locale();
  return loc != static_cast<locale_t>(0) && iswupper_l(static_cast<wint_t>(c), loc);
}

std::string well_formed(std::string_view text) { return is_utf8(text) ? std::string(text) : utf8_lossy(text); }

bool mark_at(std::string_view s, std::size_t i, std::string_view mark) {
  // The index must lie inside the text, as the byte is read unchecked. A mark cut off by the end
  // compares unequal.
  return byte_at(s, i) == 0xEE && s.substr(i, mark.size()) == mark;
}

void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(ascii_lower(c));
    return;
  }
  if (c == 0x0130) {
    // The library maps one character to one, so this pair has to be written by hand.
    out += "i\u0307";
    return;
  }
  // Latin-1 capitals by their fixed offset, everything else by the Unicode
  // mapping.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) {
    // For example, U+00C9 becomes U+00E9. U+00D7, the multiplication sign, is no letter and is
    // left out.
    append_utf8(out, c + 0x20);
    return;
  }
  const locale_t loc = utf8_locale();
  append_utf8(out, loc == static_cast<locale_t>(0) ? c : static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)));
}

void append_upper(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c >= U'a' && c <= U'z' ? c - 32 : c);
    return;
  }
  const locale_t loc = utf8_locale();
  append_utf8(out, loc == static_cast<locale_t>(0) ? c : static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc)));
}

// The result can differ in length: U+0130 grows from two bytes to three, so offsets into one text
// don't fit the other.
std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char b = byte_at(text, i);
    if (b < 0x80) {
      out += static_cast<char>(ascii_lower(b));
      ++i;
    } else {
      append_lower(out, code_point_at(text, i));
      i = next_char(text, i);
    }
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

}  // namespace quorvel::mesh::scrub
