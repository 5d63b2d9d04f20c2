/*
 * Copies text and replaces what could identify someone or reveal a secret, such as passwords,
 * addresses, hosts, paths and quoted text. append_scrubbed_free_text first has the Scrubber
 * replace the names it knows, then walks from left to right and asks the recognisers wherever
 * something may start. The first match wins and says how many bytes it consumes, so the order of
 * the recognisers is part of the rules. Plain words take a shorter route through plain_word, which
 * has to agree with the full list in scrub_text_at. The Scrubber supplies the pseudonyms, and a
 * RunAhead per text saves hopeless tries.
 */
#include "mesh/scrub/free_text.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "mesh/scrub/path_text.hpp"
#include "mesh/scrub/text_chars.hpp"

namespace quorvel::mesh::scrub {

namespace {

using namespace std::string_view_literals;

using Found = std::optional<Match>;

// A match that leaves the text as it is. Unlike nullopt it consumes the n bytes, so no later
// recogniser gets to see them.
Found keep(std::size_t n) { return Match{n, {}, true}; }

// Counts the whole run, however long, so a comparison with an exact length also rejects longer
// runs. At or past the end of the text the result is 0.
std::size_t hex_run(std::string_view s, std::size_t i) {
  std::size_t e = i;
  while (e < s.size() && is_hex_digit(byte_at(s, e))) ++e;
  return e - i;
}

// Decodes a full character, so a letter beyond ASCII also keeps a match from ending inside a word.
// The end of the text counts as the end of a word.
bool ends_word_at(std::string_view s, std::size_t e) { return e >= s.size() || !is_alphanumeric(code_point_at(s, e)); }

// Where the run of characters from i that pass `keep` ends.
template <typename Keep>
std::size_t run_end(std::string_view s, std::size_t i, Keep&& keep) {
  while (i < s.size() && keep(code_point_at(s, i))) i = next_char(s, i);
  return i;
}

// -- earlier replacement, timestamp --------------------------------------

Found earlier_replacement(std::string_view s, std::size_t i) {
  // Text between the marks was put there by an earlier scrub. Keeping it stops a second pass from
  // replacing a replacement.
  const std::size_t from = i + begin_mark_utf8.size();
  std::size_t e = from;
  while (e < s.size() && (is_ascii_letter(byte_at(s, e)) || is_digit(byte_at(s, e)) || s[e] == '_' || s[e] == '-')) ++e;
  // An empty name or a missing end mark means that this is no replacement, and the other
  // recognisers get their turn.
  if (e == from || e >= s.size() || !mark_at(s, e, end_mark_utf8)) return std::nullopt;
  return keep(e + end_mark_utf8.size() - i);
}

Found timestamp(std::string_view s, std::size_t i) {
  // A "d" stands for a digit, any other character for itself. The 19 characters are checked for
  // form, not for valid months or hours.
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd";
  if (s.size() - i < shape.size()) return std::nullopt;
  // Most numbers fail at the first dash.
  if (s[i + 4] != '-') return std::nullopt;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    const char c = s[i + k];
    if (shape[k] == 'd' ? !is_digit(c) : c != shape[k]) return std::nullopt;
  }
  std::size_t e = i + shape.size();
  // The fraction needs a digit after the dot, so a full stop that ends a sentence stays outside.
  // With ".123" and "Z" the match is 19 + 4 + 1 = 24 bytes long.
  if (e + 1 < s.size() && s[e] == '.' && is_digit(s[e + 1])) {
    ++e;
    while (e < s.size() && is_digit(s[e])) ++e;
  }
  if (e < s.size() && s[e] == 'Z') ++e;
  return keep(e - i);
}

// -- secrets after a keyword ---------------------------------------------

enum class SecretWord { none, password, scheme, token };

// Keywords are at most 13 ASCII characters: packed into two integers they
// compare without a call, which matters as every word is looked up.
struct PackedWord {
  // The first eight characters go into low and the rest into high. Unused bytes stay zero, so
  // "pass" and "password" differ.
  std::uint64_t low = 0, high = 0;
  bool operator==(const PackedWord&) const = default;
};
// The first character lands in the lowest byte: "pin" gives 0x6E6970. Characters after the
// sixteenth are ignored, so callers have to limit the length themselves.
constexpr PackedWord pack(std::string_view w) {
  PackedWord p;
  for (std::size_t k = 0; k < w.size() && k < 16; ++k) {
    const auto byte = static_cast<std::uint64_t>(static_cast<unsigned char>(w[k]));
    if (k < 8)
      p.low |= byte << (8 * k);
    else
      p.high |= byte << (8 * (k - 8));
  }
  return p;
}

struct Keyword {
  PackedWord word;
  SecretWord kind;
};
// The kind decides how a value is introduced and where it ends. An entry must be in lower case,
// start with a letter that the switch in secret_after_keyword lets through, and have at most 13
// characters, or it is never found.
constexpr std::array<Keyword, 27> keywords{{
    {pack("pwd"), SecretWord::password},        {pack("psk"), SecretWord::password},
    {pack("passwd"), SecretWord::password},     {pack("password"), SecretWord::password},
    {pack("passcode"), SecretWord::password},   {pack("passwort"), SecretWord::password},
    {pack("passphrase"), SecretWord::password}, {pack("authorization"), SecretWord::password},
    {pack("basic"), SecretWord::scheme},        {pack("bearer"), SecretWord::scheme},
    {pack("otp"), SecretWord::token},           {pack("pin"), SecretWord::token},
    {pack("key"), SecretWord::token},           {pack("pass"), SecretWord::token},
    {pack("ssid"), SecretWord::token},          {pack("token"), SecretWord::token},
    {pack("secret"), SecretWord::token},        {pack("apikey"), SecretWord::token},
    {pack("ticket"), SecretWord::token},        {pack("cookie"), SecretWord::token},
    {pack("api_key"), SecretWord::token},       {pack("api-key"), SecretWord::token},
    {pack("auth_token"), SecretWord::token},    {pack("private_key"), SecretWord::token},
    {pack("access_token"), SecretWord::token},  {pack("refresh_token"), SecretWord::token},
    {pack("client_secret"), SecretWord::token},
}};

// Per first letter, the lengths its keywords have: a word of another length
// needs no look at the table.
constexpr auto keyword_lengths = [] {
  // One bit mask per letter, where bit n stands for a keyword of n characters. For "b" these are
  // basic and bearer, so bits 5 and 6 are set and the mask is 0x60.
  std::array<std::uint16_t, 26> lengths{};
  for (const auto& k : keywords) {
    const auto first = static_cast<unsigned char>(k.word.low & 0xFF);
    // The length is recovered by counting bytes until the packed value is used up: authorization
    // has 8 in low and 5 in high, which makes 13.
    std::size_t n = 0;
    for (std::uint64_t w = k.word.low; w != 0 && n < 8; w >>= 8) ++n;
    for (std::uint64_t w = k.word.high; w != 0; w >>= 8) ++n;
    lengths[first - 'a'] |= static_cast<std::uint16_t>(1u << n);
  }
  return lengths;
}();

// Whether an ASCII letter followed by len - 1 word characters may be one of
// the keywords.
bool may_be_keyword(unsigned char first, std::size_t len) {
  // Lengths from 16 on are ruled out before the shift, as the masks have 16 bits. The first
  // character must be an ASCII letter, or the index would leave the table. A yes is no proof:
  // "port" passes because "pass" has four letters too, while "panic" fails.
  return len < 16 && (keyword_lengths[ascii_lower(first) - 'a'] >> len & 1) != 0;
}

// Expects the word in lower case already, as the packed values are compared exactly.
SecretWord secret_word(std::string_view w) {
  const PackedWord p = pack(w);
  for (const auto& k : keywords)
    if (k.word == p) return k.kind;
  return SecretWord::none;
}

// Reads one word, looks it up, finds where its value starts and replaces the value up to its end.
// The keyword and what separates it from the value stay readable.
Found secret_after_keyword(std::string_view s, std::size_t i) {
  // Every keyword begins with one of these letters: most words stop here.
  switch (ascii_lower(byte_at(s, i))) {
    case U'a':
    case U'b':
    case U'c':
    case U'k':
    case U'o':
    case U'p':
    case U'r':
    case U's':
    case U't':
      break;
    default:
      return std::nullopt;
  }
  std::size_t e = i;
  // Filling stops at 14 characters, one more than the longest keyword, which is enough to tell
  // that the word is too long.
  char word[16];
  std::size_t word_size = 0;
  while (e < s.size()) {
    const unsigned char b = byte_at(s, e);
    if (b < 0x80) {
      if (!(is_ascii_letter(b) || is_digit(b) || b == '_' || b == '-')) break;
      if (word_size <= 13) word[word_size++] = static_cast<char>(ascii_lower(b));
      ++e;
    } else {
      if (!is_alphanumeric(code_point_at(s, e))) break;
      // A letter beyond ASCII is stored as a byte that no keyword contains. It counts towards the
      // length but can never complete a keyword.
      if (word_size <= 13) word[word_size++] = '\x01';
      e = next_char(s, e);
    }
    // Longer than every keyword: the rest need not be read.
    if (word_size > 13) return std::nullopt;
  }
  if (word_size > 13 || !may_be_keyword(byte_at(s, i), word_size)) return std::nullopt;
  const std::string_view w(word, word_size);
  const SecretWord kind = secret_word(w);
  if (kind == SecretWord::none) return std::nullopt;
  std::size_t p = e;
  while (p < s.size() && s[p] == ' ') ++p;
  const bool spaced = p > e;
  auto skip_spaces = [&](std::size_t at) {
    while (at < s.size() && s[at] == ' ') ++at;
    return at;
  };
  // A value may follow a scheme after a space ("Bearer x"), any keyword after ":" or "=", a
  // password word after "is ", and ssid directly. Other keywords need two dashes in front and a
  // space behind, as in "--token x". Without one of these the word is ordinary prose.
  std::size_t start;
  if (kind == SecretWord::scheme && spaced)
    start = p;
  else if (p < s.size() && (s[p] == ':' || s[p] == '='))
    start = skip_spaces(p + 1);
  else if (kind == SecretWord::password && s.substr(p).starts_with("is "))
    start = skip_spaces(p + 3);
  else if (w == "ssid")
    start = p;
  else if (i >= 2 && s[i - 1] == '-' && s[i - 2] == '-' && spaced)
    start = p;
  else
    return std::nullopt;
  std::size_t end = start;
  // Passwords may contain spaces, so the value runs on to a quote, comma or semicolon, even across
  // line breaks. "password: a b, c" loses "a b". Other values end at white space or a closing
  // parenthesis too.
  if (kind == SecretWord::password) {
    while (end < s.size() && s[end] != '"' && s[end] != '\'' && s[end] != ',' && s[end] != ';') ++end;
  } else {
    end = run_end(s, start, [](char32_t c) {
      return !is_unicode_space(c) && c != U'"' && c != U'\'' && c != U',' && c != U';' && c != U')';
    });
  }
  // A value in quotes ends where it starts, so there is no match here and scrub_quoted takes it
  // when the walk reaches the quote. A value that begins with a mark has been replaced already.
  if (end == start || mark_at(s, start, begin_mark_utf8)) return std::nullopt;
  std::string out(s.substr(i, start - i));
  out += removed_mark;
  return Match{end - i, std::move(out)};
}

// -- byte lists, hex groups ----------------------------------------------

bool byte_piece(std::string_view p) {
  // Dots that stand for left-out bytes count as a piece, so shortened dumps are recognised as
  // well.
  if (p == ".." || p.starts_with("\u2026")) return true;
  if (p.size() == 2 && is_hex_digit(p[0]) && is_hex_digit(p[1])) return true;
  if (p.size() > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    // Leading zeros do not count, but one digit always remains: 0x00ff is a byte, 0x1ff is not.
    std::string_view h = p.substr(2);
    while (h.size() > 1 && h[0] == '0') h.remove_prefix(1);
    return h.size() <= 2 && std::all_of(h.begin(), h.end(), [](char c) { return is_hex_digit(c); });
  }
  if (!p.empty() && p[0] == '+') p.remove_prefix(1);
  // At most three digits get through, so the sum below cannot overflow. Then 255 passes and 256
  // does not.
  if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char c) { return is_digit(c); })) return false;
  unsigned v = 0;
  for (char c : p) v = v * 10 + (c - '0');
  return v <= 255;
}

