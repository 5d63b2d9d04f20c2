#include "mesh/scrub/text_chars.hpp"

#include <locale.h>
#include <wctype.h>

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

bool unicode_white_space(char32_t c) {
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_upper(char32_t c) {
  if (c < 0x80) return c >= U'A' && c <= U'Z';
  const locale_t loc = utf8_locale();
  return loc != static_cast<locale_t>(0) && iswupper_l(static_cast<wint_t>(c), loc);
}

std::u32string lower_char(char32_t c) {
  if (c < 0x80) return std::u32string(1, ascii_lower(c));
  if (c == 0x0130) return U"i\u0307";
  const locale_t loc = utf8_locale();
  if (loc == static_cast<locale_t>(0)) return std::u32string(1, c);
  return std::u32string(1, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)));
}

std::u32string lower_case(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x80) out += ascii_lower(c);
    else out += lower_char(c);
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
