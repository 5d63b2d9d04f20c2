#include "daemon/files/file_service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/overload.hpp"
#include "base/text.hpp"
#include "daemon/files/folder_checks.hpp"

namespace quorvel::daemon::files {
namespace {

using Code = proto::ErrorCode;

Code code_of_errno(int e) {
  switch (e) {
    case ENOENT:
      return Code::NotFound;
    case EACCES:
    case EPERM:
      return Code::PermissionDenied;
    case EEXIST:
      return Code::AlreadyExists;
    default:
      return Code::Io;
  }
}

std::vector<std::string> lowered_parts(const fs::path& path) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : path_text(path)) {
    if (c == '/' || c == '\\') {
      parts.push_back(lower_text(std::move(current)));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  parts.push_back(lower_text(std::move(current)));
  return parts;
}

// Whether `inner` is `outer` or lies inside it, component by component.
bool inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (unsigned char c : name) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(char(c));
        }
    }
  }
  return out + "\"";
}

bool names_directory(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

FileResult<fs::path> canonical(std::string_view verb, const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return unexpected<FileError>(io_failure(verb, path, ec.value()));
  return out;
}

FileError not_regular(const fs::path& path) {
  return FileError{fmt::format("{} is not a regular file (directories are not transferred yet)", path_text(path)),
                   Code::InvalidRequest};
}

// Whether the folder, its subfolders or theirs hold a regular file with
// this device and inode.
bool holds_inode(const fs::path& folder, dev_t dev, ino_t ino, int depth) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return false;
  bool found = false;
  while (!found) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const fs::path path = folder / std::string(name);
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_REG) {
      Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
      struct stat st {};
      if (fd && ::fstat(fd.get(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) found = true;
    } else if (type == DT_DIR && depth > 0) {
      found = holds_inode(path, dev, ino, depth - 1);
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

std::string lower_text(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

// The folder names by which a copy of the product's state is known.
const std::vector<std::vector<std::string>>& state_sequences() {
  static const std::vector<std::vector<std::string>> sequences = {
      {".local", "share", "Quorvel"},      {"Library", "Application Support", "Quorvel"},
      {"AppData", "Local", "Quorvel"},     {"ProgramData", "Quorvel"},
      {"var", "lib", "quorveld"},          {"var", "lib", "quorvel-network"},
      {"var", "lib", "quorvel-net"},       {"var", "lib", "quorvel-helper"},
  };
  return sequences;
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

FileError io_failure(std::string_view verb, const fs::path& path, int errno_value) {
  return FileError{fmt::format("{} {}: {}", verb, path_text(path), std::strerror(errno_value)),
                   code_of_errno(errno_value)};
}

FileError io_failure(std::string_view verb, const fs::path& path, int errno_value, std::string_view cause) {
  return FileError{fmt::format("{} {}: {}", verb, path_text(path), cause), code_of_errno(errno_value)};
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

std::optional<fs::path> agent_home() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

std::shared_ptr<Files> new_files_state(const std::optional<fs::path>& state_dir) {
  auto dirs = std::make_shared<Protected>();
  if (state_dir) dirs->dirs.push_back(*state_dir);
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && *xdg == '/') {
    dirs->dirs.push_back(fs::path(xdg) / "Quorvel");
  } else if (auto home = agent_home()) {
    dirs->dirs.push_back(*home / ".local" / "share" / "Quorvel");
  }
  auto state = std::make_shared<Files>();
  state->protected_dirs = std::move(dirs);
  return state;
}

FileResult<fs::path> resolve_request_path(std::string_view text) {
  if (text.size() > max_path_bytes || text.find('\0') != std::string_view::npos)
    return file_fail(Code::InvalidRequest, "path is too long or contains NUL");
  if (text.starts_with('/')) return fs::path(std::string(text));
  auto home = agent_home();
  if (!home) return file_fail(Code::Internal, "agent user has no home directory");
  if (text.empty() || text == "~") return *home;
  if (text.starts_with("~/") || text.starts_with("~\\")) return *home / std::string(text.substr(2));
  return *home / std::string(text);
}

FileResult<void> resolve_request_paths(proto::FileRequest& op) {
  auto resolve = [](std::string& text) -> FileResult<void> {
    auto path = resolve_request_path(text);
    if (!path) return unexpected<FileError>(std::move(path).error());
    text = path_text(*path);
    return {};
  };
  namespace rq = proto::agent_request;
  namespace fc = proto::file_change;
  return std::visit(Overload{
                        [&](rq::Stat& r) { return resolve(r.path); },
                        [&](rq::List& r) { return resolve(r.path); },
                        [&](rq::Download& r) { return resolve(r.path); },
                        [&](rq::Upload& r) { return resolve(r.request.path); },
                        [&](rq::Change& r) {
                          return std::visit(Overload{
                                                [&](fc::NewFolder& c) { return resolve(c.path); },
                                                [&](fc::Move& c) -> FileResult<void> {
                                                  if (auto from = resolve(c.from); !from) return from;
                                                  return resolve(c.to);
                                                },
                                                [&](fc::Delete& c) { return resolve(c.path); },
                                                [&](fc::Save& c) { return resolve(c.path); },
                                            },
                                            r.change);
                        },
                    },
                    op);
}

FileResult<void> check_file_name(std::string_view name) {
  if (name.empty() || name.size() > max_path_bytes || name == "." || name == ".." ||
      name.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos)
    return file_fail(Code::InvalidRequest, "invalid file name " + quoted_name(name));
  return {};
}

bool looks_like_state_folder(const fs::path& path) {
  const auto parts = lowered_parts(path);
  for (const auto& sequence : state_sequences()) {
    if (sequence.size() > parts.size()) continue;
    for (std::size_t at = 0; at + sequence.size() <= parts.size(); ++at) {
      bool all = true;
      for (std::size_t k = 0; k < sequence.size() && all; ++k) all = parts[at + k] == lower_text(sequence[k]);
      if (all) return true;
    }
  }
  return false;
}

FileError protected_refusal(const fs::path& folder) {
  return FileError{
      fmt::format("{} holds Quorvel's own keys and settings; it is not available here", path_text(folder)),
      Code::PermissionDenied};
}

FileResult<void> check_not_protected(const Protected& dirs, const fs::path& folder) {
  if (looks_like_state_folder(folder)) return unexpected<FileError>(protected_refusal(folder));
  for (const auto& dir : dirs.dirs) {
    std::error_code ec;
    const fs::path canon = fs::canonical(dir, ec);
    if (ec) continue;
    if (inside(folder, canon)) return unexpected<FileError>(protected_refusal(folder));
  }
  struct stat st {};
  if (::stat((folder / "device.key").c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 32)
    return unexpected<FileError>(protected_refusal(folder));
  return {};
}

FileResult<fs::path> open_checked(const Protected& dirs, const fs::path& path) {
  auto canon = canonical("opening", path);
  if (!canon) return canon;
  const fs::path folder = names_directory(*canon) || !canon->has_parent_path() ? *canon : canon->parent_path();
  if (auto checked = check_not_protected(dirs, folder); !checked) return unexpected<FileError>(checked.error());
  return canon;
}

FileResult<Located> open_folder(const fs::path& folder, std::string name, const Protected& dirs) {
  auto opened = open_dir_real_path(folder);
  if (!opened) return unexpected<FileError>(io_failure("opening", folder, opened.error()));
  if (auto checked = check_not_protected(dirs, opened->real); !checked) return unexpected<FileError>(checked.error());
  return Located{std::move(opened->real), std::move(name), std::move(opened->dir)};
}

FileResult<Located> locate_existing(const fs::path& path, const Protected& dirs) {
  auto canon = canonical("opening", path);
  if (!canon) return unexpected<FileError>(canon.error());
  const fs::path name = canon->filename();
  if (name.empty() || name == "." || name == ".." || !canon->has_parent_path() || *canon == canon->root_path())
    return unexpected<FileError>(not_regular(path));
  return open_folder(canon->parent_path(), name.native(), dirs);
}

FileResult<Located> locate_destination(const fs::path& path, const Protected& dirs) {
  const fs::path parent = path.parent_path();
  if (!path.has_parent_path() || parent == path)
    return file_fail(Code::InvalidRequest, fmt::format("{}: the destination has no folder", path_text(path)));
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..")
    return file_fail(Code::InvalidRequest, fmt::format("{}: the destination has no file name", path_text(path)));
  auto canon = canonical("destination folder", parent);
  if (!canon) return unexpected<FileError>(canon.error());
  if (!names_directory(*canon))
    return file_fail(Code::InvalidRequest, fmt::format("{}: the destination is not in a folder", path_text(path)));
  return open_folder(*canon, name.native(), dirs);
}

FileResult<Fd> open_for_reading(const Located& at, const Protected& dirs) {
  const fs::path path = at.path();
  struct stat st {};
  if (::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return unexpected<FileError>(io_failure("opening", path, errno));
  if (!S_ISREG(st.st_mode)) return unexpected<FileError>(not_regular(path));
  Fd fd(::openat(at.dir.get(), at.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return unexpected<FileError>(io_failure("opening", path, errno));
  if (::fstat(fd.get(), &st) != 0) return unexpected<FileError>(io_failure("opening", path, errno));
  if (!S_ISREG(st.st_mode)) return unexpected<FileError>(not_regular(path));
  // Reads no longer wait on anything: a regular file never blocks.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  if (st.st_nlink >= 2) {
    for (const auto& dir : dirs.dirs) {
      if (holds_inode(dir, st.st_dev, st.st_ino, 2)) return unexpected<FileError>(protected_refusal(path));
    }
  }
  return fd;
}

FileResult<TransferPlaces::Place> take_transfer_place(Files& files, const proto::EndpointId& device,
                                                     TransferPlaces::Kind kind) {
  auto place = files.places->take(device, kind);
  if (!place)
    return file_fail(Code::Busy, fmt::format("agent is already running {} transfers", files.places->size()));
  return std::move(*place);
}

UploadGuard& UploadGuard::operator=(UploadGuard&& other) noexcept {
  if (this != &other) {
    release();
    files_ = std::move(other.files_);
    key_ = std::move(other.key_);
  }
  return *this;
}

void UploadGuard::release() {
  if (!files_) return;
  {
    std::lock_guard lock(files_->writing_mutex);
    files_->writing.erase(key_);
  }
  files_.reset();
}

FileResult<UploadGuard> begin_upload(const std::shared_ptr<Files>& files, const std::string& key) {
  std::lock_guard lock(files->writing_mutex);
  if (!files->writing.insert(key).second)
    return file_fail(Code::Busy, fmt::format("{} is already being uploaded", key));
  return UploadGuard(files, key);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> recall_partial(Files& files, const std::string& key) {
  std::lock_guard lock(files.partials_mutex);
  auto it = files.partials.find(key);
  if (it == files.partials.end()) return std::nullopt;
  return it->second;
}

void remember_partial(Files& files, const std::string& key, std::uint64_t dev, std::uint64_t ino) {
  std::lock_guard lock(files.partials_mutex);
  if (files.partials.size() >= max_partials) files.partials.clear();
  files.partials[key] = {dev, ino};
}

void forget_partial(Files& files, const std::string& key) {
  std::lock_guard lock(files.partials_mutex);
  files.partials.erase(key);
}

proto::FileKind kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return proto::FileKind::Dir;
  if (S_ISREG(mode)) return proto::FileKind::File;
  if (S_ISLNK(mode)) return proto::FileKind::Symlink;
  return proto::FileKind::Other;
}

std::optional<std::uint64_t> modified_ms(const struct stat& st) {
  const auto secs = st.st_mtim.tv_sec;
  const auto nanos = st.st_mtim.tv_nsec;
  if (secs < 0 || nanos < 0 || nanos > 999'999'999) return std::nullopt;
  std::uint64_t ms = 0;
  if (__builtin_mul_overflow(std::uint64_t(secs), std::uint64_t(1000), &ms)) return std::nullopt;
  if (__builtin_add_overflow(ms, std::uint64_t(nanos) / 1'000'000, &ms)) return std::nullopt;
  return ms;
}

}  // namespace quorvel::daemon::files