// Expects "[" at i. One piece that is no byte rejects the whole list, and an empty list fails
// because its single piece is empty.
Found byte_list(std::string_view s, std::size_t i) {
  const auto close = s.find(']', i + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view inner = s.substr(i + 1, close - i - 1);
  int pieces = 0;
  while (true) {
    const auto comma = inner.find(',');
    if (!byte_piece(trim_space(inner.substr(0, comma)))) return std::nullopt;
    ++pieces;
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  // Lists of up to three numbers stay as they are. "[1, 2, 3, 4]" is the shortest kind that is
  // replaced.
  if (pieces < 4) return std::nullopt;
  return Match{close + 1 - i, "[\u2026 bytes]"};
}

// Takes groups of two or four hex digits parted by one kind of separator, as in dumps and
// fingerprints.
Found hex_groups(Scrubber& sc, std::string_view s, std::size_t i) {
  const std::size_t len = hex_run(s, i);
  if ((len != 2 && len != 4) || i + len >= s.size()) return std::nullopt;
  const char sep = s[i + len];
  if (sep != '.' && sep != ' ') return std::nullopt;
  std::size_t end = i + len, groups = 1;
  bool letter = false, digits_only = true;
  auto look = [&](std::size_t from) {
    for (std::size_t k = from; k < from + len; ++k)
      if (!is_digit(s[k])) letter = true, digits_only = false;
  };
  look(i);
  // hex_run measures the full run, so a group of another length ends the sequence instead of being
  // cut.
  while (end + 1 < s.size() && s[end] == sep && hex_run(s, end + 1) == len) {
    look(end + 1);
    end += 1 + len;
    ++groups;
  }
  if (!ends_word_at(s, end)) return std::nullopt;
  // With a letter among them at least 16 digits are needed: eight pairs or four groups of four.
  // Digits alone count from four groups of four, never as pairs, so a dotted IPv4 address with
  // two-digit parts is left to ipv4_address.
  if (!((letter && groups * len > 15) || (digits_only && len == 4 && groups >= 4))) return std::nullopt;
  return Match{end - i, sc.pseudonym("id", s.substr(i, end - i))};
}

// -- addresses -------------------------------------------------------------

std::optional<std::uint32_t> parse_ipv4(std::string_view t) {
  // The parts are shifted in from the left, so the first one ends up in the top byte, as
  // label_ipv4 expects.
  std::uint32_t out = 0;
  int parts = 0;
  std::size_t k = 0;
  while (true) {
    std::size_t d = k;
    // Four digits at most are read, which keeps v small. Leading zeros are accepted up to that
    // width, and a fifth digit is refused below.
    unsigned v = 0;
    while (d < t.size() && is_digit(t[d]) && d - k < 4) v = v * 10 + (t[d++] - '0');
    if (d == k || v > 255) return std::nullopt;
    if (d < t.size() && is_digit(t[d])) return std::nullopt;
    out = (out << 8) | v;
    ++parts;
    if (d == t.size()) break;
    // Refuses anything but a dot after a part and also a dot after the fourth, so version numbers
    // of five parts are not taken for addresses.
    if (t[d] != '.' || parts == 4) return std::nullopt;
    k = d + 1;
  }
  if (parts != 4) return std::nullopt;
  return out;
}

bool parse_ipv6(std::string_view t, unsigned char (&out)[16]) {
  // The limit of 45 characters leaves room for the terminating zero in buf, which inet_pton needs
  // because a string_view has none.
  if (t.size() < 2 || t.size() > 45) return false;
  char buf[46];
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (byte_at(t, k) >= 0x80) return false;
    buf[k] = t[k];
  }
  buf[t.size()] = 0;
  return ::inet_pton(AF_INET6, buf, out) == 1;
}

// A domain without a dot is enough, so "user@host" is caught as well.
Found email(Scrubber& sc, std::string_view s, std::size_t i) {
  const std::size_t e = run_end(s, i, [](char32_t c) {
    return is_alphanumeric(c) || c == U'%' || c == U'+' || c == U'-' || c == U'.' || c == U'_';
  });
  if (e == i || e >= s.size() || s[e] != '@') return std::nullopt;
  // Dots and dashes at the end are given back to the text, because they usually belong to the
  // sentence.
  std::size_t d =
      run_end(s, e + 1, [](char32_t c) { return is_alphanumeric(c) || c == U'-' || c == U'.' || c == U'_'; });
  while (d > e + 1 && (s[d - 1] == '-' || s[d - 1] == '.')) --d;
  if (d == e + 1) return std::nullopt;
  return Match{d - i, sc.pseudonym("email", s.substr(i, d - i))};
}

Found hardware_address(Scrubber& sc, std::string_view s, std::size_t i) {
  // The form with three groups of four digits: 4 + 1 + 4 + 1 + 4 = 14 characters, with the dots at
  // offsets 4 and 9.
  if (hex_run(s, i) == 4 && i + 14 <= s.size() && s[i + 4] == '.' && hex_run(s, i + 5) == 4 && s[i + 9] == '.' &&
      hex_run(s, i + 10) == 4 && ends_word_at(s, i + 14))
    return Match{14, sc.pseudonym("mac", s.substr(i, 14))};
  std::size_t pos = i, groups = 0;
  bool all_two = true;
  char sep = 0;
  while (true) {
    const std::size_t len = hex_run(s, pos);
    if (len == 0 || len > 2) return std::nullopt;
    all_two &= len == 2;
    ++groups;
    pos += len;
    // The first separator found is binding for the rest. It is consumed only when a hex digit
    // follows, so a trailing colon stays in the text.
    if (pos + 1 < s.size() && (sep ? s[pos] == sep : (s[pos] == ':' || s[pos] == '-')) && is_hex_digit(s[pos + 1])) {
      sep = s[pos];
      ++pos;
      continue;
    }
    break;
  }
  if (!ends_word_at(s, pos)) return std::nullopt;
  // Six groups are a hardware address, even with single digits. Seven or more need two digits each
  // and count as an identifier. Eight single digits with colons therefore fall through to
  // ipv6_address, which is asked next.
  if (groups == 6) return Match{pos - i, sc.pseudonym("mac", s.substr(i, pos - i))};
  if (groups >= 7 && all_two) return Match{pos - i, sc.pseudonym("id", s.substr(i, pos - i))};
  return std::nullopt;
}

Found ipv6_address(Scrubber& sc, std::string_view s, std::size_t i) {
  std::size_t e = i, colons = 0;
  while (e < s.size() && (is_hex_digit(s[e]) || s[e] == ':' || s[e] == '.')) colons += s[e++] == ':';
  // Fewer than two colons cannot be IPv6, which rules out a time such as 12:30 early.
  if (colons < 2 || e - i < 2) return std::nullopt;
  unsigned char bytes[16];
  std::size_t len = 0;
  if (s[e - 1] != '.' && ends_word_at(s, e) && parse_ipv6(s.substr(i, e - i), bytes)) {
    len = e - i;
  } else {
    // When the whole run is no address, shorter beginnings are tried, the longest first. This
    // separates an address from a colon or full stop behind it. Longer beginnings than 45 would be
    // refused by parse_ipv6 anyway.
    for (std::size_t n = std::min<std::size_t>(e - i - 1, 45); n >= 2; --n) {
      if (s[i + n - 1] == '.') continue;
      if (parse_ipv6(s.substr(i, n), bytes)) {
        len = n;
        break;
      }
    }
  }
  if (len == 0) return std::nullopt;
  std::size_t end = i + len;
  // The zone after "%" names an interface. It is consumed with the address but does not appear in
  // the label.
  if (end + 1 < s.size() && s[end] == '%') {
    const std::size_t z =
        run_end(s, end + 1, [](char32_t c) { return is_alphanumeric(c) || c == U'-' || c == U'.' || c == U'_'; });
    if (z > end + 1) end = z;
  }
  // A shortened match may have stopped inside a word, in which case it is dropped.
  if (!ends_word_at(s, end)) return std::nullopt;
  // The label is made from the parsed bytes, so two spellings of one address get the same label.
  return Match{end - i, label_ipv6(sc, bytes)};
}

Found ipv4_address(Scrubber& sc, std::string_view s, std::size_t i) {
  std::size_t e = i;
  while (e < s.size() && (is_digit(s[e]) || s[e] == '.')) ++e;
  while (e > i && s[e - 1] == '.') --e;
  // Dots at the end have been cut off by now, and what remains must be exactly one address.
  const auto address = parse_ipv4(s.substr(i, e - i));
  if (!address || !ends_word_at(s, e)) return std::nullopt;
  std::string text = label_ipv4(sc, *address);
  // A prefix length such as "/24" is copied behind the label, with at most two digits.
  if (e + 1 < s.size() && s[e] == '/' && is_digit(s[e + 1])) {
    std::size_t p = e + 2;
    if (p < s.size() && is_digit(s[p])) ++p;
    text += s.substr(e, p - e);
    e = p;
  }
  return Match{e - i, std::move(text)};
}

Found uuid(Scrubber& sc, std::string_view s, std::size_t i) {
  // The digits add up to 32, and four dashes make the 36 characters used below. Since hex_run
  // counts full runs, a last group of 13 digits fails.
  constexpr std::array<std::size_t, 5> runs{8, 4, 4, 4, 12};
  std::size_t pos = i;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    if (k > 0) {
      if (pos >= s.size() || s[pos] != '-') return std::nullopt;
      ++pos;
    }
    if (hex_run(s, pos) != runs[k]) return std::nullopt;
    pos += runs[k];
  }
  return Match{36, sc.pseudonym("id", s.substr(i, 36))};
}

