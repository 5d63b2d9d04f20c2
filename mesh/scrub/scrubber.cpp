#include "mesh/scrub/scrubber.hpp"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdlib>
#include <filesystem>

#include "base/text.hpp"
#include "base/version.hpp"
#include "mesh/scrub/text_chars.hpp"

namespace quorvel::mesh::scrub {
namespace fs = std::filesystem;

namespace {

bool splits_name(char32_t c) { return c == U'_' || c == U'-' || is_unicode_space(c); }

bool name_separator(char c) { return c == ' ' || c == '+' || c == ',' || c == '-' || c == '.' || c == '/' || c == '_'; }

// The length in bytes of an occurrence of the entry's words at `at`, or 0.
// The words are lower case: ASCII text compares a byte at a time, other
// characters by their lower case's bytes.
std::size_t match_at(std::string_view s, std::size_t at, const NameEntry& entry, std::string& lower) {
  std::size_t pos = at;
  for (std::size_t k = 0; k < entry.words.size(); ++k) {
    if (k > 0) {
      while (pos < s.size()) {
        if (name_separator(s[pos]))
          ++pos;
        else if (s[pos] == '%' && pos + 2 < s.size() && s[pos + 1] == '2' && s[pos + 2] == '0')
          pos += 3;
        else
          break;
      }
    }
    const std::string& word = entry.words[k];
    std::size_t j = 0;
    while (j < word.size()) {
      if (pos >= s.size()) return 0;
      const unsigned char b = byte_at(s, pos);
      if (b < 0x80) {
        if (static_cast<char>(ascii_lower(b)) != word[j]) return 0;
        ++j;
        ++pos;
        continue;
      }
      lower.clear();
      append_lower(lower, code_point_at(s, pos));
      if (word.compare(j, lower.size(), lower) != 0) return 0;
      j += lower.size();
      pos = next_char(s, pos);
    }
  }
  if (pos < s.size() && is_alphanumeric(code_point_at(s, pos))) return 0;
  return pos - at;
}

// Whether the word at `at` is the tag of this program's own release
// ("0.5.0-beta"): a word of the program's own, whatever a machine is
// called. The tag of any other number is scrubbed like any word: a name may
// follow a date or a number and a dash as well ("backup-2024.05-olga").
bool own_release_tag_at(std::string_view s, std::size_t at) {
  const std::size_t dash = release_text.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view number = release_text.substr(0, dash + 1);
  const std::string_view tag = release_text.substr(dash + 1);
  if (at < number.size() || s.substr(at - number.size(), number.size()) != number) return false;
  if (s.substr(at, tag.size()) != tag) return false;
  const std::size_t from = at - number.size(), end = at + tag.size();
  if (from > 0 && is_alphanumeric(char_before(s, from))) return false;
  return end == s.size() || !is_alphanumeric(code_point_at(s, end));
}

std::string name_key(const NameEntry& entry) {
  std::vector<std::string> words = entry.words;
  std::sort(words.begin(), words.end());
  std::string key;
  for (std::size_t i = 0; i < words.size(); ++i) key += (i ? " " : "") + words[i];
  return key;
}

}  // namespace

void Scrubber::add_name(std::string_view text, std::string_view label) {
  const std::string lower = lower_case(well_formed(text));
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < lower.size();) {
    const std::size_t next = next_char(lower, i);
    if (splits_name(code_point_at(lower, i))) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(lower, i, next - i);
    }
    i = next;
  }
  if (!word.empty()) words.push_back(std::move(word));
  std::size_t joined = 0;
  for (const auto& w : words) joined += count_chars(w);
  if (joined <= 1) return;
  for (const auto& e : known_names_)
    if (e.words == words) return;
  if (const auto at = text.find('@'); at != std::string_view::npos) add_name(text.substr(0, at), "user");
  if (label == "host")
    if (const auto dot = text.find('.'); dot != std::string_view::npos) add_name(text.substr(0, dot), "host");
  if ((label == "user" || label == "email") && words.size() >= 2) {
    for (const auto& w : words)
      if (count_chars(w) > 2 && w.find('@') == std::string::npos && w.find('.') == std::string::npos)
        add_name(w, label);
  }
  auto make = [&](std::vector<std::string> ws) {
    NameEntry e;
    e.label = std::string(label);
    for (const auto& w : ws) e.total_chars += w.size();
    e.words = std::move(ws);
    e.key = name_key(e);
    return e;
  };
  auto note_first = [&](const std::string& w) {
    if (byte_at(w, 0) < 0x80)
      name_firsts_[byte_at(w, 0)] = true;
    else
      wide_first_ = true;
  };
  auto note_begins = [&] {
    for (unsigned b = 0; b < 128; ++b) may_begin_[b] = name_firsts_[ascii_lower(b)] || wide_first_;
  };
  note_first(words[0]);
  if (words.size() == 2) {
    note_first(words[1]);
    known_names_.push_back(make({words[1], words[0]}));
  }
  known_names_.push_back(make(std::move(words)));
  note_begins();
  std::stable_sort(known_names_.begin(), known_names_.end(),
                   [](const NameEntry& a, const NameEntry& b) { return a.total_chars > b.total_chars; });
  for (auto& by : names_by_first_) by.clear();
  for (auto& seconds : second_bytes_) seconds.reset();
  any_second_.fill(false);
  for (std::uint32_t k = 0; k < known_names_.size(); ++k) {
    const std::string& word = known_names_[k].words[0];
    const unsigned char first = byte_at(word, 0);
    for (unsigned b = 0; b < 128; ++b) {
      if (first < 0x80 && first != b) continue;
      names_by_first_[b].push_back(k);
      // A name of one ASCII letter first, or past ASCII, may go on with anything.
      if (first >= 0x80 || word.size() < 2 || byte_at(word, 1) >= 0x80)
        any_second_[b] = true;
      else
        second_bytes_[b].set(byte_at(word, 1));
    }
  }
  twin_follows_.assign(known_names_.size(), 0);
  first_bytes_.assign(known_names_.size(), 0);
  for (std::size_t k = 0; k < known_names_.size(); ++k) {
    const unsigned char first = byte_at(known_names_[k].words[0], 0);
    first_bytes_[k] = first < 0x80 ? first : 0;
    twin_follows_[k] = k + 1 < known_names_.size() && known_names_[k + 1].key == known_names_[k].key &&
                       known_names_[k + 1].label == known_names_[k].label;
  }
  // Per first byte, four words of bits for the byte after it.
  for (unsigned b = 0; b < 256; ++b) {
    alone_tried_[b] = b >= 0x80 || (may_begin_[b] && !names_by_first_[ascii_lower(b)].empty());
    std::uint64_t* row = &pairs_tried_[b * 4];
    const std::uint64_t all = alone_tried_[b] ? ~std::uint64_t{0} : 0;
    for (int k = 0; k < 4; ++k) row[k] = all;
    if (b >= 0x80 || !alone_tried_[b] || any_second_[ascii_lower(b)]) continue;
    // Past ASCII the byte after always may go on; below, only those noted.
    row[0] = row[1] = 0;
    const std::bitset<128>& seconds = second_bytes_[ascii_lower(b)];
    for (unsigned next = 0; next < 128; ++next)
      if (seconds[ascii_lower(next)]) row[next >> 6] |= std::uint64_t{1} << (next & 63);
  }
}

