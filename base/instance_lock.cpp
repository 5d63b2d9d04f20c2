#include "base/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/core.h>

namespace quorvel {
namespace {

// The process number the holder wrote, or 0 when the file holds none (it may
// be between taking the lock and writing it).
long holder_of(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  long pid = 0;
  const auto [end, ec] = std::from_chars(text, text + n, pid);
  return ec == std::errc{} && pid > 0 ? pid : 0;
}

void write_holder(int fd) {
  const std::string text = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) != 0) return;
  // The number only makes the refusal clearer; the lock holds without it.
  [[maybe_unused]] const ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
}

}  // namespace

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path state_lock_path(const std::filesystem::path& dir) { return dir / "lock"; }

Result<InstanceLock> take_instance_lock(const std::filesystem::path& lock_file, std::string busy) {
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error::from_errno(errno, "opening " + lock_file.string()));
  InstanceLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(Error::from_errno(errno, "locking " + lock_file.string()));
    if (const long pid = holder_of(fd); pid > 0) busy += fmt::format(" (process {})", pid);
    return fail(std::move(busy), ErrorKind::already_exists);
  }
  write_holder(fd);
  return lock;
}

Result<InstanceLock> lock_state_dir(const std::filesystem::path& dir, std::string_view program) {
  return take_instance_lock(state_lock_path(dir),
                            fmt::format("{} is already running with the state folder {}", program, dir.string()));
}

Result<InstanceLock> lock_pipe_path(const std::filesystem::path& pipe, std::string_view program) {
  return take_instance_lock(pipe.string() + ".lock",
                            fmt::format("{} is already running at {}", program, pipe.string()));
}

}  // namespace quorvel