Found hex_number(std::string_view s, std::size_t i) {
  // Expects "0" at i and takes a lower-case "x" only.
  if (i + 2 >= s.size() || s[i + 1] != 'x') return std::nullopt;
  const std::size_t len = hex_run(s, i + 2);
  const std::size_t e = i + 2 + len;
  if (len == 0 || (e < s.size() && is_word_char(code_point_at(s, e)))) return std::nullopt;
  // Up to eight digits, the width of a 32-bit value, stay readable, which keeps error codes
  // useful. From nine on the digits are hidden, leading zeros included in the count.
  if (len > 8) return Match{e - i, "0x\u2026"};
  return keep(e - i);
}

Found hex_identifier(Scrubber& sc, std::string_view s, std::size_t i) {
  const std::size_t len = hex_run(s, i);
  // The run must be a whole word of at least eight digits.
  if (len < 8 || (i + len < s.size() && is_word_char(code_point_at(s, i + len)))) return std::nullopt;
  const std::string_view run = s.substr(i, len);
  // Plain decimal numbers stay, so 12345678 is kept while a run with a letter in it gets a
  // pseudonym.
  if (std::all_of(run.begin(), run.end(), [](char c) { return is_digit(c); })) return std::nullopt;
  return Match{len, sc.pseudonym("id", run)};
}

