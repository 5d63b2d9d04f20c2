#include "mesh/scrub/path_text.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <vector>

#include "mesh/scrub/text_chars.hpp"

namespace quorvel::mesh::scrub {

namespace {

using namespace std::string_view_literals;

// File extensions the scrubber knows; "cpp" stands for the tree's own sources.
constexpr std::array known_extensions = {
    "c"sv,    "h"sv,    "so"sv,   "sh"sv,   "gz"sv,   "js"sv,    "md"sv,    "db"sv,     "py"sv,     "log"sv,
    "txt"sv,  "exe"sv,  "dll"sv,  "key"sv,  "pdb"sv,  "ps1"sv,   "msi"sv,   "pkg"sv,    "dmg"sv,    "deb"sv,
    "rpm"sv,  "zip"sv,  "tar"sv,  "zst"sv,  "png"sv,  "jpg"sv,   "css"sv,   "pem"sv,    "crt"sv,    "cer"sv,
    "cfg"sv,  "ini"sv,  "app"sv,  "tmp"sv,  "bin"sv,  "dat"sv,   "csv"sv,   "pdf"sv,    "doc"sv,    "xls"sv,
    "ppt"sv,  "old"sv,  "new"sv,  "bak"sv,  "yml"sv,  "xml"sv,   "pid"sv,   "cpp"sv,    "svg"sv,    "ico"sv,
    "mp4"sv,  "mov"sv,  "toml"sv, "json"sv, "jpeg"sv, "html"sv,  "conf"sv,  "lock"sv,   "docx"sv,   "xlsx"sv,
    "pptx"sv, "yaml"sv, "sock"sv, "wasm"sv, "icns"sv, "dylib"sv, "plist"sv, "sqlite"sv, "service"sv};

// Three-letter extensions that cannot end a host name of three labels.
constexpr std::array not_host_endings = {"key"sv, "zip"sv, "app"sv, "bin"sv, "doc"sv, "xls"sv,
                                         "ppt"sv, "old"sv, "new"sv, "cpp"sv, "mov"sv};

// Extensions of file names that a path shows whole.
constexpr std::array whole_file_extensions = {"cpp"sv,  "so"sv,   "exe"sv,  "dll"sv,   "log"sv,   "pdb"sv,    "key"sv,
                                              "toml"sv, "conf"sv, "lock"sv, "dylib"sv, "plist"sv, "service"sv};

// Folder names a path shows as written; the last eight are those the build
// writes into source locations and stack traces.
constexpr std::array shown_folders = {"."sv,
                                      "~"sv,
                                      ".."sv,
                                      "\u2026"sv,
                                      "etc"sv,
                                      "usr"sv,
                                      "var"sv,
                                      "lib"sv,
                                      "bin"sv,
                                      "opt"sv,
                                      "tmp"sv,
                                      "dev"sv,
                                      "sys"sv,
                                      "run"sv,
                                      "log"sv,
                                      "net"sv,
                                      "src"sv,
                                      "sbin"sv,
                                      "proc"sv,
                                      "logs"sv,
                                      "temp"sv,
                                      "home"sv,
                                      "core"sv,
                                      "lib64"sv,
                                      "local"sv,
                                      "share"sv,
                                      "cache"sv,
                                      "agent"sv,
                                      "debug"sv,
                                      "users"sv,
                                      "macos"sv,
                                      "state"sv,
                                      "caches"sv,
                                      "target"sv,
                                      ".local"sv,
                                      "system"sv,
                                      "wintun"sv,
                                      "screen"sv,
                                      "helper"sv,
                                      "update"sv,
                                      "library"sv,
                                      "windows"sv,
                                      "appdata"sv,
                                      "roaming"sv,
                                      "desktop"sv,
                                      "network"sv,
                                      "release"sv,
                                      ".config"sv,
                                      "systemd"sv,
                                      "private"sv,
                                      "volumes"sv,
                                      "drivers"sv,
                                      "updates"sv,
                                      "system32"sv,
                                      "syswow64"sv,
                                      "registry"sv,
                                      "contents"sv,
                                      "documents"sv,
                                      "downloads"sv,
                                      "resources"sv,
                                      "containers"sv,
                                      "preferences"sv,
                                      "programdata"sv,
                                      "applications"sv,
                                      "launchagents"sv,
                                      "launchdaemons"sv,
                                      "program files"sv,
                                      "application support"sv,
                                      "program files (x86)"sv,
                                      "quorvel"sv,
                                      "quorveld"sv,
                                      "quorvel.app"sv,
                                      "quorvel-ip"sv,
                                      "quorvel-net"sv,
                                      "quorvel-cli"sv,
                                      "quorvel-web"sv,
                                      "quorvel-mesh"sv,
                                      "quorvel-proto"sv,
                                      "quorvel-relay"sv,
                                      "quorvel-screen"sv,
                                      "quorvel-network"sv,
                                      "quorvel-desktop"sv,
                                      "quorvel-control"sv,
                                      "quorvel-console"sv,
                                      "gcc"sv,
                                      "c++"sv,
                                      "bits"sv,
                                      "libstdc++-v3"sv,
                                      ".cache"sv,
                                      "include"sv,
                                      "asio"sv,
                                      "p2p"sv};

// Public domains of projects, not of a person: the last four also name the
// desktop's buses (written backwards, "org.freedesktop.DBus.Error.NoServer")
// and its drivers ("Mesa/X.org").
constexpr std::array kept_domains = {"quorvel.dev"sv, "code.quorvel.org"sv, "deb.debian.org"sv, "security.debian.org"sv,
                                     "gcc.gnu.org"sv, "freedesktop.org"sv,  "x.org"sv,          "kde.org"sv,
                                     "gnome.org"sv};

template <std::size_t N>
std::unordered_set<std::string_view> set_of(const std::array<std::string_view, N>& table) {
  return {table.begin(), table.end()};
}

// Each table is looked up for every path and host candidate: hashed once.
enum class Table { known, not_host, whole_file, folders };
bool in(Table t, std::string_view v) {
  static const auto known = set_of(known_extensions);
  static const auto not_host = set_of(not_host_endings);
  static const auto whole = set_of(whole_file_extensions);
  static const auto folders = set_of(shown_folders);
  switch (t) {
    case Table::known:
      return known.contains(v);
    case Table::not_host:
      return not_host.contains(v);
    case Table::whole_file:
      return whole.contains(v);
    case Table::folders:
      return folders.contains(v);
  }
  return false;
}

std::string extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return ascii_lower(name.substr(dot + 1));
}

bool is_path_end(char32_t c) {
  switch (c) {
    case U'"':
    case U'(':
    case U')':
    case U'*':
    case U',':
    case U';':
    case U'<':
    case U'>':
    case U'?':
    case U'`':
    case U'|':
      return true;
    default:
      return is_unicode_space(c);
  }
}

bool is_word_end(char32_t c) {
  switch (c) {
    case U'"':
    case U'\'':
    case U'(':
    case U')':
    case U'*':
    case U',':
    case U'.':
    case U'/':
    case U':':
    case U';':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'`':
    case U'|':
      return true;
    default:
      return is_unicode_space(c);
  }
}

// Where the run of characters from i that pass `keep` ends.
template <typename Keep>
std::size_t run_end(std::string_view s, std::size_t i, Keep&& keep) {
  while (i < s.size() && keep(code_point_at(s, i))) i = next_char(s, i);
  return i;
}

std::string_view last_component(std::string_view path) {
  const auto at = path.find_last_of("/\\");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

// The last component without a line and column after it.
bool ends_in_known_file(std::string_view path) {
  std::string_view last = last_component(path);
  while (!last.empty() && (is_digit(last.back()) || last.back() == ':')) last.remove_suffix(1);
  return has_known_extension(last);
}

bool all_digits(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return is_digit(c); });
}

