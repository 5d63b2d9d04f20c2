/*
 * Keeps a connection's real ways to its peer and spreads or directs its packets over them, while
 * QUIC sees one made-up address. Paths are added first; until one is selected, transmit copies
 * each batch to all of them, and confirmed selects the path on which a packet arrives. Paths and
 * their measurements sit in two vectors under the same index, and entries are never removed, so an
 * index stays valid for the life of the set.
 */
#include "p2p/path.hpp"

#include <algorithm>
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
  // Writes the index big-endian into bytes 8 to 15: 0x0102 puts 1 in byte 14 and 2 in byte 15.
  // Bytes 6 and 7 stay zero.
  for (int i = 0; i < 8; ++i) a.sin6_addr.s6_addr[15 - i] = static_cast<std::uint8_t>(index >> (8 * i));
  a.sin6_port = htons(1);
  return a;
}

}  // namespace

// Index 0 is the shared local address, so remotes start one higher.
PathSet::PathSet(std::uint64_t virtual_index) : virtual_remote_(virtual_address(virtual_index + 1)) {}

const sockaddr_in6& PathSet::virtual_local() {
  static const sockaddr_in6 local = virtual_address(0);
  return local;
}

const SocketAddr& relay_source() {
  static const SocketAddr source = [] {
    sockaddr_in6 a = virtual_address(0);
    a.sin6_addr.s6_addr[6] = 0xff;  // apart from every connection's virtual address
    return SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }();
  return source;
}

void RelayPath::transmit(std::vector<Transmit>&, const std::uint8_t* data, std::size_t len, std::size_t segment) {
  // Each QUIC packet of a segmented batch is one relay datagram.
  const std::size_t step = segment == 0 ? len : segment;
  // With 3000 bytes and a segment of 1200 this sends 1200, 1200 and 600. A refused datagram is not
  // reported; to QUIC it is a lost packet.
  for (std::size_t off = 0; off < len; off += step)
    carrier_->send(peer_, std::span(data + off, std::min(step, len - off)));
}

std::size_t PathSet::add_direct(const SocketAddr& remote) {
  for (std::size_t i = 0; i < paths_.size(); ++i)
    if (paths_[i]->kind() == PathKind::direct && paths_[i]->matches(remote)) return i;
  paths_.push_back(std::make_unique<DirectPath>(remote));
  // Must grow together with paths_, as both are read by the same index.
  measured_.emplace_back();
  return paths_.size() - 1;
}

// A set holds one relay path: a second call returns the first one's index and ignores its
// arguments.
std::size_t PathSet::add_relay(std::shared_ptr<RelayCarrier> carrier, const EndpointId& peer) {
  if (auto i = relay_index()) return *i;
  paths_.push_back(std::make_unique<RelayPath>(std::move(carrier), peer));
  measured_.emplace_back();
  return paths_.size() - 1;
}

std::optional<std::size_t> PathSet::relay_index() const {
  for (std::size_t i = 0; i < paths_.size(); ++i)
    if (paths_[i]->kind() == PathKind::relay) return i;
  return std::nullopt;
}

RelayPath* PathSet::relay_path() const {
  auto i = relay_index();
  return i ? static_cast<RelayPath*>(paths_[*i].get()) : nullptr;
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
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    // Marks where this path's entries begin, so that the hop limit touches no others. A relay path
    // adds no entries here.
    const std::size_t from = udp.size();
    paths_[i]->transmit(udp, data, len, segment);
    const std::uint8_t hops = measured_[i].open ? 0 : unproven_hops_;
    for (std::size_t t = from; t < udp.size(); ++t) udp[t].hops = hops;
  }
}

void PathSet::answered(std::size_t i, std::chrono::microseconds rtt, Clock::time_point at) {
  Measured& m = measured_[i];
  m.rtt = rtt;
  m.rtt_at = at;
  m.answered_at = at;
}

void PathSet::left(std::size_t i, std::chrono::microseconds rtt, Clock::time_point at) {
  Measured& m = measured_[i];
  // A pong measured at 10 s survives leaving with an answer from 8 s, but one from 12 s replaces
  // it.
  if (!m.rtt || m.rtt_at < at) {
    m.rtt = rtt;
    m.rtt_at = at;
  }
  if (!m.answered_at || *m.answered_at < at) m.answered_at = at;
}

std::vector<PathInfo> PathSet::info(std::chrono::microseconds quic_rtt, Clock::time_point now,
                                    std::chrono::milliseconds fresh) const {
  std::vector<PathInfo> out;
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    const Path& path = *paths_[i];
    const Measured& m = measured_[i];
    // An answer exactly `fresh` old still counts.
    const bool recent = m.answered_at && now - *m.answered_at <= fresh;
    PathInfo info{path.kind(), path.remote_text(), false, {}};
    if (selected_ == i) {
      // A direct path's pongs come every second; QUIC's round trip follows
      // a move only as its samples come in.
      info.selected = true;
      info.rtt = path.kind() == PathKind::direct && recent && m.rtt ? *m.rtt : quic_rtt;
    } else if (path.kind() == PathKind::relay) {
      // A relay's age is not checked: it needs a measured round trip and a URL, which is empty
      // while no relay is connected.
      if (!m.rtt || info.remote.empty()) continue;
      info.rtt = *m.rtt;
    } else {
      if (!recent || !m.rtt) continue;
      info.rtt = *m.rtt;
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace quorvel::p2p
