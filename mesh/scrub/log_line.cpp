/*
 * Turns raw log text into scrubbed text, one line at a time. Each line is cleaned of unwanted
 * characters, colour codes and percent escapes, then read as an optional header with a level, a
 * chain of spans with their fields in braces, and an event made of a message and key=value fields.
 * Messages and span names go to the free text scrubber, while a field's treatment follows from the
 * class of its key. The one Scrubber is passed through every step. Replacements keep their marks
 * until the whole line is written, because the field step recognises earlier replacements by them;
 * only then are the marks shown as angle brackets and the length limit applied.
 */
#include "mesh/scrub/log_line.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "base/hex_digit.hpp"
#include "base/text.hpp"
#include "mesh/scrub/free_text.hpp"
#include "mesh/scrub/path_text.hpp"
#include "mesh/scrub/text_chars.hpp"

namespace quorvel::mesh::scrub {

namespace {

using namespace std::string_view_literals;

// Keys whose values are still read as free text or as a path, so the value is scrubbed piece by
// piece and not replaced whole.
constexpr std::array plain_keys = {
    "e"sv,       "ms"sv,       "os"sv,       "ip"sv,        "new"sv,      "why"sv,     "err"sv,     "len"sv,
    "dir"sv,     "gone"sv,     "seqs"sv,     "kind"sv,      "code"sv,     "role"sv,    "secs"sv,    "port"sv,
    "what"sv,    "arch"sv,     "page"sv,     "task"sv,      "addr"sv,     "path"sv,    "file"sv,    "line"sv,
    "took"sv,    "size"sv,     "count"sv,    "build"sv,     "error"sv,    "bytes"sv,   "tries"sv,   "lines"sv,
    "state"sv,   "addrs"sv,    "limit"sv,    "target"sv,    "reason"sv,   "status"sv,  "result"sv,  "number"sv,
    "direct"sv,  "changes"sv,  "version"sv,  "created"sv,   "elapsed"sv,  "attempt"sv, "backend"sv, "address"sv,
    "relayed"sv, "fallback"sv, "renderer"sv, "too_large"sv, "conflicts"sv};

// The label is what the pseudonym is made under, so keys that share one, such as "peer" and
// "host", both give "device" pseudonyms.
struct Labelled {
  std::string_view key, label;
};
constexpr Labelled labelled_keys[] = {
    {"by", "device"},       {"to", "device"},       {"name", "device"},  {"from", "device"},     {"peer", "device"},
    {"host", "device"},     {"node", "device"},     {"names", "device"}, {"device", "device"},   {"machine", "device"},
    {"hostname", "device"}, {"computer", "device"}, {"id", "id"},        {"agent", "id"},        {"endpoint", "id"},
    {"device_id", "id"},    {"who", "email"},       {"user", "email"},   {"email", "email"},     {"person", "email"},
    {"own", "relay"},       {"relay", "relay"},     {"relays", "relay"}, {"network", "network"}, {"rule", "rule"},
    {"spec", "rule"},       {"rules", "rule"},      {"ssid", "wifi"},    {"wifi", "wifi"},
};

// The value under one of these keys is dropped whole, without looking at its shape. Matching is
// exact, so a new spelling needs its own entry.
constexpr std::array secret_keys = {"pwd"sv,      "key"sv,        "otp"sv,          "pin"sv,     "pass"sv,
                                    "auth"sv,     "token"sv,      "passwd"sv,       "secret"sv,  "apikey"sv,
                                    "ticket"sv,   "cookie"sv,     "invite"sv,       "api_key"sv, "session"sv,
                                    "password"sv, "passphrase"sv, "authorization"sv};

// Tab passes here, unlike the other control characters below 0x20. The two marks are dropped
// because a value that already looks like a marked replacement is written out unchanged by
// scrub_field; marks arriving in the input would therefore let text through unscrubbed.
bool dropped_char(char32_t c) {
  if (c < 0x20) return c != U'\t';
  return (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) || c == 0xFEFF ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == begin_mark || c == end_mark;
}

// Accepts leading dashes, then 1 to 13 digits or dots with at most one dot, then nothing or a
// listed unit. For "12.5ms" the digits end at 4 and the rest is "ms", so it is a number; "1.2.3"
// has two dots and is not.
bool is_number_value(std::string_view v) {
  std::size_t k = 0;
  while (k < v.size() && v[k] == '-') ++k;
  const std::size_t from = k;
  while (k < v.size() && ((v[k] >= '0' && v[k] <= '9') || v[k] == '.')) ++k;
  if (k == from || k - from > 13) return false;
  if (std::count(v.begin(), v.end(), '.') > 1) return false;
  static constexpr std::array units = {""sv,   "B"sv,  "h"sv,  "m"sv,  "s"sv,  "%"sv,      "ms"sv,
                                       "us"sv, "ns"sv, "KB"sv, "MB"sv, "GB"sv, "\u00b5s"sv};
  return std::find(units.begin(), units.end(), v.substr(k)) != units.end();
}

// Colour codes (their escape already dropped) go, and percent escapes of
// printable ASCII are read as what they stand for; both are ASCII shapes, so
// the bytes are walked as they are.
std::string strip_colours(std::string line) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const bool colours = line.find('[') != std::string::npos;
  if (!colours && line.find('%') == std::string::npos) return line;
  const std::string_view s = line;
  std::string out;
  out.reserve(s.size());
  // Without a '[' the first loop does not run, so the text goes straight to the percent step.
  if (!colours) out = s;
  for (std::size_t i = 0; colours && i < s.size();) {
    if (s[i] == '[') {
      std::size_t e = i + 1;
      while (e < s.size() && (digit(s[e]) || s[e] == ';')) ++e;
      // At least one digit or semicolon is required between '[' and 'm': "[31mred[0m" becomes
      // "red", but "[m" and "[12]" stay as text.
      if (e > i + 1 && e < s.size() && s[e] == 'm') {
        i = e + 1;
        continue;
      }
    }
    // Up to the next '[' nothing is a colour code.
    const std::size_t next = std::min(s.find('[', i + 1), s.size());
    out.append(s.substr(i, next - i));
    i = next;
  }
  if (out.find('%') == std::string::npos) return out;
  std::string decoded;
  decoded.reserve(out.size());
  for (std::size_t i = 0; i < out.size();) {
    if (out[i] == '%' && i + 2 < out.size() && hex_value(out[i + 1]) >= 0 && hex_value(out[i + 2]) >= 0) {
      const int v = hex_value(out[i + 1]) * 16 + hex_value(out[i + 2]);
      // Only 33 to 126 is decoded, so no space, control character or mark byte can appear after
      // the cleaning step. "%41" is 4 * 16 + 1 = 65 and becomes 'A', while "%20" is 32 and stays.
      if (v >= 33 && v <= 126) {
        decoded += static_cast<char>(v);
        // The decoded character is not read again, so "%2541" ends as "%41" and not as "A".
        i += 3;
        continue;
      }
    }
    // Searching from i + 1 copies a '%' that begins no escape along with the text after it, and
    // makes sure the loop moves on.
    const std::size_t next = std::min(out.find('%', i + 1), out.size());
    decoded.append(out, i, next - i);
    i = next;
  }
  return decoded;
}

// Both marks begin with the byte 0xEE: the text between two of those moves
// down in one piece. A mark is longer than what shows it, so the text is
// rewritten in place.
void render_marks(std::string& marked, std::size_t from) {
  // Text before `from` belongs to lines already finished in the same string and is left alone.
  std::size_t at = marked.find('\xEE', from);
  if (at == std::string::npos) return;
  std::size_t write = at;
  while (at < marked.size()) {
    const std::string_view here = std::string_view(marked).substr(at, 3);
    std::size_t next;
    if (here == begin_mark_utf8 || here == end_mark_utf8) {
      marked[write++] = here == begin_mark_utf8 ? '<' : '>';
      at += 3;
      next = marked.find('\xEE', at);
    } else {
      // Another character that starts with 0xEE is no mark: it is copied along with the text up to
      // the next such byte.
      next = marked.find('\xEE', at + 1);
    }
    if (next == std::string::npos) next = marked.size();
    std::copy(marked.begin() + at, marked.begin() + next, marked.begin() + write);
    write += next - at;
    at = next;
  }
  marked.resize(write);
}

// Most messages read as a span's name up to their first field: the name's
// characters are looked up, not compared.
constexpr auto span_name_chars = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 256; ++c)
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == ':' || c == '_';
  return t;
}();

