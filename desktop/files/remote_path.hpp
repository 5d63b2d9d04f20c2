#pragma once
// Paths on another machine, as text: the machine may be Unix (a "/" root or
// none) or Windows (a drive "C:\" or a share "\\server\share\"). Nothing
// here touches a disk; ".." never climbs above a root.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::desktop::files {

struct RemotePath {
  std::string root;  // "", "/", "C:\" or "\\srv\share\"
  std::vector<std::string> parts;
  bool windows() const { return !root.empty() && root != "/"; }
};

RemotePath parse_remote_path(std::string_view text);
// The root and the first n parts.
std::string render_remote_path(const RemotePath& path, std::size_t n);
std::string normalize_remote_path(std::string_view text);
std::optional<std::string> parent_remote_path(std::string_view text);
std::optional<std::string> last_path_part(std::string_view text);
std::string join_remote_path(std::string_view folder, std::string_view name);
// The part of `descendant` right below `ancestor`, when it lies below it.
std::optional<std::string> child_toward(std::string_view ancestor, std::string_view descendant);
// (label, path) for the root and each part, root first.
std::vector<std::pair<std::string, std::string>> path_crumbs(std::string_view text);
// What was typed into the path bar, as a folder path seen from `current`.
std::string resolve_typed_path(std::string_view current, std::string_view typed);

}  // namespace quorvel::desktop::files
