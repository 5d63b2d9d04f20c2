#include "daemon/files/folder_checks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

namespace quorvel::daemon::files {
namespace {

// The components of a path: "/" first for an absolute one, "." first for
// one that starts so; empty and later "." pieces dropped, ".." kept.
std::vector<std::string> components(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  if (text.starts_with('/')) {
    out.emplace_back("/");
    at = 1;
  } else if (text == "." || text.starts_with("./")) {
    out.emplace_back(".");
    at = 1;
  }
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('/', at), text.size());
    std::string piece = text.substr(at, end - at);
    if (!piece.empty() && piece != ".") out.push_back(std::move(piece));
    at = end + 1;
  }
  return out;
}

// Anything at all there, a link that points nowhere included.
bool exists_here(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool holds_whole_sequence(const fs::path& folder) {
  for (const auto& sequence : state_sequences()) {
    fs::path at = folder;
    for (const auto& name : sequence) at /= name;
    if (exists_here(at)) return true;
  }
  return false;
}

}  // namespace

expected<RealFolder, int> open_dir_real_path(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) return unexpected<int>(EINVAL);
  Fd dir(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return unexpected<int>(errno);
  std::array<char, 4097> buf{};
  const std::string link = fmt::format("/proc/self/fd/{}", dir.get());
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0 && errno == ENOENT) return RealFolder{std::move(dir), path};
  if (n < 0) return unexpected<int>(errno);
  if (std::size_t(n) >= buf.size()) return unexpected<int>(ENAMETOOLONG);
  return RealFolder{std::move(dir), fs::path(std::string(buf.data(), std::size_t(n)))};
}

bool dir_contains_path(const fs::path& folder, const fs::path& place) {
  const auto parts = components(place.native());
  for (const auto& sequence : state_sequences()) {
    for (std::size_t i = 0; i < sequence.size(); ++i) {
      if (parts.size() < i) break;
      bool tail_matches = true;
      for (std::size_t k = 0; k < i && tail_matches; ++k) tail_matches = parts[parts.size() - i + k] == sequence[k];
      if (!tail_matches) continue;
      fs::path at = folder;
      for (std::size_t k = i; k < sequence.size(); ++k) at /= sequence[k];
      if (exists_here(at)) return true;
    }
  }
  DIR* d = ::opendir(folder.c_str());
  if (!d) return false;
  std::vector<std::string> subfolders;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) subfolders.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& sub : subfolders)
    if (holds_whole_sequence(folder / sub)) return true;
  return false;
}

}  // namespace quorvel::daemon::files
