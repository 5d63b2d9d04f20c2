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
