/*
 * Writes, moves and reads files with plain POSIX calls. Both ways of writing make the parent
 * folder, fill and sync a temporary file beside the target through write_synced, then give it its
 * final name: write_private_file renames it over the old file, create_private_file_once links it
 * only if the name is free. The folder is synced last, since the new name has to reach the disk
 * after the contents it points to. Reading has a plain form, and a checked one that inspects the
 * open descriptor before it takes in a byte.
 */
#include "base/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

#include <fmt/core.h>

#include "base/fd_write.hpp"

namespace quorvel {
namespace {

constexpr mode_t private_dir_mode = 0700;
constexpr mode_t private_file_mode = 0600;

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the error that close(2) can carry for written data.
  int close() {
    // The descriptor is forgotten even when close fails: Linux has released the number by then,
    // and a second close from the destructor could hit a file another thread has just opened.
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

Error path_error(int err, std::string_view doing, const std::filesystem::path& path) {
  return Error::from_errno(err, fmt::format("{} {}", doing, path.string()));
}

// A bare name such as "device.key" has an empty parent, which open(2) would refuse; "." stands for
// the same folder.
std::filesystem::path parent_of(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// A rename or link is only durable once the folder that holds the name is
// synced too.
Result<void> sync_dir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // errno is copied into the error before the destructor of fd runs, so a close there cannot
  // change what is reported.
  if (fd.get() < 0) return fail(path_error(errno, "opening", dir));
  if (::fsync(fd.get()) != 0) return fail(path_error(errno, "syncing", dir));
  return {};
}

// Writes bytes to a new file at tmp (mode 0600) and syncs it. `exclusive`
// refuses an existing name; otherwise a stale file of that name is replaced.
Result<void> write_synced(const std::filesystem::path& tmp, std::span<const std::uint8_t> bytes, bool exclusive) {
  // O_NOFOLLOW makes the open fail when tmp is a symbolic link, instead of writing through it to
  // the link's target.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
  Fd fd(::open(tmp.c_str(), flags, private_file_mode));
  if (fd.get() < 0) return fail(path_error(errno, "creating", tmp));
  // A stale temporary file keeps its old mode through O_TRUNC.
  if (::fchmod(fd.get(), private_file_mode) != 0) return fail(path_error(errno, "setting the mode of", tmp));
  auto written = write_all_fd(fd.get(), bytes);
  if (!written) return fail(std::move(written).error().context(fmt::format("writing {}", tmp.string())));
  if (::fsync(fd.get()) != 0) return fail(path_error(errno, "syncing", tmp));
  // Closed by hand because the destructor would drop the error.
  if (fd.close() != 0) return fail(path_error(errno, "closing", tmp));
  return {};
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A temporary name no other process or thread uses at the same time.
std::filesystem::path unique_tmp_name(const std::filesystem::path& path) {
  static std::atomic<std::uint64_t> counter{0};
  static const std::uint64_t salt = std::random_device{}();
  // For "key" in process 42 the first name is "key.42.0.", the salt in hex and ".tmp". The counter
  // separates threads and calls; the salt helps where two processes see the same pid, as in
  // separate containers.
  return path.string() + fmt::format(".{}.{}.{:x}.tmp", ::getpid(), counter.fetch_add(1), salt);
}

}  // namespace

Result<void> make_private_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return fail(path_error(ENOTDIR, "making the folder", dir));
    return {};
  }
  if (errno != ENOENT) return fail(path_error(errno, "making the folder", dir));
  auto parent = dir.parent_path();
  // Parents are made first, from the top down: with only /a there, /a/b/c makes /a/b and then
  // itself. The comparison ends the recursion at "/", which is its own parent.
  if (!parent.empty() && parent != dir) QV_TRY(make_private_dir(parent));
  if (::mkdir(dir.c_str(), private_dir_mode) != 0) {
    // Someone else may have made the folder since the stat above. A path with a trailing slash
    // also lands here, because its parent "a/b" is the same folder as "a/b/".
    if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(path_error(errno, "making the folder", dir));
  }
  // The umask may have taken bits away; it never adds any, but be exact.
  if (::chmod(dir.c_str(), private_dir_mode) != 0) return fail(path_error(errno, "setting the mode of", dir));
  return {};
}

Result<void> write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  const auto dir = parent_of(path);
  QV_TRY(make_private_dir(dir));
  // Beside the target, because rename(2) works only within one file system.
  const std::filesystem::path tmp = path.string() + ".tmp";
  auto written = write_synced(tmp, bytes, false);
  if (!written) {
    ::unlink(tmp.c_str());
    return fail(std::move(written).error().context(fmt::format("saving {}", path.string())));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(path_error(err, "saving", path));
  }
  return with_context(sync_dir(dir), fmt::format("saving {}", path.string()));
}

