#pragma once
// quorvel/ip/1: the private-network link between two devices. Each IP packet
// travels as unreliable QUIC datagrams on the connection, one or two of them:
//
//   whole packet   byte 0            the packet
//   first half     byte 1, seq (2)   the first ceil(n / 2) bytes of the packet
//   second half    byte 2, seq (2)   the remaining floor(n / 2) bytes
//
// seq is a 16-bit big-endian number that the sender adds 1 to (wrapping)
// for every packet it splits; the receiver pairs the two halves of a packet
// by it, whichever arrives first. A packet is split only when it does not fit
// the path's current datagram size whole, so a link over a narrow path (a
// relay, a tunnel inside a tunnel) still carries the tunnel's 1280-byte
// packets.
//
// The receiver keeps at most 16 unpaired halves, dropping the oldest first: a
// half whose partner was lost costs a slot only until 16 newer halves came.
// Nothing is ever acknowledged or resent; TCP inside the tunnel recovers.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace quorvel::ip {

enum class DatagramKind : std::uint8_t { whole = 0, first_half = 1, second_half = 2 };

// The largest packet a link carries: the tunnel's MTU.
inline constexpr std::size_t max_link_packet_bytes = 1280;
inline constexpr std::size_t max_whole_datagram_bytes = 1 + max_link_packet_bytes;
inline constexpr std::size_t max_half_part_bytes = max_link_packet_bytes - 3;
inline constexpr std::size_t max_waiting_halves = 16;
inline constexpr std::size_t half_header_bytes = 3;

// One half of a split packet waiting for its partner.
struct WaitingHalf {
  std::uint16_t sequence = 0;
  DatagramKind kind = DatagramKind::first_half;
  std::vector<std::uint8_t> bytes;
};

// The receiving side's store of halves, one per link, oldest first.
using WaitingHalves = std::deque<WaitingHalf>;

// Frames one packet for sending. `sequence` is the link's split counter (the
// caller keeps it, under the link's lock); `max_datagram_bytes` the
// connection's current limit. Returns one datagram, two halves, or none when
// even a half would not fit.
std::vector<std::vector<std::uint8_t>> split_packet(std::uint16_t& sequence,
                                                    std::span<const std::uint8_t> packet,
                                                    std::size_t max_datagram_bytes);

// Takes one received datagram; returns the whole packet once it is complete.
// Oversized parts, unknown kinds and datagrams too short for their header are
// dropped.
std::optional<std::vector<std::uint8_t>> join_packet(WaitingHalves& halves,
                                                     std::span<const std::uint8_t> datagram);

}  // namespace quorvel::ip
