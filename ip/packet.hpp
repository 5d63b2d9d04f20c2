#pragma once
// Raw IP packets of the private network (IPv4 or IPv6, no link-layer header):
// what conversation a packet belongs to, building UDP packets and refusal
// answers, and moving IPv4 addresses between the network's /20 block and the
// block the tunnel uses on this computer. Pure functions on byte strings;
// nothing keeps state and nothing fails with an error: a packet that is
// malformed or not handled gives no summary, no answer or no change.
//
// IPv4 packets with header options or fragments are not handled.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "proto/address.hpp"
#include "proto/ip_addr.hpp"

namespace quorvel::ip {

using Packet = std::vector<std::uint8_t>;

enum class FlowProtocol : std::uint8_t { tcp = 0, udp = 1, echo = 2 };

// For echoes both ports hold the echo identifier.
struct Conversation {
  FlowProtocol protocol = FlowProtocol::tcp;
  proto::SocketAddr from;
  proto::SocketAddr to;
  bool operator==(const Conversation&) const = default;
  Conversation reversed() const { return {protocol, to, from}; }
};

inline constexpr std::uint8_t tcp_fin = 0x01;
inline constexpr std::uint8_t tcp_syn = 0x02;
inline constexpr std::uint8_t tcp_rst = 0x04;
inline constexpr std::uint8_t tcp_ack = 0x10;

struct FlowSummary {
  Conversation conversation;
  // Every TCP segment and UDP datagram and echo requests; not echo replies.
  bool opens = false;
  std::uint8_t tcp_flags = 0;
  proto::IpAddr source;
  proto::IpAddr destination;
};

struct IcmpErrorSummary {
  // The quoted packet's conversation, as that packet was sent.
  Conversation quoted;
  proto::IpAddr source;
  proto::IpAddr destination;
};

using PacketSummary = std::variant<std::monostate, FlowSummary, IcmpErrorSummary>;

PacketSummary summarize_packet(std::span<const std::uint8_t> packet);

// The one's-complement sum of the checksums of IP, TCP and UDP: big-endian
// words (an odd last byte padded with zero) added to `sum`, not yet folded;
// and the sum folded to 16 bits (not inverted).
std::uint32_t sum_words(std::span<const std::uint8_t> bytes, std::uint32_t sum = 0);
std::uint16_t fold_sum(std::uint32_t sum);

// A transport checksum field left at 0 by the caller is filled in; IPv4 gets
// a 20-byte header with don't-fragment set, both families a hop limit of 64.
// None for oversize transports, mixed families, or a transport too short for
// its checksum field.
std::optional<Packet> wrap_in_ip(const proto::IpAddr& from, const proto::IpAddr& to, std::uint8_t protocol,
                                 std::span<const std::uint8_t> transport, std::size_t checksum_offset);

std::optional<Packet> build_udp_packet(const proto::SocketAddr& from, const proto::SocketAddr& to,
                                       std::span<const std::uint8_t> payload);
// What follows the IP and UDP headers of a whole UDP packet; none for any
// other packet.
std::optional<std::span<const std::uint8_t>> udp_payload(std::span<const std::uint8_t> packet);

enum class Refusal : std::uint8_t {
  prohibited = 0,
  host_unreachable = 1,
  port_unreachable = 2,
  network_unreachable = 3
};

// What tells the packet's sender that it was not delivered: a TCP reset for
// prohibited and port unreachable, an ICMP destination-unreachable message
// otherwise. None for echo replies, resets, ICMP errors and what has no
// summary.
std::optional<Packet> refusal_answer(std::span<const std::uint8_t> packet, Refusal code);

// Moves addresses inside block `from` (a /20 start) into block `to`, keeping
// their low 12 bits, with the checksums that cover them; the header that an
// ICMP error quotes moves too.
void translate_ipv4_header(std::span<std::uint8_t> header, const proto::Ipv4Addr& from, const proto::Ipv4Addr& to);
void translate_ipv4_packet(std::span<std::uint8_t> packet, const proto::Ipv4Addr& from, const proto::Ipv4Addr& to);

}  // namespace quorvel::ip

template <>
struct std::hash<quorvel::ip::Conversation> {
  std::size_t operator()(const quorvel::ip::Conversation& c) const noexcept;
};
