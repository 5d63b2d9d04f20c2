/*
 * Turns the text of another machine's path into a root and a list of parts, and answers questions
 * about paths from that split form. The first characters decide between share, drive and
 * slash-separated forms, and most functions here parse, work on the parts, then render them back
 * with the root's separator. Joining is the exception: it works on raw text, so its result is
 * normalized only if the caller does that. No state is kept between calls.
 */
#include "desktop/files/remote_path.hpp"

#include <cctype>

#include "base/text.hpp"

namespace quorvel::desktop::files {

namespace {

bool is_share_form(std::string_view t) { return t.size() >= 2 && t[0] == '\\' && t[1] == '\\'; }
bool is_drive_form(std::string_view t) {
  // isalpha is undefined for a negative char, hence the cast for bytes above 127.
  return t.size() >= 2 && t[1] == ':' && std::isalpha(static_cast<unsigned char>(t[0]));
}
bool windows_form(std::string_view t) { return is_share_form(t) || is_drive_form(t); }

// Keeps empty pieces, so "/a//b" gives "", "a", "", "b"; callers drop them.
std::vector<std::string> split(std::string_view t, bool backslash_too) {
  std::vector<std::string> out;
  std::string piece;
  for (char c : t) {
    if (c == '/' || (backslash_too && c == '\\')) {
      out.push_back(std::move(piece));
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  out.push_back(std::move(piece));
  return out;
}

// A ".." with nothing left to remove is dropped, also without a root: "../a" becomes "a".
void add_parts(RemotePath& path, const std::vector<std::string>& pieces, std::size_t from) {
  for (std::size_t i = from; i < pieces.size(); ++i) {
    const auto& p = pieces[i];
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (!path.parts.empty()) path.parts.pop_back();
      continue;
    }
    path.parts.push_back(p);
  }
}

}  // namespace

RemotePath parse_remote_path(std::string_view text) {
  RemotePath out;
  if (is_share_form(text)) {
    std::vector<std::string> pieces;
    // Empty pieces go first so that server and share sit at indexes 0 and 1, whatever the number
    // of separators.
    for (auto& p : split(text, true))
      if (!p.empty()) pieces.push_back(std::move(p));
    const std::string server = pieces.size() > 0 ? pieces[0] : "";
    const std::string share = pieces.size() > 1 ? pieces[1] : "";
    out.root = "\\\\" + server + "\\" + share + "\\";
    // Starting at 2 keeps server and share in the root, out of reach of "..".
    add_parts(out, pieces, 2);
    return out;
  }
  if (is_drive_form(text)) {
    // One case for the letter lets child_toward match "c:\a" with "C:\a\b"; parts still compare by
    // exact case.
    out.root.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(text[0]))));
    out.root += ":\\";
    add_parts(out, split(text.substr(2), true), 0);
    return out;
  }
  if (!text.empty() && text[0] == '/') out.root = "/";
  // A backslash is an ordinary name character here, so it doesn't split.
  add_parts(out, split(text, false), 0);
  return out;
}

std::string render_remote_path(const RemotePath& path, std::size_t n) {
  std::string out = path.root;
  const char sep = path.windows() ? '\\' : '/';
  for (std::size_t i = 0; i < n && i < path.parts.size(); ++i) {
    // The root brings its own trailing separator, so none goes before the first part.
    if (i > 0) out.push_back(sep);
    out += path.parts[i];
  }
  return out;
}

std::string normalize_remote_path(std::string_view text) {
  const auto p = parse_remote_path(text);
  return render_remote_path(p, p.parts.size());
}

std::optional<std::string> parent_remote_path(std::string_view text) {
  const auto p = parse_remote_path(text);
  if (p.parts.empty()) return std::nullopt;
  auto out = render_remote_path(p, p.parts.size() - 1);
  // A single part without a root, such as "a", would leave an empty path.
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> last_path_part(std::string_view text) {
  auto p = parse_remote_path(text);
  if (p.parts.empty()) return std::nullopt;
  return std::move(p.parts.back());
}

std::string join_remote_path(std::string_view folder, std::string_view name) {
  const char sep = windows_form(folder) ? '\\' : '/';
  std::string out(folder);
  // An empty folder gives the bare name, and an empty name leaves a trailing separator: "/a" and
  // "" give "/a/".
  if (!folder.empty() && folder.back() != '/' && folder.back() != sep) out.push_back(sep);
  out += name;
  return out;
}

std::optional<std::string> child_toward(std::string_view ancestor, std::string_view descendant) {
  const auto a = parse_remote_path(ancestor);
  const auto d = parse_remote_path(descendant);
  // Requiring fewer parts in the ancestor excludes equal paths and keeps the final index in range:
  // "/a" toward "/a/b/c" gives "b".
  if (a.root != d.root || a.parts.size() >= d.parts.size()) return std::nullopt;
  for (std::size_t i = 0; i < a.parts.size(); ++i)
    if (a.parts[i] != d.parts[i]) return std::nullopt;
  return d.parts[a.parts.size()];
}

std::vector<std::pair<std::string, std::string>> path_crumbs(std::string_view text) {
  const auto p = parse_remote_path(text);
  std::vector<std::pair<std::string, std::string>> out;
  if (!p.root.empty()) {
    std::string label = p.root;
    if (p.root == "/") {
      label = "/";
    } else {
      while (!label.empty() && label.back() == '\\') label.pop_back();
    }
    // The label loses its trailing backslashes but the path keeps them: "C:" leads to "C:\".
    out.emplace_back(label, p.root);
  }
  for (std::size_t i = 0; i < p.parts.size(); ++i) out.emplace_back(p.parts[i], render_remote_path(p, i + 1));
  return out;
}

std::string resolve_typed_path(std::string_view current, std::string_view typed) {
  std::string_view t = trim(typed);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  if (t.empty()) return std::string(current);
  // A home path is passed on unexpanded and not joined to the current folder.
  if (t == "~" || t.starts_with("~/") || t.starts_with("~\\")) return std::string(t);
  if (windows_form(t)) return normalize_remote_path(t);
  const bool current_windows = windows_form(current);
  if (t.front() == '/') {
    if (!current_windows) return normalize_remote_path(t);
    // The doubled separator disappears in parsing: "/x" typed in "C:\a" becomes "C:\x".
    return normalize_remote_path(parse_remote_path(current).root + std::string(t));
  }
  if (t.front() == '\\' && current_windows) return normalize_remote_path(parse_remote_path(current).root + std::string(t));
  return normalize_remote_path(join_remote_path(current, t));
}

}  // namespace quorvel::desktop::files
