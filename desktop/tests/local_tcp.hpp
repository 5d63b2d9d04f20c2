#pragma once
// Plain TCP clients and listeners on 127.0.0.1 for the tests of the app's
// port forwards: what a program on this computer does with a local port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace quorvel::desktop::testing {

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return at;
}

// What a client of 127.0.0.1:port reads after sending `text` to the echo
// server behind it: the greeting "<n>:" and the echo, or less when the
// connection is refused or ends first (a machine that does not let it
// through yet). Each read waits at most 20 seconds.
inline std::string converse(std::uint16_t port, const std::string& text) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const auto at = loopback(port);
  std::string got;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
      ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
    char c;
    while (!got.ends_with(":" + text) && ::read(fd, &c, 1) == 1) got.push_back(c);
  }
  ::close(fd);
  return got;
}

// Whether nothing listens on 127.0.0.1:port.
inline bool refused(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto at = loopback(port);
  const bool no = ::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0;
  ::close(fd);
  return no;
}

// A port of 127.0.0.1 that the system chose, held while the object lives
// (listening when asked: another program on the port).
class HeldPort {
 public:
  explicit HeldPort(bool listen) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    auto at = loopback(0);
    socklen_t len = sizeof at;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && (!listen || ::listen(fd_, 4) == 0) &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) == 0)
      port_ = ntohs(at.sin_port);
  }
  ~HeldPort() { release(); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  // 0 when it could not be had.
  std::uint16_t port() const { return port_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

}  // namespace quorvel::desktop::testing
