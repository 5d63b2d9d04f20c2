#include "p2p/path.hpp"

#include <cstring>

namespace quorvel::p2p {
namespace {

// Virtual addresses come from a unique local prefix of our own; they never
// reach a socket.
sockaddr_in6 virtual_address(std::uint64_t index) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  const std::uint8_t prefix[] = {0xfd, 0x71, 0x76, 0x6c, 0x00, 0x00};
  std::memcpy(a.sin6_addr.s6_addr, prefix, sizeof prefix);
  for (int i = 0; i < 8; ++i) a.sin6_addr.s6_addr[15 - i] = static_cast<std::uint8_t>(index >> (8 * i));
  a.sin6_port = htons(1);
  return a;
}

}  // namespace

PathSet::PathSet(std::uint64_t virtual_index) : virtual_remote_(virtual_address(virtual_index + 1)) {}

const sockaddr_in6& PathSet::virtual_local() {
  static const sockaddr_in6 local = virtual_address(0);
  return local;
}

void PathSet::add_direct(const SocketAddr& remote) {
  for (const auto& p : paths_)
    if (p->matches(remote)) return;
  paths_.push_back(std::make_unique<DirectPath>(remote));
}

void PathSet::confirmed(const SocketAddr& from) {
  if (selected_) return;
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    if (paths_[i]->matches(from)) {
      selected_ = i;
      return;
    }
  }
}

void PathSet::transmit(std::vector<Transmit>& udp, const std::uint8_t* data, std::size_t len, std::size_t segment) {
  if (selected_) {
    paths_[*selected_]->transmit(udp, data, len, segment);
    return;
  }
  for (auto& p : paths_) p->transmit(udp, data, len, segment);
}

std::vector<PathInfo> PathSet::info(std::optional<std::chrono::microseconds> rtt) const {
  std::vector<PathInfo> out;
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    bool sel = selected_ && *selected_ == i;
    out.push_back({paths_[i]->kind(), paths_[i]->remote_text(), sel, sel ? rtt : std::nullopt});
  }
  return out;
}

}  // namespace quorvel::p2p
