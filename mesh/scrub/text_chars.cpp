#include "mesh/scrub/text_chars.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstring>

#include "base/text.hpp"

namespace quorvel::mesh::scrub {

namespace {

locale_t utf8_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

bool unicode_letter(char32_t c) {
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

bool is_well_formed(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Eight ASCII bytes at a time: logs are nearly all ASCII.
    while (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= text.size()) break;
    const unsigned char b0 = byte_at(text, i);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    char32_t min = 0, cp = 0;
    if ((b0 & 0xE0) == 0xC0) n = 2, cp = b0 & 0x1F, min = 0x80;
    else if ((b0 & 0xF0) == 0xE0) n = 3, cp = b0 & 0x0F, min = 0x800;
    else if ((b0 & 0xF8) == 0xF0) n = 4, cp = b0 & 0x07, min = 0x10000;
    if (n == 0 || i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const unsigned char b = byte_at(text, i + k);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

std::string well_formed(std::string_view text) {
  return is_well_formed(text) ? std::string(text) : utf8_lossy(text);
}

bool mark_at(std::string_view s, std::size_t i, std::string_view mark) {
  return byte_at(s, i) == 0xEE && s.substr(i, mark.size()) == mark;
}

void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(ascii_lower(c));
    return;
  }
  if (c == 0x0130) {
    out += "i\u0307";
    return;
  }
  // Latin-1 capitals by their fixed offset, everything else by the Unicode
  // mapping.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) {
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
