#pragma once
// A pseudo-terminal standing in for a machine's serial port: the test keeps
// the controlling end, the program under test opens the other by its name.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace quorvel::testing {

// What arrives on `fd` within 30 seconds, until `want` bytes came.
inline std::string read_from(int fd, std::size_t want) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.size() < want && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const auto n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

struct PtyPort {
  int master = -1;
  std::string name;
  PtyPort() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("no pseudo-terminal");
    name = ::ptsname(master);
  }
  PtyPort(const PtyPort&) = delete;
  PtyPort& operator=(const PtyPort&) = delete;
  ~PtyPort() { ::close(master); }
  std::string read(std::size_t want) const { return read_from(master, want); }
};

}  // namespace quorvel::testing
