#include "daemon/files/partial_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>


namespace quorvel::daemon::files {
namespace {

template <class F>
int retry(F f) {
  int r;
  do {
    r = f();
  } while (r < 0 && errno == EINTR);
  return r;
}

// A kept partial file may be reused only when nobody but us could have
// written it: a plain file of ours, one link, not writable by others.
bool reusable(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 022) == 0 && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
         retry([&] { return ::fchmod(fd, 0600); }) == 0;
}

}  // namespace

std::string partial_name(const Located& destination) { return destination.name + std::string(partial_suffix); }

FileResult<OpenPartial> open_partial(const Located& destination, bool resume, std::uint64_t limit) {
  const fs::path path = destination.path();
  constexpr std::string_view verb = "creating the partial file for";
  const std::string name = partial_name(destination);
  const int dir = destination.dir.get();
  Fd file;
  if (resume) {
    file = Fd(::openat(dir, name.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (file && !reusable(file.get())) file = Fd();
    if (file) ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  }
  if (!file) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
      return unexpected<FileError>(io_failure(verb, path, errno));
    file = Fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return unexpected<FileError>(io_failure(verb, path, errno));
  }
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    return file_fail(proto::ErrorCode::Busy, fmt::format("{} is already being uploaded", path_text(path)));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return unexpected<FileError>(io_failure(verb, path, errno));
  const std::uint64_t kept = std::min<std::uint64_t>(std::uint64_t(st.st_size), limit);
  if (retry([&] { return ::ftruncate(file.get(), off_t(kept)); }) != 0)
    return unexpected<FileError>(io_failure(verb, path, errno));
  if (::fstat(file.get(), &st) != 0) return unexpected<FileError>(io_failure(verb, path, errno));
  return OpenPartial{std::move(file), std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), kept};
}

FileResult<void> remove_partial(const Located& destination) {
  if (::unlinkat(destination.dir.get(), partial_name(destination).c_str(), 0) != 0)
    return unexpected<FileError>(io_failure("removing", destination.path(), errno));
  return {};
}

FileResult<void> move_into_place(const Located& destination, Fd partial, std::optional<std::uint32_t> mode,
                                 bool apply, bool overwrite) {
  const fs::path path = destination.path();
  constexpr std::string_view verb = "moving into place";
  const int dir = destination.dir.get();
  const int fd = partial.get();
  struct stat existing {};
  bool replaced_regular = false;
  if (::fstatat(dir, destination.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!overwrite) return unexpected<FileError>(io_failure(verb, path, EEXIST, "destination already exists"));
    if (apply && S_ISREG(existing.st_mode)) {
      if (::fchown(fd, existing.st_uid, existing.st_gid) != 0)
        return unexpected<FileError>(io_failure(verb, path, errno));
      if (retry([&] { return ::fchmod(fd, existing.st_mode & 0777); }) != 0)
        return unexpected<FileError>(io_failure(verb, path, errno));
      replaced_regular = true;
    }
  }
  // Without a mode asked for, the daemon's file stays private to its
  // account; the administrator's gets the bits of an ordinary file. A
  // client's mode never carries setuid, setgid or sticky: the file would
  // otherwise run as the account that wrote it (root, for the
  // administrator) for whoever may run it.
  const std::optional<std::uint32_t> bits = mode ? mode : apply ? std::optional<std::uint32_t>(0644) : std::nullopt;
  if (!replaced_regular && bits && retry([&] { return ::fchmod(fd, mode_t(*bits & 0777)); }) != 0)
    return unexpected<FileError>(io_failure(verb, path, errno));
  if (retry([&] { return ::fsync(fd); }) != 0) return unexpected<FileError>(io_failure(verb, path, errno));
  struct stat by_name {}, by_handle {};
  if (::fstatat(dir, partial_name(destination).c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstat(fd, &by_handle) != 0)
    return unexpected<FileError>(io_failure(verb, path, errno));
  if (by_name.st_dev != by_handle.st_dev || by_name.st_ino != by_handle.st_ino)
    return unexpected<FileError>(io_failure(verb, path, EIO, "the partial file was replaced by somebody else"));
  const unsigned flags = overwrite ? 0 : RENAME_NOREPLACE;
  if (::renameat2(dir, partial_name(destination).c_str(), dir, destination.name.c_str(), flags) != 0)
    return unexpected<FileError>(io_failure(verb, path, errno));
  if (Fd self(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); self) ::fsync(self.get());
  return {};
}

}  // namespace quorvel::daemon::files