// The cast matters where char is signed: a byte above 0x7F would otherwise be a negative index.
bool span_name_char(char c) { return span_name_chars[static_cast<unsigned char>(c)]; }

void scrub_event(Scrubber& sc, std::string& out, std::string_view event) {
  const SplitLine split = split_fields(event);
  append_scrubbed_free_text(sc, out, split.message);
  for (const auto& f : split.fields) {
    out += ' ';
    scrub_field(sc, out, f.key, f.value);
  }
}

}  // namespace

KeyKind classify_key(std::string_view key) {
  // Built once, on first use. emplace keeps the entry that is there, so a key put in two tables
  // takes its class from the first one loaded: plain, then labelled, then secret.
  static const std::unordered_map<std::string_view, KeyKind> classes = [] {
    std::unordered_map<std::string_view, KeyKind> m;
    for (auto k : plain_keys) m.emplace(k, KeyKind{KeyClass::plain, {}});
    for (const auto& l : labelled_keys) m.emplace(l.key, KeyKind{KeyClass::labelled, l.label});
    for (auto k : secret_keys) m.emplace(k, KeyKind{KeyClass::secret, {}});
    return m;
  }();
  const auto found = classes.find(key);
  return found == classes.end() ? KeyKind{} : found->second;
}

// Splits text into a message and the key=value fields after it. A key must follow a space, so
// "a=b" at the very start is message text. Values may hold spaces, since a value runs on until the
// next accepted key.
SplitLine split_fields(std::string_view text) {
  struct At {
    std::size_t key_start, eq;
  };
  std::vector<At> found;
  // Only these bytes open or close a quote, escape, or end a key.
  static constexpr auto special = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {'\\', '"', '`', '=', '\xE2'}) t[c] = true;
    return t;
  }();
  // The character of the quote now open, or 0 outside quotes. While it is set no '=' starts a
  // field, so a quote that is never closed keeps the rest of the text from being split.
  char32_t open = 0;
  // Eight bytes at a time are passed over while none of them is special.
  auto none_special = [&](std::size_t at) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    std::uint64_t any = 0;
    for (const unsigned char c : {'\\', '"', '`', '=', '\xE2'}) {
      const std::uint64_t x = word ^ (ones * c);
      // x has a zero byte exactly where the word holds c, and this expression is non-zero exactly
      // when x has a zero byte. A borrow can flag a neighbouring byte wrongly, but only when a
      // real zero lies below it, so the yes or no answer holds.
      any |= (x - ones) & ~x & highs;
    }
    return any == 0;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    while (i + 8 <= text.size() && none_special(i)) i += 8;
    while (i < text.size() && !special[static_cast<unsigned char>(text[i])]) ++i;
    if (i == text.size()) break;
    const char c = text[i];
    if (c == '\\') {
      // Steps over the escaped byte, so \" neither opens nor closes a quote.
      ++i;
      continue;
    }
    if (static_cast<unsigned char>(c) == 0xE2 && text.substr(i, 3) == "\u201c") {
      if (!open) open = 0x201C;
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) == 0xE2 && text.substr(i, 3) == "\u201d") {
      if (open == 0x201C) open = 0;
      i += 2;
      continue;
    }
    if (c == '"' || c == '`') {
      if (!open)
        open = static_cast<unsigned char>(c);
      else if (open == static_cast<unsigned char>(c))
        open = 0;
      continue;
    }
    if (c != '=' || open) continue;
    // Walks back from the '=' over the key's possible characters. Capitals are included here and
    // refused below, so a token with a capital in it is rejected as a whole.
    std::size_t k = i;
    while (k > 0) {
      const char p = text[k - 1];
      if ((p >= 'a' && p <= 'z') || (p >= 'A' && p <= 'Z') || (p >= '0' && p <= '9') || p == '_' || p == '.')
        --k;
      else
        break;
    }
    const std::string_view key = text.substr(k, i - k);
    if (k == 0 || text[k - 1] != ' ' || key.empty() || key.size() > 24) continue;
    if (!(key[0] == '_' || (key[0] >= 'a' && key[0] <= 'z'))) continue;
    if (!std::all_of(key.begin(), key.end(),
                     [](char p) { return (p >= 'a' && p <= 'z') || (p >= '0' && p <= '9') || p == '_' || p == '.'; }))
      continue;
    // A key with nothing after its '=' at the end of the text, or one followed by "==", stays part
    // of the message or of the value before it.
    if (i + 1 == text.size() || text[i + 1] == '=') continue;
    if (!looks_like_words(key)) continue;
    if (found.empty()) found.reserve(8);
    found.push_back({k, i});
  }
  SplitLine out;
  if (found.empty()) {
    out.message = text;
    return out;
  }
  out.message = text.substr(0, found[0].key_start - 1);
  out.fields.reserve(found.size());
  for (std::size_t f = 0; f < found.size(); ++f) {
    // The space before the next key belongs to neither value. In "sent to=box one ms=5", with keys
    // found at 5 and 16, the message is "sent", the first value is bytes 8 to 14, "box one", and
    // the last is "5".
    const std::size_t value_end = f + 1 < found.size() ? found[f + 1].key_start - 1 : text.size();
    out.fields.push_back({text.substr(found[f].key_start, found[f].eq - found[f].key_start),
                          text.substr(found[f].eq + 1, value_end - found[f].eq - 1)});
  }
  return out;
}

