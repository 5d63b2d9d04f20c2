/*
 * Frames an IP packet as one or two datagrams and rebuilds it on the receiving end. Neither
 * direction keeps state here: the caller passes in the split counter for sending and the deque of
 * unpaired halves for receiving, and both must last from call to call. Input that cannot be sent,
 * is malformed or is still incomplete gives an empty result, without an error.
 */
#include "ip/ip_datagram.hpp"

#include <algorithm>

namespace quorvel::ip {

namespace {

std::vector<std::uint8_t> half_datagram(DatagramKind kind, std::uint16_t sequence,
                                        std::span<const std::uint8_t> part) {
  std::vector<std::uint8_t> out;
  out.reserve(half_header_bytes + part.size());
  out.push_back(static_cast<std::uint8_t>(kind));
  out.push_back(static_cast<std::uint8_t>(sequence >> 8));
  out.push_back(static_cast<std::uint8_t>(sequence & 0xFF));
  out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace

std::vector<std::vector<std::uint8_t>> split_packet(std::uint16_t& sequence,
                                                    std::span<const std::uint8_t> packet,
                                                    std::size_t max_datagram_bytes) {
  std::vector<std::vector<std::uint8_t>> out;
  // The kind byte needs room too, hence the strict comparison: with a limit of 1200, a packet of
  // 1199 bytes goes whole and one of 1200 is split.
  if (packet.size() < max_datagram_bytes) {
    std::vector<std::uint8_t> whole;
    whole.reserve(1 + packet.size());
    whole.push_back(static_cast<std::uint8_t>(DatagramKind::whole));
    whole.insert(whole.end(), packet.begin(), packet.end());
    out.push_back(std::move(whole));
    return out;
  }
  sequence = static_cast<std::uint16_t>(sequence + 1);
  // The first half takes the odd byte, so checking it alone covers both: 1001 bytes become 501 and
  // 500, and 501 + 3 must fit.
  const std::size_t first = packet.size() - packet.size() / 2;
  if (half_header_bytes + first > max_datagram_bytes) return out;
  out.push_back(half_datagram(DatagramKind::first_half, sequence, packet.first(first)));
  out.push_back(half_datagram(DatagramKind::second_half, sequence, packet.subspan(first)));
  return out;
}

std::optional<std::vector<std::uint8_t>> join_packet(WaitingHalves& halves,
                                                     std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return std::nullopt;
  const std::uint8_t kind_byte = datagram[0];
  if (kind_byte == static_cast<std::uint8_t>(DatagramKind::whole)) {
    if (datagram.size() > max_whole_datagram_bytes) return std::nullopt;
    // A datagram that is only its kind byte gives an empty packet, not nullopt.
    return std::vector<std::uint8_t>(datagram.begin() + 1, datagram.end());
  }
  if (kind_byte != static_cast<std::uint8_t>(DatagramKind::first_half) &&
      kind_byte != static_cast<std::uint8_t>(DatagramKind::second_half)) {
    return std::nullopt;
  }
  if (datagram.size() < half_header_bytes) return std::nullopt;
  const auto kind = static_cast<DatagramKind>(kind_byte);
  const auto sequence = static_cast<std::uint16_t>((datagram[1] << 8) | datagram[2]);
  const auto part = datagram.subspan(half_header_bytes);
  if (part.size() > max_half_part_bytes) return std::nullopt;

  // The kinds must differ, so a repeated half does not pair with its own copy; it takes another
  // slot.
  const auto partner = std::find_if(halves.begin(), halves.end(), [&](const WaitingHalf& h) {
    return h.sequence == sequence && h.kind != kind;
  });
  if (partner != halves.end()) {
    std::vector<std::uint8_t> joined;
    const auto& other = partner->bytes;
    joined.reserve(other.size() + part.size());
    if (kind == DatagramKind::first_half) {
      joined.insert(joined.end(), part.begin(), part.end());
      joined.insert(joined.end(), other.begin(), other.end());
    } else {
      joined.insert(joined.end(), other.begin(), other.end());
      joined.insert(joined.end(), part.begin(), part.end());
    }
    // `other` refers into this element, so the erase must come after the copying.
    halves.erase(partner);
    // Two parts of up to 1277 bytes each could add up to 2554, so the sum needs its own check; by
    // now both halves are used up.
    if (joined.size() > max_link_packet_bytes) return std::nullopt;
    return joined;
  }
  if (halves.size() >= max_waiting_halves) halves.pop_front();
  halves.push_back(WaitingHalf{sequence, kind, std::vector<std::uint8_t>(part.begin(), part.end())});
  return std::nullopt;
}

}  // namespace quorvel::ip
