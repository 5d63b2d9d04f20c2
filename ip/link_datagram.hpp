#pragma once
// The datagrams of a private-network link, "quorvel/ip/1", in both
// directions and on both ends:
//
//   kind 0   the whole IP packet                      a packet that fits one datagram
//   kind 1   half number (u16 big-endian), first part the first n - n/2 bytes
//   kind 2   the same half number, second part        the last n/2 bytes
//
// A packet of n bytes goes whole when n is below the connection's largest
// datagram; otherwise in two halves, or not at all when the first half and
// its 3-byte header do not fit. No packet longer than 1280 bytes is taken
// by a receiver; it keeps at most 16 unmatched halves, dropping the oldest.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "ip/packet.hpp"

namespace quorvel::ip {

inline constexpr std::size_t max_link_packet_bytes = 1280;
inline constexpr std::size_t max_waiting_halves = 16;
inline constexpr std::size_t half_header_bytes = 3;

enum class DatagramKind : std::uint8_t { whole = 0, first_half = 1, second_half = 2 };

// One or two datagrams for `packet`; none when it cannot go on a
// connection whose largest datagram is `max_datagram` bytes. `next_half`
// gives the next half number, taken only when the packet is split.
template <class NextHalf>
std::vector<std::vector<std::uint8_t>> split_link_packet(std::span<const std::uint8_t> packet,
                                                         std::size_t max_datagram, NextHalf next_half);

// Whether a packet of `packet_bytes` goes whole on a connection whose
// largest datagram is `max_datagram` bytes, and the header before it then.
inline bool goes_whole(std::size_t packet_bytes, std::size_t max_datagram) { return packet_bytes < max_datagram; }
inline constexpr std::array<std::uint8_t, 1> whole_datagram_head{static_cast<std::uint8_t>(DatagramKind::whole)};

// The one datagram of a packet that goes whole on a connection whose largest
// datagram is `max_datagram` bytes; none when it must be split.
std::optional<std::vector<std::uint8_t>> whole_link_datagram(std::span<const std::uint8_t> packet,
                                                             std::size_t max_datagram);

// A packet where the datagram it came in left it: the bytes of `buffer`
// from `at` on (after a whole datagram's kind byte), so that taking it moves
// none of them.
struct LinkPacket {
  Packet buffer;
  std::size_t at = 0;
  std::span<const std::uint8_t> bytes() const { return std::span<const std::uint8_t>(buffer).subspan(at); }
  // The packet alone in its buffer, its bytes moved to the front.
  Packet into_packet() &&;
};

// The receiving side's unmatched halves.
class HalfJoiner {
 public:
  // The packet that `datagram` completes, if any.
  std::optional<Packet> take(std::span<const std::uint8_t> datagram);
  // As above; a whole packet is the datagram's own buffer, without a copy.
  std::optional<Packet> take(Packet&& datagram);
  // As above, and a whole packet stays where it is in that buffer.
  std::optional<LinkPacket> take_in_place(Packet&& datagram);
  std::size_t waiting() const { return waiting_.size(); }

 private:
  struct Half {
    std::uint16_t number = 0;
    DatagramKind kind = DatagramKind::first_half;
    std::vector<std::uint8_t> bytes;
  };
  std::deque<Half> waiting_;
};

template <class NextHalf>
std::vector<std::vector<std::uint8_t>> split_link_packet(std::span<const std::uint8_t> packet,
                                                         std::size_t max_datagram, NextHalf next_half) {
  std::vector<std::vector<std::uint8_t>> out;
  const std::size_t n = packet.size();
  if (auto whole = whole_link_datagram(packet, max_datagram)) {
    out.push_back(std::move(*whole));
    return out;
  }
  const std::size_t first = n - n / 2;
  if (first + half_header_bytes > max_datagram) return out;
  const std::uint16_t number = next_half();
  auto half = [&](DatagramKind kind, std::span<const std::uint8_t> part) {
    auto& d = out.emplace_back();
    d.reserve(part.size() + half_header_bytes);
    d.push_back(static_cast<std::uint8_t>(kind));
    d.push_back(static_cast<std::uint8_t>(number >> 8));
    d.push_back(static_cast<std::uint8_t>(number));
    d.insert(d.end(), part.begin(), part.end());
  };
  half(DatagramKind::first_half, packet.first(first));
  half(DatagramKind::second_half, packet.subspan(first));
  return out;
}

}  // namespace quorvel::ip
