#include "daemon/files/file_change.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/fd_write.hpp"
#include "base/overload.hpp"
#include "crypto/blake3.hpp"
#include "daemon/files/folder_checks.hpp"

namespace quorvel::daemon::files {
namespace {

namespace fc = proto::file_change;
using Code = proto::ErrorCode;

FileResult<fs::path> resolved(const std::string& text) { return resolve_request_path(text); }

// All of `data` from the start of the file.
FileResult<void> write_whole(int fd, std::span<const std::uint8_t> data, std::string_view verb, const fs::path& path) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return unexpected<FileError>(io_failure(verb, path, errno));
  auto written = write_all_fd(fd, data);
  if (!written) {
    const int e = written.error().sys_errno() ? written.error().sys_errno() : EIO;
    return unexpected<FileError>(io_failure(verb, path, e, written.error().message()));
  }
  return {};
}

FileResult<void> new_folder(const Located& at) {
  const fs::path path = at.path();
  if (looks_like_state_folder(path)) return unexpected<FileError>(protected_refusal(path));
  if (::mkdirat(at.dir.get(), at.name.c_str(), 0777) != 0) {
    if (errno == EEXIST) return file_fail(Code::AlreadyExists, fmt::format("{} already exists", path_text(path)));
    return unexpected<FileError>(io_failure("making the folder", path, errno));
  }
  return {};
}

FileResult<void> save_new(const Located& at, const std::vector<std::uint8_t>& contents) {
  const fs::path path = at.path();
  if (looks_like_state_folder(path)) return unexpected<FileError>(protected_refusal(path));
  Fd fd(::openat(at.dir.get(), at.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) {
    if (errno == EEXIST) return file_fail(Code::AlreadyExists, fmt::format("{} already exists", path_text(path)));
    return unexpected<FileError>(io_failure("saving", path, errno));
  }
  auto written = write_whole(fd.get(), contents, "saving", path);
  if (written && ::fsync(fd.get()) != 0) written = unexpected<FileError>(io_failure("saving", path, errno));
  if (!written) ::unlinkat(at.dir.get(), at.name.c_str(), 0);
  return written;
}

FileResult<void> save_over(const Located& at, const Protected& dirs, const std::vector<std::uint8_t>& contents,
                           const crypto::Hash& expected) {
  const fs::path path = at.path();
  auto reader = open_for_reading(at, dirs);
  if (!reader) return unexpected<FileError>(std::move(reader).error());
  std::vector<std::uint8_t> old(max_saved_bytes + 1);
  std::size_t got = 0;
  while (got < old.size()) {
    const ssize_t n = ::read(reader->get(), old.data() + got, old.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected<FileError>(io_failure("saving", path, errno));
    if (n == 0) break;
    got += std::size_t(n);
  }
  old.resize(got);
  if (got > max_saved_bytes || crypto::blake3(old) != expected)
    return file_fail(Code::Changed, fmt::format("{} was changed in the meantime", path_text(path)));
  Fd writer(::openat(at.dir.get(), at.name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!writer) return unexpected<FileError>(io_failure("saving", path, errno));
  struct stat a {}, b {};
  if (::fstat(reader->get(), &a) != 0 || ::fstat(writer.get(), &b) != 0)
    return unexpected<FileError>(io_failure("saving", path, errno));
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino)
    return unexpected<FileError>(io_failure("saving", path, EIO, "it was replaced by somebody else"));
  auto rewrite = [&](const std::vector<std::uint8_t>& bytes) -> FileResult<void> {
    if (auto w = write_whole(writer.get(), bytes, "saving", path); !w) return w;
    if (::ftruncate(writer.get(), off_t(bytes.size())) != 0 || ::fsync(writer.get()) != 0)
      return unexpected<FileError>(io_failure("saving", path, errno));
    return {};
  };
  auto done = rewrite(contents);
  if (!done) (void)rewrite(old);
  return done;
}

struct Entry {
  std::string name;
  bool dir = false;
};

FileResult<std::vector<Entry>> entries_of(int fd, std::string_view verb, const fs::path& path) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* d = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!d) {
    if (copy >= 0) ::close(copy);
    return unexpected<FileError>(io_failure(verb, path, errno));
  }
  ::rewinddir(d);
  std::vector<Entry> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      dir = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), dir});
  }
  const int error = errno;
  ::closedir(d);
  if (error) return unexpected<FileError>(io_failure(verb, path, error));
  return out;
}