Result<void> write_private_file(const std::filesystem::path& path, std::string_view text) {
  return write_private_file(path, as_bytes(text));
}

Result<void> move_private_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(path_error(errno, "saving", to));
  return with_context(sync_dir(parent_of(to)), fmt::format("saving {}", to.string()));
}

Result<bool> create_private_file_once(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  const auto dir = parent_of(path);
  QV_TRY(make_private_dir(dir));
  const auto tmp = unique_tmp_name(path);
  auto written = write_synced(tmp, bytes, true);
  if (!written) {
    ::unlink(tmp.c_str());
    return fail(std::move(written).error().context(fmt::format("creating {}", path.string())));
  }
  // link(2) never replaces an existing name, so the first complete file wins.
  const bool created = ::link(tmp.c_str(), path.c_str()) == 0;
  // Kept before unlink can change it; it means something only when the link failed.
  const int err = errno;
  ::unlink(tmp.c_str());
  if (!created && err != EEXIST) return fail(path_error(err, "creating", path));
  // Synced after a lost race too, so that the winner's name is on disk before this caller is told
  // that the file exists.
  QV_TRY(with_context(sync_dir(dir), fmt::format("creating {}", path.string())));
  return created;
}

Result<bool> create_private_file_once(const std::filesystem::path& path, std::string_view text) {
  return create_private_file_once(path, as_bytes(text));
}

Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(path_error(errno, "reading", path));
  std::vector<std::uint8_t> out;
  struct stat st{};
  // The size only saves reallocations; the loop reads to the end whatever it says, so files that
  // report size 0 are read whole as well.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(path_error(errno, "reading", path));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

Result<std::vector<std::uint8_t>> read_state_file(const std::filesystem::path& path, std::size_t limit) {
  auto unsafe = [&](std::string_view why) { return Error(fmt::format("{} is not safe to use: {}", path.string(), why)); };
  // Non-blocking, so that opening a FIFO returns at once and is refused below.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ELOOP) return fail(unsafe("it is a link, not a file"));
    return fail(path_error(errno, "reading", path));
  }
  struct stat st{};
  // Asked of the open descriptor, not the path, so the file checked is the very one read even if
  // the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return fail(path_error(errno, "checking", path));
  if (S_ISDIR(st.st_mode)) return fail(path_error(EISDIR, "reading", path));
  if (!S_ISREG(st.st_mode)) return fail(unsafe("it is not a plain file"));
  if (st.st_uid != ::geteuid()) return fail(unsafe(fmt::format("it belongs to another user (uid {})", st.st_uid)));
  if ((st.st_mode & S_IWOTH) != 0) return fail(unsafe("other users can write to it"));
  auto too_large = [&] { return Error(fmt::format("{} is larger than {} bytes", path.string(), limit)); };
  if (static_cast<std::uint64_t>(st.st_size) > limit) return fail(too_large());
  std::vector<std::uint8_t> out(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // The file may grow while it is read: one byte past the limit tells.
  for (;;) {
    if (got == out.size()) {
      if (out.size() > limit) return fail(too_large());
      // A 100-byte file fills its buffer at once, which then grows to 4096 so that the next read
      // can return 0 and end the loop. A file of exactly the limit gets one spare byte; if a read
      // fills it, the file has grown too large.
      out.resize(std::min(limit + 1, std::max<std::size_t>(out.size() * 2, 4096)));
    }
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(path_error(errno, "reading", path));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return fail(too_large());
  out.resize(got);
  return out;
}

Result<std::string> read_state_text(const std::filesystem::path& path, std::size_t limit) {
  auto bytes = QV_TRY(read_state_file(path, limit));
  return std::string(bytes.begin(), bytes.end());
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  auto bytes = QV_TRY(read_file(path));
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace quorvel
