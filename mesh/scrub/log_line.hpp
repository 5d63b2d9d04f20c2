#pragma once
// The programs' log lines (a timestamp, a level, the open spans, the target, a
// message and key=value fields) are scrubbed part by part: the structure is
// recognised, free text goes through the free-text recognisers, and a field's
// value is judged by its key (a device name becomes a "device" pseudonym
// whatever it looks like, a secret key loses its value). Lines leave short
// and clean: no control characters or colour codes, the marks shown as "<"
// and ">", at most 2000 characters and a note when cut.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mesh/scrub/scrubber.hpp"

namespace quorvel::mesh::scrub {

inline constexpr std::size_t max_read_line_chars = 4000;
inline constexpr std::size_t max_scrubbed_line_chars = 2000;

enum class KeyClass { plain, labelled, secret, unlisted };
struct KeyKind {
  KeyClass key_class = KeyClass::unlisted;
  std::string_view label;  // for labelled keys
};
KeyKind classify_key(std::string_view key);

// Parts of the text that was split, which must outlive them.
struct Field {
  std::string_view key;
  std::string_view value;
};
struct SplitLine {
  std::string_view message;
  std::vector<Field> fields;
};
SplitLine split_fields(std::string_view text);

// Control, invisible and direction characters and both marks dropped; tabs
// and other white space as plain spaces.
std::string clean_chars(std::string_view text);
// At most `limit` characters, cut at the last white space where there is one;
// the flag tells whether anything was cut.
std::pair<std::string, bool> cut_text(std::string text, std::size_t limit);

void scrub_field(Scrubber& scrubber, std::string& out, std::string_view key, std::string_view value);
std::string scrub_log_line(Scrubber& scrubber, std::string_view line);
// Every line of a log text; lines end at line feeds, a final one starts none.
std::string scrub_log(Scrubber& scrubber, std::string_view text);

}  // namespace quorvel::mesh::scrub
