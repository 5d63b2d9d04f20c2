#pragma once
// Problem reports leave the machine in the person's hands, so every free text
// in them passes through a Scrubber first: secrets are removed, and names,
// addresses, paths and identifiers become pseudonyms. A pseudonym is a label
// and a number; the same found text gets the same pseudonym throughout one
// report, so a reader can follow one host or one person through it without
// learning who or what it is.
//
// Inside the scrubber a replacement is framed by the private-use characters
// U+E000 and U+E001, which input text is cleaned of first: so a mark can only
// come from the scrubber, and later passes recognise earlier replacements by
// them. Texts leave the scrubber with the marks shown as "<" and ">".
//
// One Scrubber serves one report, on one thread; it is dropped with it.

#include <array>
#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel::mesh::scrub {

inline constexpr char32_t begin_mark = 0xE000;
inline constexpr char32_t end_mark = 0xE001;
inline constexpr std::string_view begin_mark_utf8 = "\xEE\x80\x80";
inline constexpr std::string_view end_mark_utf8 = "\xEE\x80\x81";
// Begin mark, "removed", end mark.
inline constexpr std::string_view removed_mark = "\xEE\x80\x80removed\xEE\x80\x81";

// What a recogniser found at a place of a text: how many bytes it takes and
// the text that stands in their place.
struct Match {
  std::size_t consumed = 0;
  std::string text;
  bool kept = false;  // the bytes stay as they are; `text` is left empty
};

struct NameEntry {
  std::vector<std::string> words;  // lower case, at least one
  std::string label;
  std::size_t total_chars = 0;  // the words' byte lengths summed, for the order
  std::string key;              // the words sorted and joined with spaces: the found text
};

class Scrubber {
 public:
  // Known names, longest first; equal lengths keep the order they came in.
  const std::vector<NameEntry>& known_names() const { return known_names_; }

  // Adds a name and the names derived from it (its e-mail local part, a
  // dotted host's first label, a person's single words, two words swapped).
  void add_name(std::string_view text, std::string_view label);
  // Every occurrence of a known name, as a whole word and in any of its
  // written forms, becomes the name's pseudonym.
  std::string replace_known_names(std::string_view text);
  // The same, where nothing is replaced the text itself; otherwise the
  // result, kept in `replaced`.
  std::string_view replace_known_names(std::string_view text, std::string& replaced);
  // The replacement for a found text under a label, marks included.
  std::string pseudonym(std::string_view label, std::string_view text);

 private:
  std::vector<NameEntry> known_names_;
  // The ASCII characters known names begin with, and whether one begins past
  // ASCII: places where no name can begin are not looked at again.
  std::array<bool, 128> name_firsts_{};
  bool wide_first_ = false;
  // Per ASCII byte: whether a known name may begin with it.
  std::array<bool, 128> may_begin_{};
  struct Start {
    std::size_t at;
    unsigned char lower;  // 0: past ASCII, tried by every name
  };
  std::vector<Start> starts_;  // kept between calls to spare allocations
  // Per known name: whether the next one is its other order, and its first
  // byte (0: past ASCII).
  std::vector<unsigned char> twin_follows_, first_bytes_;
  // Per ASCII lower case byte: the names whose first word begins with it or
  // past ASCII.
  std::array<std::vector<std::uint32_t>, 128> names_by_first_;
  // Per ASCII lower case first byte: the lower case ASCII bytes that may come
  // second, and whether any other byte may.
  std::array<std::bitset<128>, 128> second_bytes_;
  std::array<bool, 128> any_second_{};
  // For a first look at a text, per byte as written: whether a start there
  // would try a name when what follows is past ASCII or the text's end; and
  // a bit per pair of bytes (the first in the high byte): whether it would.
  std::array<bool, 256> alone_tried_{};
  std::vector<std::uint64_t> pairs_tried_ = std::vector<std::uint64_t>(65536 / 64);
  // The text with its known names replaced.
  std::string replace_found_names(std::string text);
  // False where no place of the text could begin a known name: then the
  // text holds none.
  bool may_hold_name(std::string_view text) const;
  std::unordered_map<std::string, std::string> pseudonyms_;  // label NUL text -> replacement
  std::unordered_map<std::string, std::uint64_t> counters_;
  std::string key_;  // pseudonym's lookup key, kept to spare allocations
};

// A scrubber seeded with this machine's own host and account names.
Scrubber new_scrubber();
// The names new_scrubber takes from the folders under `home` ("root" always),
// sorted: folders only, symbolic links and shared profiles skipped.
std::vector<std::string> home_folder_names(const std::string& home = "/home");

// True when the text is exactly one earlier replacement.
bool is_marker(std::string_view text);

}  // namespace quorvel::mesh::scrub
