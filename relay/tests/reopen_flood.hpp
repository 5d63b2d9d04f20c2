#pragma once
// A flood of connections that are reopened as soon as the relay closes
// them, from sockets of the test's own: what the relay's handshake limits
// are tried against.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "p2p/socket_addr.hpp"
#include "relay/tests/running_relay.hpp"

namespace quorvel::relay::tests {

// Clients that send a whole hello from each of `from` and, as soon as the
// relay closes a connection (its place went to a newer one, or its time ran
// out), open another from the same address and send it again, until the
// flood goes; with a gap, each address opens its next connection no sooner
// than that after its last one. Connects do not wait: a relay that is slow
// to accept holds up none of the others.
class ReopenFlood {
 public:
  using Clock = std::chrono::steady_clock;
  ReopenFlood(std::vector<p2p::SocketAddr> from, const p2p::SocketAddr& to, Clock::duration gap = {})
      : from_(std::move(from)), to_(to), gap_(gap), hello_(client_hello()), thread_([this] { run(); }) {}
  ~ReopenFlood() {
    stop_ = true;
    thread_.join();
  }
  ReopenFlood(const ReopenFlood&) = delete;
  ReopenFlood& operator=(const ReopenFlood&) = delete;

  std::uint64_t reopened() const { return reopened_; }
  // Connections on which the relay answered the hello: the handshakes it
  // did its part of.
  std::uint64_t answered() const { return answered_; }

 private:
  pollfd open(const p2p::SocketAddr& from) const {
    const int fd = ::socket(from.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_IP, IP_FREEBIND, &on, sizeof on);
    if (::bind(fd, from.sa(), from.len()) != 0 || (::connect(fd, to_.sa(), to_.len()) != 0 && errno != EINPROGRESS)) {
      ::close(fd);
      return {-1, 0, 0};
    }
    return {fd, POLLOUT, 0};
  }
  void run() {
    std::vector<pollfd> fds;
    std::vector<bool> heard(from_.size(), false);
    // When each address opened its connection; a closed one waits for its
    // gap with no descriptor, which poll passes over.
    std::vector<Clock::time_point> opened(from_.size(), Clock::now());
    for (const auto& from : from_) fds.push_back(open(from));
    std::array<std::uint8_t, 16384> sink;
    while (!stop_) {
      (void)::poll(fds.data(), fds.size(), 10);
      const auto now = Clock::now();
      for (std::size_t i = 0; i < fds.size(); ++i) {
        auto& p = fds[i];
        if (p.fd >= 0 && p.revents == 0) continue;
        if (p.fd < 0 && now - opened[i] < gap_) continue;
        if (p.fd >= 0 && p.events == POLLOUT && (p.revents & POLLOUT) != 0) {
          int error = 0;
          socklen_t len = sizeof error;
          ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len);
          if (error == 0 && ::send(p.fd, hello_.data(), hello_.size(), MSG_NOSIGNAL) > 0) {
            p.events = POLLIN;
            continue;
          }
        } else if (p.fd >= 0 && ::recv(p.fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
          if (!heard[i]) ++answered_;
          heard[i] = true;
          continue;
        }
        if (p.fd >= 0) {
          ::close(p.fd);
          p.fd = -1;
          if (now - opened[i] < gap_) continue;
        }
        p = open(from_[i]);
        opened[i] = now;
        heard[i] = false;
        ++reopened_;
      }
    }
    for (const auto& p : fds)
      if (p.fd >= 0) ::close(p.fd);
  }

  const std::vector<p2p::SocketAddr> from_;
  const p2p::SocketAddr to_;
  const Clock::duration gap_;
  const std::vector<std::uint8_t> hello_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> reopened_{0}, answered_{0};
  std::thread thread_;
};

}  // namespace quorvel::relay::tests
