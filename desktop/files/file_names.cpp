/*
 * Rules for file names: folding and ordering them for lists, showing them, fitting them to this
 * computer, checking typed ones, and formatting file times. The functions keep no state and work
 * on UTF-8, by code point where characters matter and by byte where ASCII suffices.
 * check_file_name relies on local_file_name for its last Windows test, so a change to one alters
 * the other.
 */
#include "desktop/files/file_names.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "base/code_points.hpp"

namespace quorvel::desktop::files {

namespace {

// Simple one-to-one lower case for ASCII, Latin, Greek and Cyrillic letters; other characters come
// back unchanged. The exclusions inside the ranges have no such partner, for instance the
// multiplication sign 0xD7.
char32_t lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c == 0x178) return 0xFF;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149 && c != 0x17F) {
    // In this block capital and small letters alternate, but two stretches start on an odd number:
    // 0x100 becomes 0x101, while 0x139 becomes 0x13A.
    const bool odd_lower = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_lower ? (c % 2 == 1) : (c % 2 == 0)) return c + 1;
    return c;
  }
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool unseen(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string fold_case(std::string_view text) {
  bool ascii_lower = true;
  for (unsigned char c : text)
    if (c >= 0x80 || (c >= 'A' && c <= 'Z')) ascii_lower = false;
  // Text without capitals or non-ASCII bytes is already folded and skips the decoding.
  if (ascii_lower) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (char32_t c : code_points(text)) append_utf8(out, lower(c));
  return out;
}

std::string shown_file_name(std::string_view name) {
  // Names in a listing are plain text but for a rare one: those pass as they are.
  const bool plain = std::none_of(name.begin(), name.end(), [](char c) {
    // 0xC2 is the first UTF-8 byte of U+0080 to U+00BF, which includes the unseen U+0080 to
    // U+009F. A name with "©" takes the slow way too and comes out unchanged. The cast matters, as
    // a plain char may be negative.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F || b == 0xC2;
  });
  if (plain) return std::string(name);
  std::string out;
  out.reserve(name.size() + 8);
  for (char32_t c : code_points(name)) append_utf8(out, c < 0x20 || (c >= 0x7F && c <= 0x9F) ? U'\uFFFD' : c);
  return out;
}

// Apply it to the listed path, not to shown_file_name's result, which puts the same character in
// for control characters.
bool listed_path_uncertain(std::string_view path) { return path.find("\uFFFD") != std::string_view::npos; }

std::string uncertain_name_text(std::string_view name, std::string_view machine) {
  return fmt::format(
      "\u201c{0}\u201d on {1}: \uFFFD in a listed name stands for bytes that are not text, so this name may be "
      "another file\u2019s, or nobody\u2019s. Quorvel leaves it alone; rename it on {1} to reach it here.",
      shown_file_name(name), machine);
}

// Runs of digits compare by value, everything else by byte, so capitals sort before small letters
// unless the caller folds first. "file2" comes before "file10". Zero is returned only for
// identical strings.
int natural_name_order(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      std::size_t ie = i, je = j;
      while (ie < a.size() && is_digit(a[ie])) ++ie;
      while (je < b.size() && is_digit(b[je])) ++je;
      std::size_t is = i, js = j;
      while (is < ie && a[is] == '0') ++is;
      while (js < je && b[js] == '0') ++js;
      const std::size_t na = ie - is, nb = je - js;
      // With leading zeros skipped, the longer run is the larger number, so no conversion is
      // needed and no length can overflow.
      if (na != nb) return na < nb ? -1 : 1;
      const int c = a.substr(is, na).compare(b.substr(js, nb));
      if (c != 0) return c < 0 ? -1 : 1;
      // Equal values with different zeros still get an order: "a1" before "a01".
      if (ie - i != je - j) return ie - i < je - j ? -1 : 1;
      i = ie;
      j = je;
      continue;
    }
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[j]);
    if (x != y) return x < y ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

std::string local_file_name(std::string_view name, bool windows) {
  std::string out;
  for (char32_t c : code_points(name)) {
    const bool bad = unseen(c) || c == '/' ||
                     (windows && (c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
                                  c == '>' || c == '|'));
    append_utf8(out, bad ? U'_' : c);
  }
  // Trimming comes before the device-name test, so "NUL " is recognised and becomes "_NUL". The
  // part before the first dot decides: "con.txt" becomes "_con.txt".
  if (windows) {
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    std::string stem = out.substr(0, out.find('.'));
    for (auto& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const bool reserved = stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" ||
                          (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
                           is_digit(stem[3]));
    if (reserved) out.insert(out.begin(), '_');
  }
  // Trimming can leave nothing, as with "..." on Windows, and the result must be a usable name.
  if (out.empty() || out == "." || out == "..") out = "_";
  return out;
}

// Returns the first problem as a text for the person, or none when the name is fine.
std::optional<std::string> check_file_name(std::string_view name, bool windows) {
  const auto first = name.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return "Type a name";
  if (name == "." || name == "..") return "This name has a meaning of its own";
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return "A name cannot contain / or \\";
  for (char32_t c : code_points(name))
    if (unseen(c)) return "This name contains characters that cannot be seen";
  if (!windows) return std::nullopt;
  if (name.find_first_of(":*?\"<>|") != std::string_view::npos) return "Windows does not allow : * ? \" < > | in names";
  // Any change local_file_name would make is a refusal: "report." would lose its dot, "aux" would
  // gain an underscore.
  if (local_file_name(name, true) != name) return "Windows does not allow this name";
  return std::nullopt;
}

// Windows names match without regard to ASCII case only; "É" and "é" count as different.
bool same_file_name(std::string_view a, std::string_view b, bool windows) {
  if (!windows || a.size() != b.size()) return a == b;
  const auto ascii_lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string format_file_time(std::uint64_t ms, bool with_time) {
  static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Days to a civil date, through 400-year eras starting 0000-03-01.
  const std::int64_t z = static_cast<std::int64_t>(ms / 86'400'000) + 719'468;
  // Day 0 gives z = 719,468, era 4, year of era 369 and day of year 306, hence 1 Jan 1970. Years
  // start in March here, which puts the leap day last; line by line below, January and February
  // are moved back into the next calendar year.
  const std::int64_t era = z / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  if (!with_time) return fmt::format("{} {} {}", day, months[month - 1], year);
  return fmt::format("{} {} {}, {:02}:{:02} UTC", day, months[month - 1], year, (ms / 3'600'000) % 24,
                     (ms / 60'000) % 60);
}

// Counts the characters before the last dot: "é.txt" gives 1, "a.tar.gz" gives 5. A folder's name
// and one like ".bashrc" count whole.
std::size_t name_stem_chars(std::string_view name, bool folder) {
  const auto dot = name.rfind('.');
  const std::string_view stem = folder || dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  std::size_t chars = 0;
  for (const unsigned char c : stem) chars += (c & 0xC0) != 0x80;
  return chars;
}

}  // namespace quorvel::desktop::files