std::string clean_chars(std::string_view text) {
  bool plain = true;
  // Bytes above 0x7F fail this test whether char is signed (negative, so below 0x20) or unsigned,
  // and send the text down the slow path.
  for (char c : text)
    if (c < 0x20 || c >= 0x7F) {
      plain = false;
      break;
    }
  if (plain) return std::string(text);
  const std::string checked = well_formed(text);
  std::string out;
  out.reserve(checked.size());
  for (std::size_t i = 0; i < checked.size();) {
    const std::size_t next = next_char(checked, i);
    const char32_t c = code_point_at(checked, i);
    if (!dropped_char(c)) {
      if (is_unicode_space(c))
        out += ' ';
      else
        out.append(checked, i, next - i);
    }
    i = next;
  }
  return out;
}

// Returns the text and whether it was cut. The limit counts characters, not bytes; a text with no
// more bytes than the limit cannot have more characters, which spares the count.
std::pair<std::string, bool> cut_text(std::string whole, std::size_t limit) {
  if (whole.size() <= limit || count_chars(whole) <= limit) return {std::move(whole), false};
  const std::string_view text = whole;
  // The byte where character `limit` begins, and the last white space before it.
  std::size_t at = 0, chars = 0, white = std::string_view::npos;
  while (chars < limit) {
    if (is_unicode_space(code_point_at(text, at))) white = at;
    at = next_char(text, at);
    ++chars;
  }
  // Cutting at white space leaves no half token at the end, which might no longer be recognised
  // for what it is.
  if (white != std::string_view::npos) return {std::string(text.substr(0, white)), true};
  // With no white space to cut at, 65 characters fewer than the limit are kept: a limit of 100
  // keeps 35, and a limit of 65 or less keeps nothing.
  std::size_t keep = limit > 65 ? limit - 65 : 0, cut = 0;
  while (keep-- > 0) cut = next_char(text, cut);
  return {std::string(text.substr(0, cut)), true};
}

