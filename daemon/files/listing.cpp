#include "daemon/files/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace quorvel::daemon::files {
namespace {

proto::FileKind kind_of_dirent(int dir, const dirent& e) {
  switch (e.d_type) {
    case DT_DIR:
      return proto::FileKind::Dir;
    case DT_REG:
      return proto::FileKind::File;
    case DT_LNK:
      return proto::FileKind::Symlink;
    case DT_UNKNOWN: {
      struct stat st {};
      if (::fstatat(dir, e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) return kind_of_mode(st.st_mode);
      return proto::FileKind::Other;
    }
    default:
      return proto::FileKind::Other;
  }
}

}  // namespace

FileResult<proto::DirListing> list_folder(const Protected& dirs, std::string_view text) {
  auto resolved = resolve_request_path(text);
  if (!resolved) return unexpected<FileError>(std::move(resolved).error());
  auto canon = open_checked(dirs, *resolved);
  if (!canon) return unexpected<FileError>(std::move(canon).error());
  DIR* d = ::opendir(canon->c_str());
  if (!d) return unexpected<FileError>(io_failure("listing", *resolved, errno));
  const int fd = ::dirfd(d);
  proto::DirListing listing;
  listing.path = path_text(*resolved);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (listing.entries.size() == max_listing_entries) {
      listing.truncated = true;
      break;
    }
    proto::DirEntry entry;
    entry.name = path_text(fs::path(std::string(name)));
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.kind = kind_of_mode(st.st_mode);
      entry.size = std::uint64_t(st.st_size);
      entry.modified_ms = modified_ms(st);
    } else {
      entry.kind = kind_of_dirent(fd, *e);
    }
    listing.entries.push_back(std::move(entry));
  }
  ::closedir(d);
  std::stable_sort(listing.entries.begin(), listing.entries.end(), [](const auto& a, const auto& b) {
    const bool a_dir = a.kind == proto::FileKind::Dir, b_dir = b.kind == proto::FileKind::Dir;
    if (a_dir != b_dir) return a_dir;
    return a.name < b.name;
  });
  return listing;
}

FileResult<proto::FileStat> stat_path(const Protected& dirs, std::string_view text) {
  auto resolved = resolve_request_path(text);
  if (!resolved) return unexpected<FileError>(std::move(resolved).error());
  auto canon = open_checked(dirs, *resolved);
  if (!canon) return unexpected<FileError>(std::move(canon).error());
  struct stat st {};
  if (::stat(canon->c_str(), &st) != 0) return unexpected<FileError>(io_failure("stat", *resolved, errno));
  proto::FileStat out;
  out.path = path_text(*resolved);
  out.kind = kind_of_mode(st.st_mode);
  out.size = std::uint64_t(st.st_size);
  out.modified_ms = modified_ms(st);
  out.mode = std::uint32_t(st.st_mode & 07777);
  return out;
}

}  // namespace quorvel::daemon::files