Found long_token(std::string_view s, std::size_t i) {
  std::size_t e = i;
  while (e < s.size() && (is_ascii_letter(byte_at(s, e)) || is_digit(s[e]) || s[e] == '%' || s[e] == '+' ||
                          s[e] == '-' || s[e] == '/' || s[e] == '=' || s[e] == '_'))
    ++e;
  while (e > i && (s[e - 1] == '-' || s[e - 1] == '_' || s[e - 1] == '/' || s[e - 1] == '%')) --e;
  // Twelve characters are the minimum, counted after the trailing dashes, underscores, slashes and
  // percent signs have been cut off.
  if (e - i <= 11) return std::nullopt;
  if (looks_like_words(s.substr(i, e - i))) return std::nullopt;
  // The fixed mark is used instead of a pseudonym, so equal tokens cannot be linked in the result.
  return Match{e - i, std::string(removed_mark)};
}

// -- web addresses -----------------------------------------------------------

constexpr std::string_view own_web_domain = "quorvel.dev";
constexpr std::string_view code_host = "code.quorvel.org";
// The slash at the end keeps repositories whose names merely begin the same way from matching. It
// is compared with a lower-cased path, so it must be in lower case itself.
constexpr std::string_view own_repository = "/quorvel/quorvel/";

// Replaces the host part of a web address. Hosts that may stay and earlier replacements are
// checked first, then numeric addresses, so a pseudonym for a host name is the last resort.
std::string host_replacement(Scrubber& sc, std::string_view host) {
  if (host.empty()) return {};
  if (is_kept_domain(host) || is_marker(host)) return std::string(host);
  if (auto v4 = parse_ipv4(host)) return label_ipv4(sc, *v4);
  std::string_view bare = host;
  // Each bracket is removed on its own, so a host with just one of them is still parsed.
  if (!bare.empty() && bare.front() == '[') bare.remove_prefix(1);
  if (!bare.empty() && bare.back() == ']') bare.remove_suffix(1);
  bare = bare.substr(0, bare.find('%'));
  unsigned char bytes[16];
  if (parse_ipv6(bare, bytes)) {
    // The brackets are put back, because a port appended to an IPv6 address could not be told
    // apart without them.
    std::string bracketed(1, '[');
    bracketed += label_ipv6(sc, bytes);
    bracketed += ']';
    return bracketed;
  }
  if (ascii_lower(host) == "localhost") return std::string(host);
  return sc.pseudonym("host", host);
}