bool Scrubber::may_hold_name(std::string_view text) const {
  // A place is a start only after a byte that is no letter or digit, and a
  // name is tried there only when the pair of bytes there allows it. Such
  // pairs are rare: the walk over the pairs seldom stops to look back.
  auto word_byte = [&](std::size_t at) { return is_ascii_word_byte(byte_at(text, at)); };
  bool tried = false;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const unsigned pair = unsigned{byte_at(text, i)} << 8 | byte_at(text, i + 1);
    if ((pairs_tried_[pair >> 6] >> (pair & 63) & 1) == 0) continue;
    if (i > 0 && word_byte(i - 1)) continue;
    tried = true;
    break;
  }
  // The last byte, with nothing after it.
  if (!tried && !text.empty())
    tried = alone_tried_[byte_at(text, text.size() - 1)] && (text.size() == 1 || !word_byte(text.size() - 2));
  return tried;
}

std::string_view Scrubber::replace_known_names(std::string_view text, std::string& replaced) {
  if (!is_utf8(text)) {
    replaced = replace_known_names(text);
    return replaced;
  }
  if (known_names_.empty() || !may_hold_name(text)) return text;
  replaced = replace_found_names(std::string(text));
  return replaced;
}

std::string Scrubber::replace_known_names(std::string_view input) {
  std::string text = well_formed(input);
  if (known_names_.empty()) return text;
  // Most texts hold no known name: then nothing is replaced.
  if (!may_hold_name(text)) return text;
  return replace_found_names(std::move(text));
}

