#pragma once
// Small text helpers that several base files share.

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

// The text with every byte that is not part of a well-formed UTF-8
// character (overlong forms, surrogates and values past U+10FFFF included)
// shown as U+FFFD, one per byte.
inline std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    char32_t min = 0, cp = 0;
    if (b0 < 0x80) n = 1, cp = b0;
    else if ((b0 & 0xE0) == 0xC0) n = 2, cp = b0 & 0x1F, min = 0x80;
    else if ((b0 & 0xF0) == 0xE0) n = 3, cp = b0 & 0x0F, min = 0x800;
    else if ((b0 & 0xF8) == 0xF0) n = 4, cp = b0 & 0x07, min = 0x10000;
    bool ok = n > 0 && i + n <= text.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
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