Found web_address(Scrubber& sc, std::string_view s, std::size_t i) {
  std::size_t e = i;
  while (e < s.size() &&
         (is_ascii_letter(byte_at(s, e)) || is_digit(s[e]) || s[e] == '+' || s[e] == '-' || s[e] == '.'))
    ++e;
  if (!s.substr(e).starts_with("://")) return std::nullopt;
  const std::size_t body_start = e + 3;
  std::size_t body_end = run_end(s, body_start, [](char32_t c) {
    return !is_unicode_space(c) && c != U'"' && c != U'\'' && c != U'<' && c != U'>' && c != U'`';
  });
  while (body_end > body_start && std::string_view("),.:;]}").find(s[body_end - 1]) != std::string_view::npos)
    --body_end;
  const std::string_view body = s.substr(body_start, body_end - body_start);
  const std::size_t auth_end = std::min(body.find_first_of("#/?"), body.size());
  std::string_view authority = body.substr(0, auth_end);
  const std::string_view path_part = body.substr(auth_end);
  // User name and password in front of the last "@" are dropped and never reach the result.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    const std::size_t host_len = close == std::string_view::npos ? authority.size() : close + 1;
    host = authority.substr(0, host_len);
    port = authority.substr(host_len);
  } else if (std::count(authority.begin(), authority.end(), ':') == 1) {
    const auto colon = authority.find(':');
    const std::string_view digits = authority.substr(colon + 1);
    // What follows the colon is copied as a port only if it is all digits. Otherwise it stays part
    // of the host and is replaced with it.
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return is_digit(c); })) {
      host = authority.substr(0, colon);
      port = authority.substr(colon);
    }
  }
  const std::string_view path = path_part.substr(0, std::min(path_part.find_first_of("?#"), path_part.size()));
  const std::string lower_host = lower_case(host);
  const std::string lower_path = ascii_lower(path_part);
  // A subdomain counts only with a dot right before the domain, so a longer name that merely ends
  // in the same letters does not.
  const bool own_site = lower_host == own_web_domain ||
                        (lower_host.size() > own_web_domain.size() && lower_host.ends_with(own_web_domain) &&
                         lower_host[lower_host.size() - own_web_domain.size() - 1] == '.');
  const bool kept_link =
      (own_site && (lower_path.starts_with("/updates/") || lower_path.starts_with("/download/") ||
                    lower_path.starts_with("/downloads/") || lower_path.starts_with("/releases/"))) ||
      (lower_host == code_host && lower_path.starts_with(own_repository));
  std::string path_text;
  if (path == "/") {
    path_text = "/";
  } else if (!path.empty()) {
    // Even in a kept link the path survives only if every segment is shorter than 40 characters
    // and looks like words. One that fails hides the whole path, since a token could sit in any of
    // them. Empty segments, like the one before the first slash, are skipped.
    bool keep_path = kept_link;
    std::string_view rest = path;
    while (keep_path && !rest.empty()) {
      const auto slash = rest.find('/');
      const std::string_view seg = rest.substr(0, slash);
      if (!seg.empty() && (seg.size() >= 40 || !looks_like_words(seg))) keep_path = false;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    path_text = keep_path ? std::string(path) : "/\u2026";
  }
  std::string out(s.substr(i, e - i));
  out += "://";
  out += host_replacement(sc, host);
  out += port;
  out += path_text;
  // Query and fragment together become one ellipsis, also when there is only a fragment.
  if (body.find_first_of("?#") != std::string_view::npos) out += "?\u2026";
  return Match{body_end - i, std::move(out)};
}