bool file_name_shown(std::string_view name) {
  const auto last_dot = name.rfind('.');
  const std::string_view stem = name.substr(0, last_dot);
  if (std::count(stem.begin(), stem.end(), '.') > 2) return false;
  if (stem.find('@') != std::string_view::npos || stem.find(begin_mark_utf8) != std::string_view::npos) return false;
  // The parts between the first and the last dot: numbers or "old" only.
  if (const auto first_dot = stem.find('.'); first_dot != std::string_view::npos) {
    std::string_view middle = stem.substr(first_dot + 1);
    while (true) {
      const auto dot = middle.find('.');
      const std::string_view part = middle.substr(0, dot);
      if (!all_digits(part) && part != "old") return false;
      if (dot == std::string_view::npos) break;
      middle.remove_prefix(dot + 1);
    }
  }
  if (!looks_like_words(stem)) return false;
  return in(Table::whole_file, extension_of(name));
}

// At least n characters: only short texts need counting.
bool has_chars(std::string_view t, std::size_t n) { return t.size() >= 4 * n || count_chars(t) >= n; }

}  // namespace

bool has_known_extension(std::string_view name) {
  const std::string ext = extension_of(name);
  return !ext.empty() && in(Table::known, ext);
}

bool is_kept_domain(std::string_view host) {
  const std::string lower = lower_case(host);
  for (std::string_view d : kept_domains) {
    if (lower == d) return true;
    if (lower.size() > d.size() && lower.ends_with(d) && lower[lower.size() - d.size() - 1] == '.') return true;
  }
  return false;
}