std::string Scrubber::replace_found_names(std::string text) {
  // A name can only begin where a word begins outside earlier replacements:
  // those places are found once, and each name is tried only at the ones
  // whose first character it could match.
  std::vector<Start>& starts = starts_;
  std::bitset<128> begins;  // which ASCII characters some word begins with
  bool wide = false;        // some word begins past ASCII
  // The starts from byte `from` on, found again; those before it stay. A
  // replacement always begins at a start, where no word or earlier
  // replacement is open, so the walk resumes there as from a fresh text.
  auto find_starts = [&](std::size_t from) {
    while (!starts.empty() && starts.back().at >= from) starts.pop_back();
    begins.reset();
    wide = false;
    for (const Start& st : starts) {
      if (st.lower != 0)
        begins.set(st.lower);
      else
        wide = true;
    }
    bool after_word = false;
    for (std::size_t i = from; i < text.size();) {
      const unsigned char b = byte_at(text, i);
      if (b < 0x80) {
        if (!after_word && may_begin_[b]) {
          const auto lower = static_cast<unsigned char>(ascii_lower(b));
          starts.push_back({i, lower});
          begins.set(lower);
        }
        after_word = is_ascii_letter(b) || is_digit(b);
        ++i;
        // The rest of an ASCII word holds no start.
        if (after_word)
          while (i < text.size() && is_ascii_word_byte(byte_at(text, i))) ++i;
        continue;
      }
      const char32_t c = code_point_at(text, i);
      if (c == begin_mark) {
        // Nothing inside an earlier replacement is looked at: the walk goes
        // on after its end mark.
        const std::size_t end = text.find(end_mark_utf8, i + begin_mark_utf8.size());
        i = end == std::string::npos ? text.size() : end + end_mark_utf8.size();
        after_word = false;
        continue;
      } else {
        if (!after_word) {
          starts.push_back({i, 0});
          wide = true;
        }
        after_word = is_alphanumeric(c);
      }
      i = next_char(text, i);
    }
  };
  starts.clear();
  find_starts(0);
  if (starts.empty()) return text;
  struct Found {
    std::size_t at, length;
  };
  std::vector<Found> found;
  std::string lower;
  for (std::size_t index = 0; index < known_names_.size(); ++index) {
    const NameEntry& entry = known_names_[index];
    // A two-word name's other order comes right after it: both orders are
    // looked for in one walk, so that the occurrence that begins first wins
    // and neither order can take a word from each of two neighbouring names.
    const NameEntry* twin = nullptr;
    const unsigned char first = first_bytes_[index];
    unsigned char twin_first = first;
    if (twin_follows_[index]) {
      twin = &known_names_[index + 1];
      twin_first = first_bytes_[index + 1];
      ++index;
    }
    auto could_begin = [&](unsigned char f) { return f == 0 || wide || begins[f]; };
    if (!could_begin(first) && !could_begin(twin_first)) continue;
    found.clear();
    std::size_t resume = 0;
    auto match_either = [&](std::size_t at) {
      const std::size_t n = match_at(text, at, entry, lower);
      const std::size_t m = twin ? match_at(text, at, *twin, lower) : 0;
      return std::max(n, m);
    };
    auto try_at = [&](const Start& st) {
      if (st.at < resume || own_release_tag_at(text, st.at)) return;
      std::size_t at = st.at;
      while (const std::size_t n = match_either(at)) {
        found.push_back({at, n});
        at += n;
        resume = at;
      }
    };
    auto may_match = [&](const Start& st, unsigned char f) { return f == 0 || st.lower == 0 || st.lower == f; };
    for (const Start& st : starts)
      if (may_match(st, first) || (twin && may_match(st, twin_first))) try_at(st);
    if (found.empty()) continue;
    const std::string replacement = pseudonym(entry.label, entry.key);
    std::string out;
    out.reserve(text.size() + found.size() * replacement.size());
    std::size_t copied = 0;
    for (const Found& f : found) {
      out.append(text, copied, f.at - copied);
      out += replacement;
      copied = f.at + f.length;
    }
    out.append(text, copied, std::string::npos);
    text = std::move(out);
    find_starts(found.front().at);
  }
  return text;
}