// -- quotes --------------------------------------------------------------------

struct Quote {
  // other_close is a second character that may close the quote, with 0 for none. With apostrophe
  // set, the closing character also occurs inside words and closes only at the end of one. With
  // escapes set, a backslash hides the character after it.
  char32_t open, close, other_close;
  bool apostrophe;
  bool escapes;
};
// Apart from the three ASCII quotes, no opening character lies below 0xAB. The early exits in
// scrub_quoted rely on this, so an addition below that value needs a change there.
constexpr std::array<Quote, 13> quotes{{
    {0x22, 0x22, 0, false, true},
    {0x27, 0x27, 0, true, false},
    {0x60, 0x60, 0, false, false},
    {0xFF02, 0xFF02, 0, false, false},
    {0xAB, 0xBB, 0, false, false},
    {0xBB, 0xAB, 0, false, false},
    {0x2018, 0x2019, 0, true, false},
    {0x201A, 0x2019, 0, true, false},
    {0x201C, 0x201D, 0, false, false},
    {0x201E, 0x201D, 0x201C, false, false},
    {0x2039, 0x203A, 0, false, false},
    {0x300C, 0x300D, 0, false, false},
    {0x300E, 0x300F, 0, false, false},
}};

}  // namespace

// Replaces what stands between two quotes by one pseudonym and keeps the quotes themselves.
Found scrub_quoted(Scrubber& sc, std::string_view s, std::size_t i) {
  const unsigned char lead = byte_at(s, i);
  if (lead != 0x22 && lead != 0x27 && lead != 0x60 && lead < 0x80) return std::nullopt;
  const char32_t c = code_point_at(s, i);
  if (c != 0x22 && c != 0x27 && c != 0x60 && c < 0xAB) return std::nullopt;
  const Quote* q = nullptr;
  for (const auto& candidate : quotes)
    if (candidate.open == c) q = &candidate;
  if (!q) return std::nullopt;
  const std::size_t inner_start = next_char(s, i);
  std::size_t close = std::string_view::npos;
  for (std::size_t k = inner_start; k < s.size(); k = next_char(s, k)) {
    if (q->escapes && s[k] == '\\') {
      // Moves to the escaped character, and the loop's own step then moves past it, so an escaped
      // quote does not close the text.
      k = next_char(s, k);
      if (k >= s.size()) break;
      continue;
    }
    const char32_t at = code_point_at(s, k);
    if (at != q->close && (q->other_close == 0 || at != q->other_close)) continue;
    // In 'don't' the middle mark is followed by a letter and is passed over, while the last one
    // closes.
    if (q->apostrophe && !ends_word_at(s, next_char(s, k))) continue;
    close = k;
    break;
  }
  // A single quote that is never closed is more likely an apostrophe, so it is no match. Other
  // quotes reach to the end of the text, which also covers lines that were cut off.
  if (close == std::string_view::npos && (q->apostrophe || inner_start >= s.size())) return std::nullopt;
  const std::size_t inner_end = close == std::string_view::npos ? s.size() : close;
  const std::string_view inner = s.substr(inner_start, inner_end - inner_start);
  const std::string_view trimmed = trim_space(inner);
  std::string out(s.substr(i, inner_start - i));
  // Empty quotes and quotes around an earlier replacement are copied unchanged.
  if (trimmed.empty() || is_marker(trimmed))
    out += inner;
  else
    out += sc.pseudonym("text", inner);
  std::size_t end = s.size();
  if (close != std::string_view::npos) {
    end = next_char(s, close);
    out += s.substr(close, end - close);
  }
  return Match{end - i, std::move(out)};
}

// Most tokens are plain words followed by a space or a comma; of all the
// recognisers only a few can take such a word, and trying just those keeps
// long logs quick to scrub.
Found plain_word(Scrubber& sc, std::string_view s, std::size_t i, std::size_t end) {
  // The tries keep the order they have in scrub_text_at. A new recogniser that can match a bare
  // word has to be added here as well, because words followed by a space or comma never reach the
  // full list.
  const std::size_t len = end - i;
  // Only words of these lengths are read for hex digits.
  bool all_hex = len == 2 || len == 4 || len >= 8;
  for (std::size_t k = i; all_hex && k < end; ++k) all_hex = is_hex_digit(s[k]);
  // The word ends at `end`, where the keyword's word ends too.
  if (len <= 13 && is_ascii_letter(byte_at(s, i)) && may_be_keyword(byte_at(s, i), len))
    if (Found f = secret_after_keyword(s, i)) return f;
  if (all_hex && (len == 2 || len == 4) && end < s.size() && s[end] == ' ')
    if (Found f = hex_groups(sc, s, i)) return f;
  if (s[i] == '0')
    if (Found f = hex_number(s, i)) return f;
  if (len >= 8 && all_hex)
    if (Found f = hex_identifier(sc, s, i)) return f;
  if (len > 11)
    if (Found f = long_token(s, i)) return f;
  return std::nullopt;
}

