#include "desktop/ui/texts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/hex_digit.hpp"

namespace quorvel::desktop {

namespace {

// One UTF-8 character at the front of `text`: its code point and length.
std::pair<char32_t, std::size_t> first_char(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 1;
  if (n > text.size()) return {0xFFFD, 1};
  char32_t cp = n == 2 ? b0 & 0x1F : n == 3 ? b0 & 0x0F : b0 & 0x07;
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return {cp, n};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Upper case of one character, without a locale: ASCII, Latin-1 and
// Latin Extended-A, Greek and Cyrillic.
char32_t upper(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 0x20;
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    const bool odd_lower = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_lower ? (c % 2 == 0) : (c % 2 == 1)) return c - 1;
    return c;
  }
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The byte length of the first `chars` characters.
std::size_t prefix_bytes(std::string_view text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == chars) return i;
      ++seen;
    }
  }
  return text.size();
}

}  // namespace

std::string as_sentence(std::string_view text) {
  std::string out;
  if (!text.empty()) {
    auto [cp, n] = first_char(text);
    if (cp == U'ß') {
      out += "SS";
    } else {
      append_utf8(out, upper(cp));
    }
    out.append(text.substr(n));
  }
  if (out.empty() || (out.back() != '.' && out.back() != '!' && out.back() != '?')) out += '.';
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string short_id(std::string_view id) {
  if (char_count(id) <= 16) return std::string(id);
  const auto chars = char_count(id);
  const auto head = prefix_bytes(id, 8);
  const auto tail = prefix_bytes(id, chars - 6);
  return std::string(id.substr(0, head)) + "\u2026" + std::string(id.substr(tail));
}

std::string shorten_text(std::string_view text, std::size_t n) {
  if (char_count(text) <= n) return std::string(text);
  return std::string(text.substr(0, prefix_bytes(text, n == 0 ? 0 : n - 1))) + "\u2026";
}

std::string count_noun(std::uint64_t count, std::string_view singular, std::string_view plural) {
  if (count == 1) return fmt::format("1 {}", singular);
  return fmt::format("{} {}", count, plural);
}

std::string time_ago(std::uint64_t past_ms, std::uint64_t now_ms) {
  const std::uint64_t elapsed = past_ms > now_ms ? 0 : now_ms - past_ms;
  if (elapsed < 10'000) return "just now";
  if (elapsed < 60'000) return fmt::format("{} s ago", elapsed / 1000);
  if (elapsed < 3'600'000) return fmt::format("{} min ago", elapsed / 60'000);
  if (elapsed < 86'400'000) return fmt::format("{} h ago", elapsed / 3'600'000);
  return fmt::format("{} d ago", elapsed / 86'400'000);
}

std::string byte_size_text(std::uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  static constexpr const char* units[] = {"KB", "MB", "GB", "TB"};
  double x = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  while (x >= 1000.0 && unit + 1 < std::size(units)) {
    x /= 1000.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", x, units[unit]);
}

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

std::string names_with_more(const std::vector<std::string>& names, std::size_t most) {
  if (names.size() <= most) return join_names(names);
  std::string shown;
  for (std::size_t i = 0; i < most; ++i) shown += (i ? ", " : "") + names[i];
  return fmt::format("{} and {} more", shown, names.size() - most);
}

std::vector<std::string_view> split_words(std::string_view text, char by) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    const auto next = text.find(by, at);
    auto word = text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    if (!word.empty()) out.push_back(word);
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

std::string quit_consequences(std::size_t shells, const std::vector<std::string>& machines, std::size_t copies) {
  std::string out;
  if (shells == 1)
    out = fmt::format("1 shell is open on {}. It and everything running in it will stop.", join_names(machines));
  else if (shells > 1)
    out = fmt::format("{} shells are open on {}. They and everything running in them will stop.", shells,
                      join_names(machines));
  if (copies > 0) {
    if (!out.empty()) out += ' ';
    out += copies == 1 ? std::string("1 file is still being copied.")
                       : fmt::format("{} files are still being copied.", copies);
  }
  return out;
}

std::string friendly_machine_error(std::string_view text, std::string_view name) {
  if (text.find("timed out") != std::string_view::npos)
    return "It did not answer. Check that it is switched on and online, then try again.";
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find(' ', start);
    std::string word(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    std::size_t a = 0, b = word.size();
    while (a < b && !alnum(word[a])) ++a;
    while (b > a && !alnum(word[b - 1])) --b;
    const std::string core = word.substr(a, b - a);
    const bool id = core.size() == 64 && std::all_of(core.begin(), core.end(), [](char c) { return hex_value(c) >= 0; });
    if (id)
      for (auto at = word.find(core); at != std::string::npos; at = word.find(core, at + name.size()))
        word.replace(at, core.size(), name);
    if (start) out += ' ';
    out += word;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace quorvel::desktop
