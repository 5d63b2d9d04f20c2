#include "base/fd_write.hpp"

#include <cerrno>

namespace quorvel {

Result<void> write_all_fd(int fd, std::span<const std::uint8_t> bytes, WriteCall call) {
  while (!bytes.empty()) {
    const ssize_t n = call(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (n == 0) return fail("failed to write whole buffer", ErrorKind::write_zero);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> write_all_fd(int fd, std::string_view text, WriteCall call) {
  return write_all_fd(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), call);
}

}  // namespace quorvel