namespace {

// What the text holds from a place up to the next ASCII byte that ends a
// path (white space, quotes, brackets and the like). No recogniser below the
// plain words reads past such a byte before it finds the character it needs
// (the "@" of an e-mail address, the "." of a host, the ":" of an address,
// the separator of a path), so where the rest of the run lacks it the
// recogniser cannot match. One walk serves every place of the run.
class RunAhead {
 public:
  // c is one of the characters looked for.
  bool holds(std::string_view s, std::size_t i, char c) {
    // What was read is remembered by position alone, so one RunAhead serves one text. A position
    // outside the covered range starts a new read.
    if (i < from_ || i >= to_) read(s, i);
    // The character must be one of the six in kinds; for another one the subtraction would give a
    // slot that does not exist.
    const std::size_t last = last_[kinds[static_cast<unsigned char>(c)] - first_looked_for];
    // Knowing the last position is enough for every place in the run. In "a.b:c" the dot is at 1
    // and the colon at 3, so from position 2 on there is a colon ahead but no dot.
    return last != none && last >= i;
  }

 private:
  static constexpr std::size_t none = std::string_view::npos;
  // Per byte: 0 goes on, 1 ends the run, and from 2 on the slot of a
  // character looked for.
  static constexpr unsigned char first_looked_for = 2;
  static constexpr auto kinds = [] {
    std::array<unsigned char, 256> k{};
    for (unsigned char c : std::string_view(" \t\n\v\f\r\"()*,;<>?`|")) k[c] = 1;
    const std::string_view looked_for = "/\\@:.-";
    // The slot follows from the position in this string, so its length has to match the size of
    // last_.
    for (std::size_t n = 0; n < looked_for.size(); ++n)
      k[static_cast<unsigned char>(looked_for[n])] = static_cast<unsigned char>(first_looked_for + n);
    return k;
  }();
  void read(std::string_view s, std::size_t i) {
    last_.fill(none);
    from_ = i;
    std::size_t e = i;
    for (; e < s.size(); ++e) {
      const unsigned char kind = kinds[byte_at(s, e)];
      if (kind == 1) break;
      if (kind != 0) last_[kind - first_looked_for] = e;
    }
    // An empty run is read again at its place: it covers nothing.
    to_ = e > i ? e : i;
  }
  // Both start at 0, an empty range, so the first question always reads.
  std::size_t from_ = 0, to_ = 0;
  std::array<std::size_t, 6> last_{};
};

Found scrub_text_at(Scrubber& sc, std::string_view s, std::size_t i, RunAhead& ahead);

}  // namespace

Found scrub_text(Scrubber& sc, std::string_view s, std::size_t i) {
  // Starts without anything remembered, so calls for many places of one text read the run anew
  // each time.
  RunAhead ahead;
  return scrub_text_at(sc, s, i, ahead);
}

namespace {

// Tries the recognisers at one place, which must not lie inside a word. The narrower forms come
// first: web addresses before the e-mail form inside them, hardware addresses before IPv6, IPv4
// before host names. Hex identifiers come before long tokens, so they get a pseudonym that can be
// compared instead of the fixed mark.
Found scrub_text_at(Scrubber& sc, std::string_view s, std::size_t i, RunAhead& ahead) {
  const unsigned char lead = byte_at(s, i);
  if (lead == ' ') return std::nullopt;
  if (is_ascii_letter(lead) || is_digit(lead)) {
    std::size_t end = i + 1;
    while (end < s.size() && is_ascii_word_byte(byte_at(s, end))) ++end;
    // The end of the text counts as a space, so a last word is a plain word too.
    const char next = end < s.size() ? s[end] : ' ';
    if (next == ' ' || next == ',' || next == ';' || next == ')' || next == '\t') return plain_word(sc, s, i, end);
    // A word that ends a clause ("failed: ") is no address, path or host.
    if (next == ':' && (end + 1 == s.size() || s[end + 1] == ' ')) return plain_word(sc, s, i, end);
  }
  const char32_t c = code_point_at(s, i);
  const bool ascii_alnum = is_ascii_letter(c) || is_digit(c);
  const bool hex = is_hex_digit(c);
  Found f;
  if (c == begin_mark && (f = earlier_replacement(s, i))) return f;
  if (is_digit(c) && (f = timestamp(s, i))) return f;
  // Quotes open with one of three ASCII bytes or past ASCII.
  if ((lead == '"' || lead == '\'' || lead == '`' || lead >= 0x80) && (f = scrub_quoted(sc, s, i))) return f;
  const bool letter = is_ascii_letter(c) || (c >= 0x80 && is_letter(c));
  if (letter && (f = secret_after_keyword(s, i))) return f;
  if (c == U'[' && (f = byte_list(s, i))) return f;
  if (hex && (f = hex_groups(sc, s, i))) return f;
  // These answers spare the costly recognisers below: without a colon ahead there is no web or
  // IPv6 address, without a dot no IPv4 address or host, without a dash no UUID.
  const bool colon = ahead.holds(s, i, ':'), dot = ahead.holds(s, i, '.'), dash = ahead.holds(s, i, '-');
  if (colon && is_ascii_letter(c) && (f = web_address(sc, s, i))) return f;
  if (ahead.holds(s, i, '@') && (is_alphanumeric(c) || c == U'%' || c == U'+' || c == U'-' || c == U'.' || c == U'_') &&
      (f = email(sc, s, i)))
    return f;
  // Any of the three characters can separate the groups of a hardware address.
  if ((colon || dot || dash) && (c == U':' || hex) && (f = hardware_address(sc, s, i))) return f;
  if (colon && (c == U':' || hex) && (f = ipv6_address(sc, s, i))) return f;
  if (dot && is_digit(c) && (f = ipv4_address(sc, s, i))) return f;
  if (dash && hex && (f = uuid(sc, s, i))) return f;
  if ((c == U'~' || ahead.holds(s, i, '/') || ahead.holds(s, i, '\\')) && (f = scrub_path_token(s, i))) return f;
  if (c == U'0' && (f = hex_number(s, i))) return f;
  if (dot && (ascii_alnum || (c >= 0x80 && is_alphanumeric(c))) && (f = scrub_host(sc, s, i))) return f;
  if (ascii_alnum && (f = hex_identifier(sc, s, i))) return f;
  if (ascii_alnum && (f = long_token(s, i))) return f;
  return std::nullopt;
}

}  // namespace