void scrub_field(Scrubber& sc, std::string& out, std::string_view key, std::string_view raw_value) {
  std::string checked;
  std::string_view value = raw_value;
  // `checked` owns the repaired copy that `value` then points into, so it has to live as long as
  // `value`.
  if (!is_utf8(raw_value)) value = checked = well_formed(raw_value);
  const KeyKind kind = classify_key(key);
  std::string replaced;
  // An unlisted key that itself contains a known name cannot be written as it is, so key and value
  // are scrubbed together as free text.
  if (kind.key_class == KeyClass::unlisted && sc.replace_known_names(key, replaced) != key) {
    append_scrubbed_free_text(sc, out, std::string(key) + "=" + std::string(value));
    return;
  }
  out.append(key);
  out += '=';
  const std::string_view v = trim_space(value);
  // This comes before the switch so that a value replaced earlier is not given a second pseudonym,
  // nor removed under a secret key.
  if (is_marker(v)) {
    out.append(value);
    return;
  }
  switch (kind.key_class) {
    case KeyClass::labelled: {
      // A known name keeps the pseudonym it has everywhere else in the report.
      const std::string known = sc.replace_known_names(v);
      out += is_marker(known) ? known : sc.pseudonym(kind.label, v);
      break;
    }
    case KeyClass::secret:
      out += removed_mark;
      break;
    // Nothing is known about this key, so only simple constants and numbers pass: "rtt=12ms" is
    // kept, while "rtt=fast" gets a pseudonym under the label "rtt".
    case KeyClass::unlisted:
      if (v == "0" || v == "[]" || v == "true" || v == "None" || v == "false" || is_number_value(v))
        out.append(value);
      else
        out += sc.pseudonym(key, v);
      break;
    case KeyClass::plain:
      // Known names are replaced before the path is scrubbed. A value without a slash under these
      // keys is read as free text like the other plain ones.
      if ((key == "dir" || key == "path" || key == "file") && v.find_first_of("/\\") != std::string::npos)
        out += scrub_path(sc.replace_known_names(v));
      else
        append_scrubbed_free_text(sc, out, value);
      break;
  }
}