bool is_bus_name(std::string_view name) {
  const std::string lower = lower_case(name);
  for (std::string_view d : kept_domains) {
    // The domain's labels backwards, then a dot.
    std::string backwards;
    for (std::string_view rest = d; !rest.empty();) {
      const auto dot = rest.rfind('.');
      backwards += rest.substr(dot == std::string_view::npos ? 0 : dot + 1);
      backwards += '.';
      rest = rest.substr(0, dot == std::string_view::npos ? 0 : dot);
    }
    if (lower.size() > backwards.size() && lower.starts_with(backwards)) return true;
  }
  // The bus library's names for the system's error numbers: "System.Error.ENOENT".
  constexpr std::string_view system_error = "System.Error.E";
  if (!name.starts_with(system_error)) return false;
  const std::string_view number = name.substr(system_error.size());
  return std::all_of(number.begin(), number.end(), [](char c) { return (c >= 'A' && c <= 'Z') || is_digit(c); });
}

bool looks_like_words(std::string_view token) {
  // A short run of letters is a word, and so are short runs of small
  // letters between separators (a program's module path).
  if (token.size() < 8 && std::all_of(token.begin(), token.end(), [](char c) { return is_ascii_letter(c); }))
    return true;
  {
    std::size_t run = 0;
    bool short_words = true;
    for (const char c : token) {
      if (c >= 'a' && c <= 'z') {
        if (++run >= 8) short_words = false;
      } else if (c == '%' || c == '+' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_') {
        run = 0;
      } else {
        short_words = false;
      }
      if (!short_words) break;
    }
    if (short_words) return true;
  }
  // The segments, walked twice without keeping them.
  auto for_segments = [&](auto&& visit) {
    std::size_t from = 0;
    for (std::size_t i = 0; i <= token.size(); ++i) {
      const char c = i < token.size() ? token[i] : '%';
      if (c == '%' || c == '+' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_') {
        if (!visit(token.substr(from, i - from))) return false;
        from = i + 1;
      }
    }
    return true;
  };
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto letter = [&](char c) { return lower(c) || upper(c); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto vowel = [](char c) {
    switch (c | 0x20) {
      case 'a':
      case 'e':
      case 'i':
      case 'o':
      case 'u':
      case 'y':
        return true;
      default:
        return false;
    }
  };
  int mixed = 0;
  for_segments([&](std::string_view seg) {
    bool has_letter = false, has_digit = false, hump = false;
    for (std::size_t i = 0; i < seg.size(); ++i) {
      has_letter |= letter(seg[i]);
      has_digit |= digit(seg[i]);
      if (i + 1 < seg.size() && lower(seg[i]) && upper(seg[i + 1])) hump = true;
    }
    if ((has_letter && has_digit) || hump) ++mixed;
    return true;
  });
  if (mixed > 2) return false;
  return for_segments([&](std::string_view seg) {
    if (seg.size() <= 3) return true;
    std::size_t n = 0;
    while (n < seg.size() && letter(seg[n])) ++n;
    const std::string_view rest = seg.substr(n);
    if (n > 0 && rest.size() <= 3 && std::all_of(rest.begin(), rest.end(), digit)) {
      if (n > 30) return false;
      if (n < 8) return true;
      std::size_t v = 0, h = 0, u = 0, run = 0, longest = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const char c = seg[i];
        if (vowel(c)) {
          ++v;
          run = 0;
        } else {
          longest = std::max(longest, ++run);
        }
        if (upper(c)) ++u;
        if (i + 1 < n && lower(c) && upper(seg[i + 1])) ++h;
      }
      return !(5 * v < n || n < 3 * h + 3 || longest > 5 || (n < 3 * u && (n > 15 || u != n)));
    }
    std::size_t d = 0;
    while (d < seg.size() && digit(seg[d])) ++d;
    if (d < 1 || d > 13) return false;
    const std::string_view unit = seg.substr(d);
    return unit.size() <= 5 && std::all_of(unit.begin(), unit.end(), letter);
  });
}