FileError too_deep(const fs::path& path) {
  return FileError{fmt::format("the folders in {} are too deep to delete", path_text(path)), Code::Unavailable};
}
FileError other_disk(const fs::path& path) {
  return FileError{fmt::format("another disk is connected at {}; nothing was deleted", path_text(path)),
                   Code::Unavailable};
}
FileError stopped(const fs::path& path) {
  return FileError{fmt::format("stopped while deleting {}; part of it may be gone", path_text(path)), Code::Forbidden};
}

// The pass that changes nothing: the whole tree on one disk, no protected
// folder in it, at most 128 levels.
FileResult<void> scan_tree(int parent, const std::string& name, const fs::path& path, int depth, dev_t device,
                           const Protected& dirs, const std::function<bool()>& still_allowed) {
  constexpr std::string_view verb = "nothing was deleted: cannot look into";
  if (depth > max_delete_depth) return unexpected<FileError>(too_deep(path));
  if (!still_allowed()) return unexpected<FileError>(stopped(path));
  Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return unexpected<FileError>(io_failure(verb, path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected<FileError>(io_failure(verb, path, errno));
  if (st.st_dev != device) return unexpected<FileError>(other_disk(path));
  if (auto ok = check_not_protected(dirs, path); !ok) return ok;
  auto entries = entries_of(fd.get(), verb, path);
  if (!entries) return unexpected<FileError>(std::move(entries).error());
  for (const auto& e : *entries) {
    if (!e.dir) continue;
    if (auto ok = scan_tree(fd.get(), e.name, path / e.name, depth + 1, device, dirs, still_allowed); !ok) return ok;
  }
  return {};
}

FileResult<void> delete_tree(int parent, const std::string& name, const fs::path& path, int depth, dev_t device,
                             const std::function<bool()>& still_allowed) {
  if (depth > max_delete_depth) return unexpected<FileError>(too_deep(path));
  Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return unexpected<FileError>(io_failure("deleting", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected<FileError>(io_failure("deleting", path, errno));
  if (st.st_dev != device) return unexpected<FileError>(other_disk(path));
  auto entries = entries_of(fd.get(), "deleting", path);
  if (!entries) return unexpected<FileError>(std::move(entries).error());
  for (const auto& e : *entries) {
    if (!still_allowed()) return unexpected<FileError>(stopped(path));
    if (e.dir) {
      if (auto ok = delete_tree(fd.get(), e.name, path / e.name, depth + 1, device, still_allowed); !ok) return ok;
    } else if (::unlinkat(fd.get(), e.name.c_str(), 0) != 0) {
      return unexpected<FileError>(io_failure("deleting", path / e.name, errno));
    }
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0)
    return unexpected<FileError>(io_failure("deleting", path, errno));
  return {};
}

FileResult<void> delete_path(const Located& at, const Protected& dirs, const std::function<bool()>& still_allowed) {
  const fs::path path = at.path();
  struct stat st {};
  if (::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return unexpected<FileError>(io_failure("deleting", path, errno));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(at.dir.get(), at.name.c_str(), 0) != 0)
      return unexpected<FileError>(io_failure("deleting", path, errno));
    return {};
  }
  struct stat folder {};
  if (::fstat(at.dir.get(), &folder) != 0) return unexpected<FileError>(io_failure("deleting", path, errno));
  if (auto ok = scan_tree(at.dir.get(), at.name, path, 0, folder.st_dev, dirs, still_allowed); !ok) return ok;
  return delete_tree(at.dir.get(), at.name, path, 0, folder.st_dev, still_allowed);
}

bool inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// A change of letter case only, on a file system that ignores case: the
// destination name is the source itself (and no second link of it).
FileResult<bool> same_file_other_case(const Located& from, const Located& to) {
  if (from.folder != to.folder || from.name == to.name || lower_text(from.name) != lower_text(to.name)) return false;
  struct stat a {}, b {};
  if (::fstatat(from.dir.get(), from.name.c_str(), &a, AT_SYMLINK_NOFOLLOW) != 0)
    return unexpected<FileError>(io_failure("moving", from.path(), errno));
  if (::fstatat(to.dir.get(), to.name.c_str(), &b, AT_SYMLINK_NOFOLLOW) != 0)
    return unexpected<FileError>(io_failure("moving", to.path(), errno));
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return false;
  return S_ISDIR(a.st_mode) || a.st_nlink == 1;
}

FileResult<void> move_path(const Located& from, const Located& to, const Protected& dirs) {
  const fs::path source = from.path(), destination = to.path();
  struct stat st {};
  if (::fstatat(from.dir.get(), from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return unexpected<FileError>(io_failure("moving", source, errno));
  if (S_ISDIR(st.st_mode)) {
    if (auto ok = check_not_protected(dirs, source); !ok) return ok;
    for (const auto& dir : dirs.dirs) {
      std::error_code ec;
      const fs::path canon = fs::canonical(dir, ec);
      if (!ec && inside(canon, source)) return unexpected<FileError>(protected_refusal(source));
    }
    if (dir_contains_path(source, source) || dir_contains_path(source, destination))
      return unexpected<FileError>(protected_refusal(source));
    if (inside(to.folder, source))
      return file_fail(Code::InvalidRequest, fmt::format("{} cannot be moved into itself", path_text(source)));
  }
  if (source == destination)
    return file_fail(Code::AlreadyExists, fmt::format("{} already exists", path_text(destination)));
  if (looks_like_state_folder(destination)) return unexpected<FileError>(protected_refusal(destination));

  const auto exists = [&] {
    return file_fail(Code::AlreadyExists, fmt::format("{} already exists", path_text(destination)));
  };
  const auto failed = [&](int e) -> FileResult<void> {
    if (e == EEXIST || e == ENOTEMPTY) return exists();
    if (e == EXDEV)
      return file_fail(Code::Unavailable,
                       fmt::format("{} is on another disk; only copying works between disks", path_text(destination)));
    return unexpected<FileError>(io_failure("moving", source, e));
  };
  const auto replacing = [&]() -> FileResult<void> {
    if (::renameat(from.dir.get(), from.name.c_str(), to.dir.get(), to.name.c_str()) == 0) return {};
    return failed(errno);
  };
  // The destination is there: only a change of letter case replaces it.
  const auto onto_existing = [&]() -> FileResult<void> {
    auto same = same_file_other_case(from, to);
    if (!same) return unexpected<FileError>(std::move(same).error());
    return *same ? replacing() : exists();
  };
  if (::renameat2(from.dir.get(), from.name.c_str(), to.dir.get(), to.name.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int e = errno;
  if (e == EEXIST) return onto_existing();
  if (e == EINVAL || e == EOPNOTSUPP || e == ENOSYS) {
    // A file system without the no-replace rename.
    struct stat there {};
    if (::fstatat(to.dir.get(), to.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) return onto_existing();
    if (errno != ENOENT) return unexpected<FileError>(io_failure("moving", destination, errno));
    return replacing();
  }
  return failed(e);
}

FileResult<Located> locate(const std::string& text, const Protected& dirs) {
  auto path = resolved(text);
  if (!path) return unexpected<FileError>(std::move(path).error());
  return locate_destination(*path, dirs);
}

// A new file is made at its name; a save over a file writes what every link
// on its way leads to.
FileResult<Located> locate_saved(const fc::Save& save, const Protected& dirs) {
  auto path = resolved(save.path);
  if (!path) return unexpected<FileError>(std::move(path).error());
  return save.hash ? locate_existing(*path, dirs) : locate_destination(*path, dirs);
}

}  // namespace

FileResult<void> change_files(const Protected& dirs, const proto::FileChange& change,
                              const std::function<bool()>& still_allowed) {
  return std::visit(
      Overload{
          [&](const fc::NewFolder& c) -> FileResult<void> {
            auto at = locate(c.path, dirs);
            if (!at) return unexpected<FileError>(std::move(at).error());
            return new_folder(*at);
          },
          [&](const fc::Move& c) -> FileResult<void> {
            auto from = locate(c.from, dirs);
            if (!from) return unexpected<FileError>(std::move(from).error());
            auto to = locate(c.to, dirs);
            if (!to) return unexpected<FileError>(std::move(to).error());
            return move_path(*from, *to, dirs);
          },
          [&](const fc::Delete& c) -> FileResult<void> {
            auto at = locate(c.path, dirs);
            if (!at) return unexpected<FileError>(std::move(at).error());
            return delete_path(*at, dirs, still_allowed);
          },
          [&](const fc::Save& c) -> FileResult<void> {
            if (c.data.size() > max_saved_bytes)
              return file_fail(Code::InvalidRequest, "this is too much text for one file");
            auto at = locate_saved(c, dirs);
            if (!at) return unexpected<FileError>(std::move(at).error());
            return c.hash ? save_over(*at, dirs, c.data, *c.hash) : save_new(*at, c.data);
          },
      },
      change);
}

namespace {

// The paths a change writes, as the peer sent them.
std::vector<std::string> written_paths(const proto::FileChange& change) {
  return std::visit(Overload{
                        [](const fc::NewFolder& c) { return std::vector<std::string>{c.path}; },
                        [](const fc::Move& c) { return std::vector<std::string>{c.to, c.from}; },
                        [](const fc::Delete& c) { return std::vector<std::string>{c.path}; },
                        [](const fc::Save& c) { return std::vector<std::string>{c.path}; },
                    },
                    change);
}

}  // namespace

FileResult<std::vector<UploadGuard>> claim_write_paths(const std::shared_ptr<Files>& files,
                                                       const proto::FileChange& change) {
  std::vector<UploadGuard> guards;
  std::vector<std::string> keys;
  const Protected& dirs = *files->protected_dirs;
  const auto* save = std::get_if<fc::Save>(&change);
  for (const auto& text : written_paths(change)) {
    // The key an upload of the path takes: its folder's real path and its
    // name; for a save, of the file it writes.
    auto at = save ? locate_saved(*save, dirs) : locate(text, dirs);
    if (!at) continue;
    std::string key = path_text(at->path());
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    auto guard = begin_upload(files, key);
    if (!guard) return unexpected<FileError>(std::move(guard).error());
    guards.push_back(std::move(*guard));
    keys.push_back(std::move(key));
  }
  return guards;
}

FileResult<std::string> serve_file_change(const std::shared_ptr<Files>& files, const proto::EndpointId& peer,
                                          const proto::FileChange& change,
                                          const std::function<bool()>& still_allowed) {
  auto place = take_transfer_place(*files, peer, TransferPlaces::Kind::to_its_end);
  if (!place) return unexpected<FileError>(std::move(place).error());
  auto claims = claim_write_paths(files, change);
  if (!claims) return unexpected<FileError>(std::move(claims).error());
  if (auto changed = change_files(*files->protected_dirs, change, still_allowed); !changed)
    return unexpected<FileError>(std::move(changed).error());
  auto path = resolved(written_paths(change).front());
  if (!path) return unexpected<FileError>(std::move(path).error());
  return path_text(*path);
}

}  // namespace quorvel::daemon::files