namespace {

// The line scrubbed, appended to `dest`: it is written in place, and a line
// of printable ASCII without colour codes or percent escapes (nearly every
// line) is read where it lies.
void append_scrubbed_line(Scrubber& sc, std::string& dest, std::string_view raw) {
  static constexpr auto kept_as_is = [] {
    std::array<bool, 256> t{};
    for (unsigned c = 0x20; c < 0x7F; ++c) t[c] = c != '[' && c != '%';
    return t;
  }();
  // For printable ASCII one byte is one character, so the byte size can be held against the
  // character limit.
  const bool as_is = raw.size() <= max_read_line_chars && std::all_of(raw.begin(), raw.end(), [](char c) {
                       return kept_as_is[static_cast<unsigned char>(c)];
                     });
  std::string cleaned;
  // The order matters: dropping the escape characters leaves the bare "[31m" shape that
  // strip_colours looks for, and as that step only shortens the text, the line stays within the
  // limit after the cut.
  if (!as_is) cleaned = strip_colours(cut_text(clean_chars(raw), max_read_line_chars).first);
  const std::string_view line = as_is ? raw : std::string_view(cleaned);

  // The header ends after the first level within its first 47 bytes.
  std::size_t header_end = std::string::npos;
  const std::string_view head = std::string_view(line).substr(0, 47);
  // The levels' six bytes compare as one number each.
  auto six_bytes = [](std::string_view t) {
    std::uint64_t v = 0;
    // Shifting the bytes in one by one gives the same number on any byte order.
    for (std::size_t k = 0; k < 6; ++k) v |= std::uint64_t{static_cast<unsigned char>(t[k])} << (8 * k);
    return v;
  };
  static const std::array<std::uint64_t, 5> levels = {six_bytes("TRACE "), six_bytes("DEBUG "), six_bytes(" INFO "),
                                                      six_bytes(" WARN "), six_bytes("ERROR ")};
  for (std::size_t at = 0; at + 6 <= head.size(); ++at) {
    const char c = head[at];
    if (c != ' ' && c != 'T' && c != 'D' && c != 'E') continue;
    const std::uint64_t here = six_bytes(head.substr(at, 6));
    if (std::find(levels.begin(), levels.end(), here) != levels.end()) {
      // In "12:00  INFO net" the level " INFO " is found at 6, so the header ends at 12, where
      // "net" begins.
      header_end = at + 6;
      break;
    }
  }
  std::string& out = dest;
  const std::size_t start = out.size();
  out.reserve(start + line.size() + 64);
  bool spans_read = false;
  if (header_end != std::string::npos) {
    while (header_end < line.size() && line[header_end] == ' ') ++header_end;
    struct Span {
      std::string_view name, fields;
    };
    std::vector<Span> spans;
    std::size_t pos = header_end;
    // Reads spans of the form name{fields}: one after another. Each break leaves pos where the
    // unread text starts, so whatever does not have the full shape is scrubbed as part of the
    // event.
    while (true) {
      // A span's name ends at a brace.
      if (line.find('{', pos) == std::string_view::npos) break;
      std::size_t e = pos;
      while (e < line.size() && span_name_char(line[e])) ++e;
      if (e == pos || e >= line.size() || line[e] != '{') break;
      // Braces are counted so that a value with its own braces, as in "a{x={1}}:", does not end
      // the span early.
      int depth = 0;
      std::size_t close = std::string::npos;
      for (std::size_t k = e; k < line.size(); ++k) {
        if (line[k] == '{')
          ++depth;
        else if (line[k] == '}' && --depth == 0) {
          close = k;
          break;
        }
      }
      if (close == std::string::npos || close + 1 >= line.size() || line[close + 1] != ':') break;
      spans.push_back(
          {std::string_view(line).substr(pos, e - pos), std::string_view(line).substr(e + 1, close - e - 1)});
      pos = close + 2;
    }
    if (!spans.empty() && header_end < line.size()) {
      spans_read = true;
      append_scrubbed_free_text(sc, out, std::string_view(line).substr(0, header_end));
      for (const auto& span : spans) {
        // split_fields accepts a key only after a space, so one is put in front; otherwise the
        // span's first field would be taken for message text. It is removed again from the message
        // below.
        std::string spaced(1, ' ');
        spaced += span.fields;
        const SplitLine split = split_fields(spaced);
        const std::string message =
            scrub_free_text(sc, std::string_view(split.message).substr(split.message.empty() ? 0 : 1));
        append_scrubbed_free_text(sc, out, span.name);
        out += '{';
        out += message;
        for (const auto& f : split.fields) {
          // The space goes between fields only, not straight after the opening brace.
          if (!out.ends_with('{')) out += ' ';
          scrub_field(sc, out, f.key, f.value);
        }
        out += "}:";
      }
      scrub_event(sc, out, std::string_view(line).substr(pos));
    }
  }
  // Without a level or a complete span, the header is scrubbed as part of the message.
  if (!spans_read) scrub_event(sc, out, line);
  // Must follow all scrubbing of this line: once the marks are angle brackets, is_marker can no
  // longer be relied on to find them.
  render_marks(out, start);
  const std::string_view written = std::string_view(out).substr(start);
  if (written.size() <= max_scrubbed_line_chars || count_chars(written) <= max_scrubbed_line_chars) return;
  // A copy is needed because `out` is shortened back to the line's start before the cut text is
  // added. The note comes on top of the limit, so a cut line can be up to six characters longer.
  std::string whole(written);
  out.resize(start);
  out += cut_text(std::move(whole), max_scrubbed_line_chars).first;
  out += " (cut)";
}

}  // namespace

std::string scrub_log_line(Scrubber& sc, std::string_view raw) {
  std::string out;
  append_scrubbed_line(sc, out, raw);
  return out;
}

// Blank lines in the middle are kept, but a final newline is not: "a\n\nb\n" gives "a\n\nb". Empty
// text gives an empty result.
std::string scrub_log(Scrubber& sc, std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  while (!text.empty()) {
    const auto feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    // Only a carriage return right before the newline is taken off here; others go with the
    // control characters when the line is cleaned.
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // `first` is needed because an empty `out` does not prove that no line was written: the first
    // line may be blank.
    if (!first) out += '\n';
    first = false;
    append_scrubbed_line(sc, out, line);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return out;
}

}  // namespace quorvel::mesh::scrub