std::string scrub_path(std::string_view input) {
  const std::string checked = well_formed(input);
  const std::string_view path = checked;
  std::vector<std::string_view> parts;
  {
    std::size_t from = 0;
    for (std::size_t i = 0; i <= path.size(); ++i)
      if (i == path.size() || path[i] == '/' || path[i] == '\\') {
        parts.push_back(path.substr(from, i - from));
        from = i + 1;
      }
  }
  auto lower_is = [](std::string_view p, std::string_view v) { return p.size() <= 4 * v.size() && lower_case(p) == v; };
  std::vector<std::string> out;
  std::size_t used = 0;
  bool leading = true;
  // A drive: one character and a colon.
  const bool drive = !parts[0].empty() && parts[0].size() >= 2 && parts[0].back() == ':' &&
                     next_char(parts[0], 0) == parts[0].size() - 1;
  if (parts[0] == "~") {
    out.push_back("~");
    used = 1;
  } else if (path.starts_with("\\\\")) {
    out.push_back("");
    used = std::min<std::size_t>(3, parts.size());
  } else if ((lower_is(parts[0], "users") || lower_is(parts[0], "home")) && parts.size() > 1 && !parts[1].empty()) {
    out.push_back("~");
    used = 2;
  } else if (parts.size() > 2 && (lower_is(parts[1], "users") || lower_is(parts[1], "home")) && !parts[2].empty()) {
    out.push_back("~");
    used = 3;
  } else if (parts.size() > 1 && parts[0].empty() && lower_is(parts[1], "root")) {
    out.push_back("~");
    used = 2;
  } else if (drive) {
    out.push_back(std::string(parts[0]));
    used = 1;
  } else {
    leading = false;
  }
  for (std::size_t k = used; k < parts.size(); ++k) {
    const std::string_view p = parts[k];
    if (p.empty()) {
      if (!leading && k == 0) out.push_back("");
      continue;
    }
    if (k + 1 == parts.size() && has_known_extension(p)) {
      if (file_name_shown(p))
        out.push_back(std::string(p));
      else
        out.push_back("\u2026" + std::string(p.substr(p.rfind('.'))));
      continue;
    }
    if (is_marker(p) || in(Table::folders, lower_case(p))) {
      out.push_back(std::string(p));
      continue;
    }
    if (!out.empty() && out.back() == "\u2026") continue;
    out.push_back("\u2026");
  }
  std::string joined;
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k) joined += '/';
    joined += out[k];
  }
  return joined.empty() ? "\u2026" : joined;
}

