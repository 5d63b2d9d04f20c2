#pragma once
// Small text helpers that several base files share.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The blanks that trimming removes: spaces, tabs, line ends, form feeds.
inline constexpr std::string_view blank_chars = " \t\r\n\f\v";

inline std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(blank_chars);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blank_chars);
  return text.substr(first, last - first + 1);
}

// The length of the well-formed UTF-8 character at `pos` (1 to 4), with its
// code point in `cp`; 0 when the bytes there start none. Overlong forms,
// surrogates and values past U+10FFFF are refused: an overlong form would
// let a blank or a control character pass for another byte sequence.
inline std::size_t utf8_char_length(std::string_view text, std::size_t pos, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  std::size_t n = 0;
  char32_t least = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if ((b0 & 0xE0) == 0xC0) n = 2, cp = b0 & 0x1F, least = 0x80;
  else if ((b0 & 0xF0) == 0xE0) n = 3, cp = b0 & 0x0F, least = 0x800;
  else if ((b0 & 0xF8) == 0xF0) n = 4, cp = b0 & 0x07, least = 0x10000;
  else return 0;
  if (pos + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(text[pos + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Whether the whole text is well-formed UTF-8.
inline bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Eight ASCII bytes at a time: logs and file names are nearly all ASCII.
    while (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= text.size()) break;
    char32_t cp = 0;
    const std::size_t n = utf8_char_length(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The text with every byte that is not part of a well-formed UTF-8
// character shown as U+FFFD, one per byte.
inline std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t n = utf8_char_length(text, i, cp);
    if (n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// The last line of `text` that is not empty once trimmed, trimmed; lines end
// at "\n" (a "\r" before it belongs to the end). Installers say why they
// failed on that line.
inline std::optional<std::string> last_nonempty_line(std::string_view text) {
  std::size_t end = text.size();
  for (;;) {
    const std::size_t start = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = text.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (!line.empty()) return std::string(line);
    if (start == std::string_view::npos) return std::nullopt;
    end = start;
  }
}

}  // namespace quorvel
