#pragma once
// The kernel's own TCP as the peer of a user-space TCP endpoint: a tun
// device in a namespace made by the test, with a route to the endpoint's
// address through it. A pump thread carries packets between the device and
// the endpoint and runs the endpoint as an echo server (or a sink), so the
// kernel side sees an ordinary TCP server. Needs root.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "ip/user_tcp.hpp"
#include "p2p/tests/netns.hpp"

namespace quorvel::ip::testing {

inline std::uint64_t wall_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Opens a tun device in the calling thread's namespace; -1 on failure.
inline int open_tun(const std::string& name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

enum class TunRole { echo, sink };

struct TunPeer {
  // `address` is the endpoint's address ("10.77.0.2" or "fd77::2").
  TunPeer(const std::string& tag, const std::string& address, std::uint16_t port, TunRole role,
          std::size_t buffers = 32768)
      : ns(tag), thread(ns), role(role) {
    fd = thread.call([&] { return open_tun("qvt0"); });
    if (fd < 0) throw std::runtime_error("cannot open a tun device");
    const bool v6 = address.find(':') != std::string::npos;
    ns.sh("ip link set qvt0 mtu 1280 up");
    if (v6) {
      ns.sh("ip -6 addr add fd77::1/64 dev qvt0 nodad && ip -6 route replace " + address + "/128 dev qvt0");
    } else {
      ns.sh("ip addr add 10.77.0.1/24 dev qvt0 && ip route replace " + address + "/32 dev qvt0");
    }
    UserTcpSettings settings;
    settings.local = proto::SocketAddr{*proto::IpAddr::parse(address), port};
    settings.receive_buffer = buffers;
    settings.send_buffer = buffers;
    settings.seed = 0x5eed;
    tcp = std::make_unique<UserTcp>(settings);
    pump = std::thread([this] { run(); });
  }
  ~TunPeer() {
    stopping = true;
    pump.join();
    ::close(fd);
  }

  // Drops every n-th packet in each direction (0: none).
  std::atomic<unsigned> drop_every{0};
  // While paused, the pump leaves the device and the endpoint to the test
  // (`parked` once it does).
  std::atomic<bool> paused{false};
  std::atomic<bool> parked{false};
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> sunk{0};

  TcpState state() {
    std::lock_guard lock(mutex);
    return tcp->state();
  }
  bool was_reset() {
    std::lock_guard lock(mutex);
    return tcp->was_reset();
  }

  p2p::testing::Netns ns;
  p2p::testing::NsThread thread;
  TunRole role;
  int fd = -1;
  std::mutex mutex;
  std::unique_ptr<UserTcp> tcp;
  std::thread pump;

 private:
  bool drop(unsigned& counter) {
    const unsigned n = drop_every.load();
    return n != 0 && ++counter % n == 0;
  }

  void run() {
    std::vector<std::uint8_t> buffer(65536);
    unsigned in_count = 0, out_count = 0;
    bool closed_here = false;
    while (!stopping) {
      if (paused) {
        parked = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      parked = false;
      int wait_ms = 50;
      {
        std::lock_guard lock(mutex);
        if (auto at = tcp->next_poll_us()) {
          const auto now = wall_us();
          wait_ms = *at <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((*at - now) / 1000 + 1, 50));
        }
      }
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, wait_ms);
      std::lock_guard lock(mutex);
      for (;;) {
        const auto n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        if (drop(in_count)) continue;
        tcp->receive(Packet(buffer.begin(), buffer.begin() + n));
      }
      for (int round = 0; round < 64; ++round) {
        tcp->poll(wall_us(), 64);
        bool moved = false;
        std::vector<std::uint8_t> chunk(65536);
        while (tcp->readable() > 0) {
          const std::size_t n = tcp->peek(chunk);
          std::size_t taken = n;
          if (role == TunRole::echo) taken = tcp->write(std::span(chunk.data(), n));
          if (role == TunRole::sink) sunk += n;
          tcp->consume(taken);
          if (taken == 0) break;
          moved = true;
        }
        if (role == TunRole::echo && tcp->state() == TcpState::close_wait && tcp->readable() == 0 && !closed_here) {
          tcp->close();
          closed_here = true;
        }
        for (auto& packet : tcp->take_output()) {
          if (drop(out_count)) continue;
          (void)!::write(fd, packet.data(), packet.size());
        }
        if (!moved && !tcp->has_input()) break;
      }
    }
  }
};

// A kernel TCP socket in the peer's namespace, connected to the endpoint;
// minus the errno when the connection failed.
inline int connect_through(TunPeer& peer, const std::string& address, std::uint16_t port) {
  return peer.thread.call([&] {
    const bool v6 = address.find(':') != std::string::npos;
    const int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{10, 0};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int rc;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      ::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
      rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
      rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
      const int error = errno;
      ::close(s);
      return -error;
    }
    return s;
  });
}

}  // namespace quorvel::ip::testing
