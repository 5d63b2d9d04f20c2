/*
 * Cleans text chosen by other people for display and builds the labels and warnings shown beside
 * it. plain_text and name_skeleton share one path: decode UTF-8 to code points, filter or fold
 * them one by one, encode again. The label and note functions print names through plain_text and
 * decide whether two of them look alike by comparing skeletons, which are not shown. The only
 * state kept between calls is a locale object made on first use.
 */
#include "web/plain_text.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/code_points.hpp"
#include "base/text.hpp"
#include "mesh/rules/questions.hpp"

namespace quorvel::web {

namespace {

// Control characters and Unicode white space both part words.
bool is_separator(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || is_unicode_space(c); }

// Both ends are inclusive, so a single character is written with first equal to last.
struct Span32 {
  char32_t first, last;
};
// Characters that show nothing and so could hide inside a word.
constexpr std::array<Span32, 20> invisible_chars{{
    {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD},
    {0x070F, 0x070F}, {0x115F, 0x1160}, {0x17B4, 0x17B5}, {0x180B, 0x180F}, {0x200B, 0x200F},
    {0x202A, 0x202E}, {0x2060, 0x206F}, {0x3164, 0x3164}, {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFFB}, {0x110BD, 0x110BD}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
}};

// Scans the ranges in turn. U+200D, for example, is caught by 0x200B to 0x200F.
bool is_invisible(char32_t c) {
  return std::any_of(invisible_chars.begin(), invisible_chars.end(),
                     [c](const Span32& s) { return c >= s.first && c <= s.last; });
}

// Unicode lower case through the C library's own tables of "C.UTF-8",
// held in a locale object of our own so that no global setting matters.
locale_t utf8_locale() {
  // Initialised once, even with several threads, and kept for the life of the process. newlocale
  // returns 0 when it fails, which lower_case has to check.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// Gives one character for each input character, except U+0130, which gives two.
std::u32string lower_case(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const locale_t loc = utf8_locale();
  for (char32_t c : text) {
    // Handled apart because towlower_l returns a single character and this lower case needs two.
    if (c == 0x0130) {  // capital I with dot: "i" and the combining dot
      out += U'i';
      out += char32_t{0x0307};
    } else if (c < 0x80 || loc == static_cast<locale_t>(0)) {
      // Also the fallback when the locale could not be made: only A to Z are then lowered, as 65 +
      // 32 = 97 turns "A" into "a", and other characters pass unchanged.
      out += (c >= U'A' && c <= U'Z') ? c + 32 : c;
    } else {
      out += static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
    }
  }
  return out;
}

// Cuts at the first @. The result is a view into the caller's text and must not outlive it.
std::string_view local_part(std::string_view email) {
  const auto at = email.find('@');
  return at == std::string_view::npos ? email : email.substr(0, at);
}

// Tests bytes, which is enough because UTF-8 writes a non-ASCII character only with bytes from
// 0x80 up. The cast matters where char is signed.
bool has_non_ascii(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

std::string plain_text(std::string_view text, std::size_t max) {
  std::u32string out;
  bool pending_space = false;
  for (char32_t c : code_points(text)) {
    if (is_separator(c)) {
      // The space is only remembered here and written once a visible character follows. That drops
      // separators at both ends and merges a run into one.
      if (!out.empty()) pending_space = true;
      continue;
    }
    // Leaves pending_space alone, so a space followed by U+200B and "b" still puts one space
    // before "b".
    if (is_invisible(c)) continue;
    if (pending_space) {
      out += U' ';
      pending_space = false;
    }
    out += c;
  }
  if (out.size() <= max) return utf8_of(out);
  // With max 64, 61 characters are kept and the dots make 64. Below 3 the unsigned subtraction
  // would wrap round, so only the dots remain.
  std::u32string cut = max < 3 ? std::u32string() : out.substr(0, max - 3);
  return utf8_of(cut) + "...";
}

std::string wish_sentence(std::string_view text) {
  const bool ends_well = !text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == '?');
  const std::string_view suffix = ends_well ? "" : ".";
  // Without a space find gives npos, and substr then takes the whole text.
  const std::string_view first_word = text.substr(0, text.find(' '));
  const bool plain_word =
      std::all_of(first_word.begin(), first_word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  std::string out(text);
  // all_of is also true for an empty first word, as in empty text or text with a leading space, so
  // the first character is tested again.
  if (plain_word && !out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out + std::string(suffix);
}

std::string name_skeleton(std::string_view text) {
  const std::u32string lower = lower_case(code_points(text));
  std::u32string out;
  out.reserve(lower.size());
  for (std::size_t i = 0; i < lower.size(); ++i) {
    char32_t c = lower[i];
    // Takes both letters at once and does not look at its output again: "rrnn" gives "r", then "m"
    // for the middle pair, then "n".
    if (c == U'r' && i + 1 < lower.size() && lower[i + 1] == U'n') {
      out += U'm';
      ++i;
      continue;
    }
    switch (c) {
      case U'_': c = U'-'; break;
      case U'0': c = U'o'; break;
      case U'1': case U'i': case U'|': c = U'l'; break;
      case U'5': c = U's'; break;
      default: break;
    }
    out += c;
  }
  return utf8_of(out);
}

std::string person_label(const PersonEntry& person) {
  const std::string name = plain_text(person.name, plain_name_chars);
  const std::string email = plain_text(person.email, plain_name_chars);
  // Tested after cleaning, so a name made only of spaces or invisible characters counts as empty.
  if (name.empty()) return email;
  return fmt::format("{} ({})", name, email);
}

std::string device_code(const proto::EndpointId& id) { return mesh::rules::check_code(id); }

DeviceLabel device_label(const DeviceEntry& device, std::span<const DeviceEntry> devices) {
  std::string phrase;
  if (!device.person_device)
    phrase = "the machine";
  else if (!device.person)
    phrase = "the device";
  else
    phrase = fmt::format("{}'s device", plain_text(*device.person, plain_name_chars));
  DeviceLabel out;
  out.label = fmt::format("{} {}", phrase, plain_text(device.name, plain_name_chars));
  // Passes the name as stored; device_name_notes cleans it itself for display.
  out.notes = device_name_notes(devices, device.name, device.id);
  return out;
}

std::vector<std::string> device_name_notes(std::span<const DeviceEntry> devices, std::string_view name,
                                           const proto::EndpointId& id) {
  std::vector<std::string> notes;
  const std::string plain = plain_text(name, plain_name_chars);
  notes.push_back(fmt::format("{} is the name that the device gave itself. Its code is {}.", plain, device_code(id)));
  if (has_non_ascii(plain))
    notes.push_back(fmt::format("{} has letters that are not plain ones, and can look like others.", plain));
  const std::string skeleton = name_skeleton(name);
  for (const DeviceEntry& other : devices) {
    // The id, not the name, tells the device from the others, so another device with exactly the
    // same name is still reported.
    if (other.id == id || name_skeleton(other.name) != skeleton) continue;
    notes.push_back(fmt::format("{} looks like {} (code {}), which is another device.", plain,
                                plain_text(other.name, plain_name_chars), device_code(other.id)));
  }
  return notes;
}

std::vector<std::string> person_address_notes(std::span<const PersonEntry> people, std::string_view email) {
  std::vector<std::string> notes;
  const std::string whole = name_skeleton(email);
  const std::string local = name_skeleton(local_part(email));
  for (const PersonEntry& other : people) {
    if (other.email == email) continue;
    // The whole address is tried first, so another person gets one note at most, and the stronger
    // one.
    if (name_skeleton(other.email) == whole) {
      notes.push_back(fmt::format("{} looks like {}, who is somebody else.", plain_text(email, plain_name_chars),
                                  plain_text(other.email, plain_name_chars)));
    } else if (name_skeleton(local_part(other.email)) == local) {
      notes.push_back(fmt::format("{} has the same name before the @, at another address.",
                                  plain_text(other.email, plain_name_chars)));
    }
  }
  return notes;
}

}  // namespace quorvel::web
