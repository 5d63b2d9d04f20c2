/*
 * Builds the datagram of a packet that goes whole and turns received datagrams back into packets.
 * The take overloads differ in how they treat the buffer: the span form copies, while the rvalue
 * forms reuse the datagram's own storage for a whole packet and hand everything else to the span
 * form. Halves wait inside the HalfJoiner until the other kind with the same number arrives.
 */
#include "ip/link_datagram.hpp"

#include <algorithm>

namespace quorvel::ip {

std::optional<std::vector<std::uint8_t>> whole_link_datagram(std::span<const std::uint8_t> packet,
                                                             std::size_t max_datagram) {
  if (!goes_whole(packet.size(), max_datagram)) return std::nullopt;
  std::vector<std::uint8_t> d;
  d.reserve(packet.size() + 1);
  d.push_back(static_cast<std::uint8_t>(DatagramKind::whole));
  d.insert(d.end(), packet.begin(), packet.end());
  return d;
}

std::optional<Packet> HalfJoiner::take(std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return std::nullopt;
  // Any byte value may be cast, as the enum has a fixed underlying type; unknown kinds are turned
  // away below.
  const auto kind = static_cast<DatagramKind>(datagram[0]);
  if (kind == DatagramKind::whole) {
    if (datagram.size() - 1 > max_link_packet_bytes) return std::nullopt;
    return Packet(datagram.begin() + 1, datagram.end());
  }
  if (kind != DatagramKind::first_half && kind != DatagramKind::second_half) return std::nullopt;
  if (datagram.size() < half_header_bytes) return std::nullopt;
  auto part = datagram.subspan(half_header_bytes);
  // Allows parts of up to 1277 bytes.
  if (part.size() >= max_link_packet_bytes - 2) return std::nullopt;
  const auto number = static_cast<std::uint16_t>((datagram[1] << 8) | datagram[2]);
  auto partner = std::find_if(waiting_.begin(), waiting_.end(),
                              [&](const Half& h) { return h.number == number && h.kind != kind; });
  if (partner == waiting_.end()) {
    if (waiting_.size() >= max_waiting_halves) waiting_.pop_front();
    waiting_.push_back(Half{number, kind, std::vector<std::uint8_t>(part.begin(), part.end())});
    return std::nullopt;
  }
  // Moved out before the erase, because the spans below still read these bytes while the packet is
  // joined.
  Half other = std::move(*partner);
  waiting_.erase(partner);
  Packet joined;
  const auto& first = kind == DatagramKind::first_half ? part : std::span<const std::uint8_t>(other.bytes);
  const auto& second = kind == DatagramKind::first_half ? std::span<const std::uint8_t>(other.bytes) : part;
  // Checked once the partner has left the queue, so an oversized pair is dropped as a whole.
  if (first.size() + second.size() > max_link_packet_bytes) return std::nullopt;
  joined.reserve(first.size() + second.size());
  joined.insert(joined.end(), first.begin(), first.end());
  joined.insert(joined.end(), second.begin(), second.end());
  return joined;
}

Packet LinkPacket::into_packet() && {
  // Shifts the packet down over the `at` leading bytes within the same allocation; with `at` 0
  // nothing moves.
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
  return std::move(buffer);
}

std::optional<LinkPacket> HalfJoiner::take_in_place(Packet&& datagram) {
  // An empty datagram must be caught before its first byte is read; take then refuses it, as it
  // does unknown kinds.
  if (datagram.empty() || static_cast<DatagramKind>(datagram[0]) != DatagramKind::whole) {
    auto joined = take(std::span<const std::uint8_t>(datagram));
    if (!joined) return std::nullopt;
    return LinkPacket{std::move(*joined), 0};
  }
  if (datagram.size() - 1 > max_link_packet_bytes) return std::nullopt;
  // Offset 1 skips the kind byte, which stays in the buffer.
  return LinkPacket{std::move(datagram), 1};
}

std::optional<Packet> HalfJoiner::take(Packet&& datagram) {
  auto packet = take_in_place(std::move(datagram));
  if (!packet) return std::nullopt;
  return std::move(*packet).into_packet();
}

}  // namespace quorvel::ip
