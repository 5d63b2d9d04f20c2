#pragma once
// Junk for a program's endpoint, as anyone on the network can send it: QUIC
// Initial packets of 1,200 bytes with random connection ids and a payload
// that nobody can decrypt, from sockets on loopback addresses; and where a
// program's endpoint listens (its UDP ports, from /proc).

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::p2p::testing {

// One junk Initial: a long header of QUIC version 1 with ids of 16 and 8
// bytes, no token, and random bytes where the protected packet would be.
inline std::vector<std::uint8_t> junk_initial(std::mt19937_64& random) {
  constexpr std::size_t size = 1200;
  std::vector<std::uint8_t> p;
  p.push_back(0xc3);  // long header, Initial, 4-byte packet number
  for (std::uint8_t b : {0, 0, 0, 1}) p.push_back(b);
  auto random_bytes = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) p.push_back(static_cast<std::uint8_t>(random()));
  };
  p.push_back(16);
  random_bytes(16);
  p.push_back(8);
  random_bytes(8);
  p.push_back(0);  // no token
  const std::size_t rest = size - p.size() - 2;
  p.push_back(static_cast<std::uint8_t>(0x40 | (rest >> 8)));  // a two-byte length
  p.push_back(static_cast<std::uint8_t>(rest & 0xff));
  random_bytes(rest);
  return p;
}

// Sends junk Initials to 127.0.0.1:`port` from one socket on each of
// `sources` (loopback addresses, "127.0.0.1", "127.0.0.2", ...) in turn, in
// bursts, until at least `at_least` are sent and `stop` is set (or `most`
// are sent, a bound for a test that forgets to stop). Gives the number sent.
inline std::size_t send_junk_initials(std::uint16_t port, const std::vector<std::string>& sources, std::size_t at_least,
                                      const std::atomic<bool>& stop, std::size_t most = 1'000'000) {
  std::vector<int> sockets;
  for (const auto& source : sources) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      if (fd >= 0) ::close(fd);
      continue;
    }
    sockets.push_back(fd);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::mt19937_64 random(std::random_device{}());
  std::size_t sent = 0;
  constexpr std::size_t burst = 50;
  while (!sockets.empty() && sent < most && (sent < at_least || !stop.load())) {
    const int fd = sockets[(sent / burst) % sockets.size()];
    for (std::size_t i = 0; i < burst; ++i) {
      const auto packet = junk_initial(random);
      if (::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) ++sent;
    }
    // About ten thousand a second: as fast as the program reads them, so
    // that they reach it rather than overflow its socket's buffer.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int fd : sockets) ::close(fd);
  return sent;
}

// The local ports of the UDP sockets that process `pid` holds bound to
// every address and connected nowhere: where its endpoint listens.
inline std::set<std::uint16_t> udp_ports_of(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(fds.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      char target[256];
      const ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string link(target, static_cast<std::size_t>(n));
      if (link.starts_with("socket:[")) inodes.insert(link.substr(8, link.size() - 9));
    }
    ::closedir(dir);
  }
  std::set<std::uint16_t> ports;
  for (const char* table : {"udp", "udp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      words >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (!inodes.count(inode) || local.find_first_not_of('0') != local.find(':') ||
          remote.find_first_not_of('0', remote.find(':') + 1) != std::string::npos)
        continue;
      ports.insert(static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

}  // namespace quorvel::p2p::testing
