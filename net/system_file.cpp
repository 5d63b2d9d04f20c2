/*
 * Writes a whole buffer to a descriptor, going on after short writes, and builds on that a file
 * writer that reports the first failure among write, flush and close.
 */
#include "net/system_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::net {

Result<void> write_fd(int fd, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno and would repeat forever, so it ends as EIO.
    if (n <= 0) return fail(Error::from_errno(n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> write_file_whole(const std::filesystem::path& path, std::string_view text, mode_t mode, bool sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(Error::from_errno(errno));
  auto written = write_fd(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (written && sync && ::fsync(fd) != 0) written = fail(Error::from_errno(errno));
  // Closed whatever happened before, but an earlier error wins over this one.
  if (::close(fd) != 0 && written) written = fail(Error::from_errno(errno));
  return written;
}

}  // namespace quorvel::net