std::optional<Match> scrub_host(Scrubber& scrubber, std::string_view s, std::size_t i) {
  std::size_t end = run_end(s, i, [](char32_t c) {
    return is_alphanumeric(c) || c == U'-' || c == U'.' || c == U'_' || c == begin_mark || c == end_mark;
  });
  while (end > i && (s[end - 1] == '-' || s[end - 1] == '.')) --end;
  const std::string_view host = s.substr(i, end - i);
  if (host.find('.') == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> labels;
  for (std::size_t from = 0, k = 0; k <= host.size(); ++k)
    if (k == host.size() || host[k] == '.') {
      labels.push_back(host.substr(from, k - from));
      from = k + 1;
    }
  if (labels.size() < 2) return std::nullopt;
  for (auto l : labels)
    if (l.empty()) return std::nullopt;
  const std::string_view last = labels.back();
  bool letters = has_chars(last, 2);
  for (std::size_t k = 0; letters && k < last.size(); k = next_char(last, k))
    letters = is_letter(code_point_at(last, k));
  if (!letters && !last.starts_with("xn--") && !is_marker(last)) return std::nullopt;
  if (has_known_extension(host) && labels.size() == 2) return std::nullopt;
  if (labels.size() >= 3) {
    const std::string ending = ascii_lower(last);
    if (in(Table::known, ending) && (ending.size() != 3 || !in(Table::not_host, ending)) && ending != "c" &&
        ending != "h" && ending != "so" && ending != "sh" && ending != "md" && ending != "db" && ending != "py")
      return std::nullopt;
  }
  // Kept whole: the walk must not go on to take its later labels for a host.
  if (is_kept_domain(host) || is_bus_name(host)) return Match{host.size(), {}, true};
  if (is_digit(host[0]) && std::all_of(labels.begin(), labels.end(), [](auto l) { return all_digits(l); }))
    return std::nullopt;
  if (std::all_of(labels.begin(), labels.end(), [](auto l) { return is_marker(l); })) return std::nullopt;
  return Match{host.size(), scrubber.pseudonym("host", host)};
}

std::optional<Match> scrub_path_token(std::string_view s, std::size_t i) {
  // Every path holds a separator or begins with "~".
  std::size_t end = i;
  bool separator = false;
  for (; end < s.size(); end = next_char(s, end)) {
    const unsigned char b = byte_at(s, end);
    if (b < 0x80 ? is_path_end(b) : is_path_end(code_point_at(s, end))) break;
    separator |= b == '/' || b == '\\';
  }
  if (!separator && s[i] != '~') return std::nullopt;
  const std::string_view token = s.substr(i, end - i);
  if (token.empty()) return std::nullopt;
  bool path = false;
  auto any_letter_after_first = [&] {
    for (std::size_t k = 1; k < token.size(); k = next_char(token, k))
      if (is_letter(code_point_at(token, k))) return true;
    return false;
  };
  if (token[0] == '/' && any_letter_after_first())
    path = true;
  else if (token.size() > 1 && token[0] == '~' &&
           (token[1] == '/' || token[1] == '\\' || is_alphanumeric(code_point_at(token, 1))))
    path = true;
  else if (token.starts_with("./") || token.starts_with(".\\") || token.starts_with("../") || token.starts_with("\\\\"))
    path = true;
  else if (token.size() > 2 && is_ascii_letter(byte_at(token, 0)) && token[1] == ':' &&
           (token[2] == '/' || token[2] == '\\'))
    path = true;
  else if (std::count(token.begin(), token.end(), '/') >= 2 && token.find("//") == std::string_view::npos)
    path = true;
  if (!path) return std::nullopt;
  const char sep = token.find('\\') != std::string_view::npos ? '\\' : '/';
  auto piece_end_from = [&](std::size_t from) { return run_end(s, from, [](char32_t c) { return !is_path_end(c); }); };

  // A folder name may hold spaces: a later piece that holds the separator
  // continues the path.
  std::size_t pos = end;
  int stepped = 0;
  while (!ends_in_known_file(s.substr(i, end - i))) {
    if (pos >= s.size() || s[pos] != ' ') break;
    const std::size_t piece_end = piece_end_from(pos + 1);
    const std::string_view piece = s.substr(pos + 1, piece_end - pos - 1);
    if (piece.empty()) break;
    if (piece[0] == sep) break;
    if (const std::size_t second = next_char(piece, 0);
        piece.size() >= second + 2 && piece[second] == ':' && piece[second + 1] == '\\')
      break;
    if (piece.find(sep) != std::string_view::npos) {
      end = piece_end;
      stepped = 0;
    } else if (++stepped >= 4) {
      break;
    }
    pos = piece_end;
  }
  // A file name of capitalised words after the last folder.
  if (s[end - 1] != ':' && !ends_in_known_file(s.substr(i, end - i))) {
    for (int words = 0; words < 3; ++words) {
      if (end >= s.size() || s[end] != ' ') break;
      const std::size_t w = run_end(s, end + 1, [](char32_t c) { return !is_word_end(c); });
      if (w == end + 1) break;
      const char32_t first = code_point_at(s, end + 1);
      if (!(is_digit(first) || is_upper(first))) break;
      end = w;
    }
  }
  std::string_view whole = s.substr(i, end - i);
  std::size_t cut = whole.size();
  while (cut > 0) {
    std::size_t d = cut;
    while (d > 0 && is_digit(whole[d - 1])) --d;
    if (d < cut && d > 0 && whole[d - 1] == ':' && has_chars(whole.substr(0, d - 1), 2)) {
      cut = d - 1;
      continue;
    }
    const char c = whole[cut - 1];
    if ((c == '\'' || c == '.' || c == ':' || c == ']' || c == '}') && has_chars(whole.substr(0, cut), 4)) {
      --cut;
      continue;
    }
    break;
  }
  const std::string_view suffix = whole.substr(cut);
  std::string out = scrub_path(whole.substr(0, cut));
  out += suffix;
  std::size_t consumed = whole.size();
  if (suffix.empty() && end < s.size() && s[end] == '?') {
    const std::size_t q = run_end(s, end, [](char32_t c) { return !is_unicode_space(c); });
    consumed += q - end;
    out += "?\u2026";
  }
  return Match{consumed, std::move(out)};
}

}  // namespace quorvel::mesh::scrub