std::string Scrubber::pseudonym(std::string_view label, std::string_view text) {
  // Most texts were seen before: the key is put together in a kept buffer.
  std::string& key = key_;
  key.clear();
  key.append(label);
  key += '\0';
  key.append(text);
  auto found = pseudonyms_.find(key);
  if (found != pseudonyms_.end()) return found->second;
  const std::uint64_t n = ++counters_[std::string(label)];
  std::string out;
  out.append(begin_mark_utf8);
  out.append(label);
  out += '-';
  out += std::to_string(n);
  out.append(end_mark_utf8);
  pseudonyms_.emplace(key, out);
  return out;
}

std::vector<std::string> home_folder_names(const std::string& home) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // symlink_status: a link to a folder is not a home folder.
    if (!fs::is_directory(it->symlink_status(type_ec))) continue;
    names.push_back(it->path().filename().string());
  }
  names.push_back("root");
  std::sort(names.begin(), names.end());
  std::vector<std::string> kept;
  for (auto& name : names) {
    const std::string lower = lower_case(well_formed(name));
    if (lower == "public" || lower == "shared" || lower == "default" || lower == "all users" || lower == "default user")
      continue;
    kept.push_back(std::move(name));
  }
  return kept;
}

Scrubber new_scrubber() {
  Scrubber s;
  if (utsname u{}; ::uname(&u) == 0) s.add_name(u.nodename, "host");
  constexpr std::array<std::pair<const char*, const char*>, 6> vars{{{"USER", "user"},
                                                                     {"USERNAME", "user"},
                                                                     {"LOGNAME", "host"},
                                                                     {"COMPUTERNAME", "host"},
                                                                     {"HOSTNAME", "host"},
                                                                     {"USERDOMAIN", "user"}}};
  for (const auto& [name, label] : vars)
    if (const char* v = std::getenv(name)) s.add_name(v, label);
  std::string home;
  if (const char* h = std::getenv("HOME"))
    home = h;
  else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
    home = pw->pw_dir;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (!home.empty()) {
    const auto slash = home.rfind('/');
    const std::string last = slash == std::string::npos ? home : home.substr(slash + 1);
    if (!last.empty() && last != "." && last != "..") s.add_name(last, "user");
  }
  for (const auto& name : home_folder_names()) s.add_name(name, "user");
  return s;
}

bool is_marker(std::string_view text) {
  if (text.size() <= begin_mark_utf8.size() + end_mark_utf8.size()) return false;
  if (!text.starts_with(begin_mark_utf8) || !text.ends_with(end_mark_utf8)) return false;
  return text.find(begin_mark_utf8, begin_mark_utf8.size()) == std::string_view::npos;
}

}  // namespace quorvel::mesh::scrub