std::string scrub_free_text(Scrubber& sc, std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  append_scrubbed_free_text(sc, out, text);
  return out;
}

void append_scrubbed_free_text(Scrubber& sc, std::string& out, std::string_view text) {
  // s may point into this string, so it has to live as long as the loop runs.
  std::string replaced;
  const std::string_view s = sc.replace_known_names(text, replaced);
  RunAhead ahead;
  std::size_t i = 0;
  // True while the character before i belongs to a word. Then no recogniser but that for quotes
  // may start, or the tail of a word could be taken for an address or a token.
  bool after_alphanumeric = false;
  while (i < s.size()) {
    const unsigned char lead = byte_at(s, i);
    // Spaces, and after a word any ASCII byte but the quotes that may follow
    // one, start nothing: they are copied as they are.
    if (lead == ' ' || (after_alphanumeric && lead < 0x80 && lead != '"' && lead != '`' && !is_ascii_letter(lead) &&
                        !is_digit(lead))) {
      // The spaces after it too.
      std::size_t end = i + 1;
      while (end < s.size() && s[end] == ' ') ++end;
      out.append(s, i, end - i);
      i = end;
      after_alphanumeric = false;
      continue;
    }
    // A plain word (an ASCII word followed by a space, a comma and the
    // like) is read once: only the recognisers of plain words look at it,
    // and when none takes it it is copied whole.
    if (!after_alphanumeric && (is_ascii_letter(lead) || is_digit(lead))) {
      std::size_t end = i + 1;
      while (end < s.size() && is_ascii_word_byte(byte_at(s, end))) ++end;
      const char next = end < s.size() ? s[end] : ' ';
      if (next == ' ' || next == ',' || next == ';' || next == ')' || next == '\t' ||
          (next == ':' && (end + 1 == s.size() || s[end + 1] == ' '))) {
        Found f = plain_word(sc, s, i, end);
        // Matches of zero bytes are ignored, as they would keep the loop at the same place for
        // ever.
        if (f && f->consumed > 0) {
          if (f->kept)
            out.append(s, i, f->consumed);
          else
            out += f->text;
          i += f->consumed;
          // Taken from the source and not from the replacement, because the next character has to
          // be judged by what really stood before it.
          after_alphanumeric = is_alphanumeric(char_before(s, i));
        } else {
          out.append(s, i, end - i);
          i = end;
          after_alphanumeric = true;
        }
        continue;
      }
    }
    const char32_t c = code_point_at(s, i);
    Found f;
    if (after_alphanumeric) {
      // After a letter, a single quote is read as an apostrophe, as in "it's", and opens nothing.
      if (c != U'\'' && c != 0x2018 && c != 0x2019) f = scrub_quoted(sc, s, i);
    } else {
      f = scrub_text_at(sc, s, i, ahead);
    }
    if (f && f->consumed > 0) {
      if (f->kept)
        out.append(s, i, f->consumed);
      else
        out += f->text;
      i += f->consumed;
      after_alphanumeric = is_alphanumeric(char_before(s, i));
      continue;
    }
    // Nothing matched at the start of this word, so the rest of it is copied in one go and no
    // recogniser starts in its middle.
    if (is_alphanumeric(c)) {
      const std::size_t from = i;
      while (i < s.size() && is_ascii_word_byte(byte_at(s, i))) ++i;
      i = run_end(s, i, [](char32_t d) { return is_alphanumeric(d); });
      out.append(s, from, i - from);
      after_alphanumeric = true;
    } else {
      const std::size_t next = next_char(s, i);
      out.append(s, i, next - i);
      i = next;
      after_alphanumeric = false;
    }
  }
}

// Keeps the kind of network visible in the label, because that matters when reading a log, and
// hides the address itself.
std::string label_ipv4(Scrubber& sc, std::uint32_t a) {
  const std::string text = std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
                           std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
  // Loopback, the all-zero address and the broadcast address say nothing about a particular
  // machine and stay readable.
  if ((a >> 24) == 127 || a == 0 || a == 0xFFFFFFFFu) return text;
  // The private ranges 10/8, 172.16/12 and 192.168/16 and link-local 169.254/16. For an address
  // starting with 172.20 the top bytes are 0xAC14, the mask leaves 0xAC10, and it counts as local;
  // 172.32 gives 0xAC20 and does not.
  if ((a >> 24) == 10 || (a & 0xFFF00000u) == 0xAC100000u || (a & 0xFFFF0000u) == 0xC0A80000u ||
      (a & 0xFFFF0000u) == 0xA9FE0000u)
    return sc.pseudonym("lan-ip", text);
  // The shared range 100.64/10, whose second byte runs from 64 to 127.
  if ((a & 0xFFC00000u) == 0x64400000u) return sc.pseudonym("shared-ip", text);
  return sc.pseudonym("ip", text);
}

std::string label_ipv6(Scrubber& sc, const unsigned char (&b)[16]) {
  static constexpr unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // An IPv4 address written in IPv6 form is labelled as IPv4, so both spellings share one
  // pseudonym.
  if (std::memcmp(b, mapped_prefix, 12) == 0)
    return label_ipv4(
        sc, (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15]);
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, b, buf, sizeof buf);
  // inet_ntop writes one fixed spelling for the same bytes, so the pseudonym does not depend on
  // how the address was typed.
  const std::string text = buf;
  if (text == "::" || text == "::1") return text;
  // Link-local fe80::/10 and unique local fc00::/7. The masks check the top ten and seven bits, so
  // a first byte of 0xFD counts as well.
  if ((b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || (b[0] & 0xFE) == 0xFC) return sc.pseudonym("lan-ip6", text);
  return sc.pseudonym("ip6", text);
}

}  // namespace quorvel::mesh::scrub
