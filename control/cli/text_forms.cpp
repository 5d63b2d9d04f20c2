#include "control/cli/text_forms.hpp"

#include <cstdint>
#include <optional>

#include <fmt/core.h>

namespace quorvel::control {
namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The character starting at `at` and its length in bytes, or none when the
// bytes there are no UTF-8.
std::optional<std::pair<std::uint32_t, std::size_t>> char_at(std::string_view s, std::size_t at) {
  const auto b = static_cast<unsigned char>(s[at]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || at + n > s.size()) return std::nullopt;
  std::uint32_t c = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
  for (std::size_t i = 1; i < n; ++i) {
    const auto cont = static_cast<unsigned char>(s[at + i]);
    if ((cont >> 6) != 2) return std::nullopt;
    c = (c << 6) | (cont & 0x3f);
  }
  return std::pair{c, n};
}

// The length of the white-space character that ends s, 0 when none does.
std::size_t white_suffix(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const std::size_t at = s.size() - n;
    if (auto ch = char_at(s, at); ch && ch->second == n) return is_white_space(ch->first) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    auto ch = char_at(text, 0);
    if (!ch || !is_white_space(ch->first)) break;
    text.remove_prefix(ch->second);
  }
  while (!text.empty()) {
    const std::size_t n = white_suffix(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace quorvel::control
