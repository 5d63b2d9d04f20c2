#include "base/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include <fmt/core.h>

#include "base/fd_write.hpp"

namespace quorvel {
namespace fs = std::filesystem;

RotatingLog::RotatingLog(fs::path file, fs::path old_file, std::uint64_t limit_bytes)
    : file_(std::move(file)), old_file_(std::move(old_file)), limit_bytes_(limit_bytes) {}

RotatingLog::~RotatingLog() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

Error unsafe(const fs::path& path, const std::string& why) {
  return Error(path.string() + " is not safe to use: " + why);
}

// What is written to is the program's own: a log is no way to append to a
// file someone else named by a link in the log folder (a symbolic one, or
// another name of the same file), nor into a folder that is a link.
Result<void> check_own(const fs::path& path, const struct stat& st, bool folder) {
  if (st.st_uid != ::geteuid()) return fail(unsafe(path, fmt::format("it belongs to another user (uid {})", st.st_uid)));
  if (!folder && st.st_nlink > 1) return fail(unsafe(path, "it has another name too (a hard link)"));
  return {};
}

}  // namespace

Result<std::shared_ptr<RotatingLog>> RotatingLog::open(fs::path file, fs::path old_file, std::uint64_t limit_bytes) {
  std::shared_ptr<RotatingLog> log(new RotatingLog(std::move(file), std::move(old_file), limit_bytes));
  const auto folder = log->file_.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "creating " + folder.string()));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(Error::from_errno(errno, "checking " + folder.string()));
  if (!S_ISDIR(st.st_mode)) return fail(unsafe(folder, "it is a link, not a folder"));
  QV_TRY(check_own(folder, st, true));
  if (auto opened = log->reopen(); !opened) return fail(std::move(opened).error());
  return log;
}

Result<void> RotatingLog::reopen() {
  if (fd_ >= 0) ::close(fd_);
  // Not blocking: a FIFO in the file's place would hold the open for ever.
  fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd_ < 0) {
    if (errno == ELOOP) return fail(unsafe(file_, "it is a link, not a file"));
    // A FIFO nobody reads, or a device.
    if (errno == ENXIO) return fail(unsafe(file_, "it is not a plain file"));
    return fail(Error::from_errno(errno, "opening " + file_.string()));
  }
  struct stat st {};
  auto checked = [&]() -> Result<void> {
    if (::fstat(fd_, &st) != 0) return fail(Error::from_errno(errno, "checking " + file_.string()));
    if (!S_ISREG(st.st_mode)) return fail(unsafe(file_, "it is not a plain file"));
    return check_own(file_, st, false);
  }();
  if (!checked) {
    ::close(fd_);
    fd_ = -1;
    return checked;
  }
  written_ = static_cast<std::uint64_t>(st.st_size);
  return {};
}

Result<void> RotatingLog::write(std::string_view record) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) {
    if (auto opened = reopen(); !opened) return opened;
  }
  if (written_ + record.size() > limit_bytes_) {
    struct stat st {};
    const std::uint64_t size = ::stat(file_.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    written_ = size;
    if (size > 0 && size + record.size() > limit_bytes_) {
      std::error_code ec;
      fs::remove(old_file_, ec);
      fs::rename(file_, old_file_, ec);
      if (ec) return fail(Error::from_errno(ec.value(), "moving " + file_.string() + " to " + old_file_.string()));
      if (auto opened = reopen(); !opened) return opened;
    }
  }
  if (auto done = write_all_fd(fd_, record); !done)
    return fail(std::move(done).error().context("writing " + file_.string()));
  written_ += record.size();
  return {};
}

namespace {

// The tail of the open file `f`, which this closes.
Result<std::string> tail_of(std::FILE* f, const fs::path& path, std::size_t max_lines, std::size_t max_bytes) {
  struct stat st {};
  if (::fstat(::fileno(f), &st) != 0) {
    const int e = errno;
    std::fclose(f);
    return fail(Error::from_errno(e, "reading " + path.string()));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // One byte before the window tells whether its first line starts in it.
  const std::uint64_t start = size > max_bytes ? size - max_bytes - 1 : 0;
  std::string text(static_cast<std::size_t>(size - start), '\0');
  const bool ok = std::fseek(f, static_cast<long>(start), SEEK_SET) == 0;
  const std::size_t got = ok ? std::fread(text.data(), 1, text.size(), f) : 0;
  std::fclose(f);
  if (!ok) return fail(Error::from_errno(EIO, "reading " + path.string()));
  text.resize(got);
  std::string_view view = text;
  if (start > 0) {
    // The first line began before the window.
    const auto feed = view.find('\n');
    view = feed == std::string_view::npos ? std::string_view{} : view.substr(feed + 1);
  }
  if (view.ends_with('\n')) view.remove_suffix(1);
  if (view.empty() || max_lines == 0) return std::string{};
  std::vector<std::string_view> lines;
  while (true) {
    const auto feed = view.find('\n');
    lines.push_back(view.substr(0, feed));
    if (feed == std::string_view::npos) break;
    view.remove_prefix(feed + 1);
  }
  const std::size_t first = lines.size() > max_lines ? lines.size() - max_lines : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

Result<std::string> read_log_tail(const fs::path& path, std::size_t max_lines, std::size_t max_bytes) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return fail(Error::from_errno(errno, "reading " + path.string()));
  return tail_of(f, path, max_lines, max_bytes);
}

Result<std::string> read_owned_log_tail(const fs::path& path, uid_t owner, std::size_t max_lines,
                                        std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(Error::from_errno(errno, "reading " + path.string()));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner) {
    ::close(fd);
    return fail("reading " + path.string() + ": not a log file of this user", ErrorKind::permission_denied);
  }
  std::FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    const int e = errno;
    ::close(fd);
    return fail(Error::from_errno(e, "reading " + path.string()));
  }
  return tail_of(f, path, max_lines, max_bytes);
}

}  // namespace quorvel
