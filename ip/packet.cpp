#include "ip/packet.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace quorvel::ip {
namespace {

constexpr std::uint8_t proto_icmp = 1;
constexpr std::uint8_t proto_tcp = 6;
constexpr std::uint8_t proto_udp = 17;
constexpr std::uint8_t proto_icmpv6 = 58;
constexpr std::size_t ipv4_header_bytes = 20;
constexpr std::size_t ipv6_header_bytes = 40;
// How much of a refused packet its ICMP answer quotes.
constexpr std::size_t quoted_v4_bytes = 84;
constexpr std::size_t quoted_v6_bytes = 104;

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
void put16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<std::uint16_t>(v));
}

proto::IpAddr addr_v4(std::span<const std::uint8_t> b, std::size_t at) {
  return proto::IpAddr::v4({b[at], b[at + 1], b[at + 2], b[at + 3]});
}
proto::IpAddr addr_v6(std::span<const std::uint8_t> b, std::size_t at) {
  std::array<std::uint8_t, 16> o{};
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), 16, o.begin());
  return proto::IpAddr::v6(o);
}

// The IP header of a packet: its family, where the transport starts, its
// protocol and its addresses. `whole` asks for the length fields to match
// the packet; a quoted header inside an ICMP error needs only its header.
struct IpHeader {
  bool v6 = false;
  std::size_t transport = 0;
  std::uint8_t protocol = 0;
  proto::IpAddr source;
  proto::IpAddr destination;
};

std::optional<IpHeader> read_header(std::span<const std::uint8_t> p, bool whole) {
  if (p.empty()) return std::nullopt;
  const unsigned version = p[0] >> 4;
  if (version == 6) {
    if (p.size() < ipv6_header_bytes) return std::nullopt;
    if (whole && p.size() != ipv6_header_bytes + be16(p, 4)) return std::nullopt;
    return IpHeader{true, ipv6_header_bytes, p[6], addr_v6(p, 8), addr_v6(p, 24)};
  }
  if (version == 4) {
    if (p.size() < ipv4_header_bytes || p[0] != 0x45) return std::nullopt;
    const std::uint16_t flags_offset = be16(p, 6);
    if ((flags_offset & 0x2000) != 0 || (flags_offset & 0x1FFF) != 0) return std::nullopt;
    if (whole && p.size() != be16(p, 2)) return std::nullopt;
    return IpHeader{false, ipv4_header_bytes, p[9], addr_v4(p, 12), addr_v4(p, 16)};
  }
  return std::nullopt;
}

bool is_echo(bool v6, std::uint8_t type) { return v6 ? (type == 128 || type == 129) : (type == 8 || type == 0); }
bool is_echo_request(bool v6, std::uint8_t type) { return v6 ? type == 128 : type == 8; }
bool is_icmp_error(bool v6, std::uint8_t type) { return v6 ? (type >= 1 && type <= 3) : (type == 3 || type == 11); }

PacketSummary summarize_icmp_error(const IpHeader& outer, std::span<const std::uint8_t> message) {
  if (message.size() < 8) return std::monostate{};
  auto quoted = message.subspan(8);
  auto inner = read_header(quoted, false);
  if (!inner || inner->v6 != outer.v6) return std::monostate{};
  auto rest = quoted.subspan(inner->transport);
  Conversation c;
  if (inner->protocol == proto_tcp || inner->protocol == proto_udp) {
    if (rest.size() < 4) return std::monostate{};
    c.protocol = inner->protocol == proto_tcp ? FlowProtocol::tcp : FlowProtocol::udp;
    c.from = {inner->source, be16(rest, 0)};
    c.to = {inner->destination, be16(rest, 2)};
  } else if (inner->protocol == (outer.v6 ? proto_icmpv6 : proto_icmp)) {
    if (rest.size() <= 5 || !is_echo(outer.v6, rest[0])) return std::monostate{};
    c.protocol = FlowProtocol::echo;
    c.from = {inner->source, be16(rest, 4)};
    c.to = {inner->destination, be16(rest, 4)};
  } else {
    return std::monostate{};
  }
  if (inner->source != outer.destination) return std::monostate{};
  return IcmpErrorSummary{c, outer.source, outer.destination};
}

}  // namespace

std::uint32_t sum_words(std::span<const std::uint8_t> b, std::uint32_t sum) {
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Four bytes a step in the host's order: the ones' complement sum of the
    // little-endian words is that of the big-endian ones with its two bytes
    // swapped.
    std::uint64_t wide = 0;
    for (; i + 4 <= b.size(); i += 4) {
      std::uint32_t word = 0;
      std::memcpy(&word, b.data() + i, sizeof word);
      wide += word;
    }
    while (wide >> 16) wide = (wide & 0xFFFF) + (wide >> 16);
    sum += static_cast<std::uint32_t>(((wide & 0xFF) << 8) | (wide >> 8));
  }
  for (; i + 1 < b.size(); i += 2) sum += be16(b, i);
  if (i < b.size()) sum += std::uint32_t{b[i]} << 8;
  return sum;
}
std::uint16_t fold_sum(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

PacketSummary summarize_packet(std::span<const std::uint8_t> packet) {
  auto header = read_header(packet, true);
  if (!header) return std::monostate{};
  auto t = packet.subspan(header->transport);
  FlowSummary flow;
  flow.source = header->source;
  flow.destination = header->destination;
  switch (header->protocol) {
    case proto_tcp: {
      if (t.size() < 4) return std::monostate{};
      if (t.size() < 14) return std::monostate{};
      const std::size_t offset_words = t[12] >> 4;
      if (offset_words < 5 || t.size() < offset_words * 4) return std::monostate{};
      flow.conversation = {FlowProtocol::tcp, {header->source, be16(t, 0)}, {header->destination, be16(t, 2)}};
      flow.opens = true;
      flow.tcp_flags = t[13];
      return flow;
    }
    case proto_udp:
      if (t.size() < 8) return std::monostate{};
      flow.conversation = {FlowProtocol::udp, {header->source, be16(t, 0)}, {header->destination, be16(t, 2)}};
      flow.opens = true;
      return flow;
    case proto_icmp:
    case proto_icmpv6: {
      if ((header->protocol == proto_icmpv6) != header->v6 || t.empty()) return std::monostate{};
      const std::uint8_t type = t[0];
      if (is_echo(header->v6, type)) {
        if (t.size() < 8) return std::monostate{};
        const std::uint16_t id = be16(t, 4);
        flow.conversation = {FlowProtocol::echo, {header->source, id}, {header->destination, id}};
        flow.opens = is_echo_request(header->v6, type);
        return flow;
      }
      if (is_icmp_error(header->v6, type)) return summarize_icmp_error(*header, t);
      return std::monostate{};
    }
    default:
      return std::monostate{};
  }
}

std::optional<Packet> wrap_in_ip(const proto::IpAddr& from, const proto::IpAddr& to, std::uint8_t protocol,
                                 std::span<const std::uint8_t> transport, std::size_t checksum_offset) {
  const bool v6 = from.is_v6();
  if (v6 != to.is_v6()) return std::nullopt;
  if (transport.size() >= (v6 ? 65536u : 65516u)) return std::nullopt;
  if (transport.size() < checksum_offset + 2) return std::nullopt;
  const std::size_t header_bytes = v6 ? ipv6_header_bytes : ipv4_header_bytes;
  Packet p(header_bytes + transport.size());
  std::span<std::uint8_t> out(p);
  std::copy(transport.begin(), transport.end(), p.begin() + static_cast<std::ptrdiff_t>(header_bytes));
  auto t = out.subspan(header_bytes);

  std::uint32_t sum = sum_words(t);
  if (protocol != proto_icmp) {
    sum = sum_words(from.octets(), sum);
    sum = sum_words(to.octets(), sum);
    sum += protocol;
    sum += static_cast<std::uint32_t>(transport.size() & 0xFFFF);
    sum += static_cast<std::uint32_t>(transport.size() >> 16);
  }
  std::uint16_t checksum = static_cast<std::uint16_t>(~fold_sum(sum));
  if (protocol == proto_udp && checksum == 0) checksum = 0xFFFF;
  put16(t, checksum_offset, checksum);

  if (v6) {
    p[0] = 0x60;
    put16(out, 4, static_cast<std::uint16_t>(transport.size()));
    p[6] = protocol;
    p[7] = 64;
    std::copy_n(from.octets().begin(), 16, p.begin() + 8);
    std::copy_n(to.octets().begin(), 16, p.begin() + 24);
  } else {
    p[0] = 0x45;
    put16(out, 2, static_cast<std::uint16_t>(transport.size() + ipv4_header_bytes));
    put16(out, 6, 0x4000);
    p[8] = 64;
    p[9] = protocol;
    std::copy_n(from.octets().begin(), 4, p.begin() + 12);
    std::copy_n(to.octets().begin(), 4, p.begin() + 16);
    put16(out, 10, static_cast<std::uint16_t>(~fold_sum(sum_words(out.first(ipv4_header_bytes)))));
  }
  return p;
}

std::optional<Packet> build_udp_packet(const proto::SocketAddr& from, const proto::SocketAddr& to,
                                       std::span<const std::uint8_t> payload) {
  if (payload.size() >= 65528) return std::nullopt;
  Packet udp(8 + payload.size());
  put16(udp, 0, from.port);
  put16(udp, 2, to.port);
  put16(udp, 4, static_cast<std::uint16_t>(payload.size() + 8));
  std::copy(payload.begin(), payload.end(), udp.begin() + 8);
  return wrap_in_ip(from.ip, to.ip, proto_udp, udp, 6);
}

std::optional<std::span<const std::uint8_t>> udp_payload(std::span<const std::uint8_t> packet) {
  auto header = read_header(packet, true);
  if (!header || header->protocol != proto_udp || packet.size() < header->transport + 8) return std::nullopt;
  return packet.subspan(header->transport + 8);
}

std::optional<Packet> refusal_answer(std::span<const std::uint8_t> packet, Refusal code) {
  auto summary = summarize_packet(packet);
  const auto* flow = std::get_if<FlowSummary>(&summary);
  if (!flow || !flow->opens) return std::nullopt;
  if (flow->conversation.protocol == FlowProtocol::tcp && (flow->tcp_flags & tcp_rst)) return std::nullopt;
  const bool v6 = flow->source.is_v6();
  const std::size_t header_bytes = v6 ? ipv6_header_bytes : ipv4_header_bytes;
  if (packet.size() < header_bytes) return std::nullopt;

  if (flow->conversation.protocol == FlowProtocol::tcp &&
      (code == Refusal::prohibited || code == Refusal::port_unreachable)) {
    auto segment = packet.subspan(header_bytes);
    std::array<std::uint8_t, 20> rst{};
    put16(rst, 0, flow->conversation.to.port);
    put16(rst, 2, flow->conversation.from.port);
    rst[12] = 5 << 4;
    if (flow->tcp_flags & tcp_ack) {
      put32(rst, 4, be32(segment, 8));
      rst[13] = tcp_rst;
    } else {
      const std::size_t data = segment.size() - (segment[12] >> 4) * 4u;
      std::uint32_t ack = be32(segment, 4) + static_cast<std::uint32_t>(data);
      if (flow->tcp_flags & tcp_syn) ++ack;
      if (flow->tcp_flags & tcp_fin) ++ack;
      put32(rst, 8, ack);
      rst[13] = tcp_rst | tcp_ack;
    }
    return wrap_in_ip(flow->destination, flow->source, proto_tcp, rst, 16);
  }

  static constexpr std::array<std::uint8_t, 4> icmp_codes{13, 1, 3, 0};
  static constexpr std::array<std::uint8_t, 4> icmpv6_codes{1, 3, 4, 0};
  const auto index = static_cast<std::size_t>(code);
  const std::size_t quoted = std::min(packet.size(), v6 ? quoted_v6_bytes : quoted_v4_bytes);
  Packet message(8 + quoted);
  message[0] = v6 ? 1 : 3;
  message[1] = v6 ? icmpv6_codes[index] : icmp_codes[index];
  std::copy_n(packet.begin(), quoted, message.begin() + 8);
  return wrap_in_ip(flow->destination, flow->source, v6 ? proto_icmpv6 : proto_icmp, message, 2);
}

namespace {

std::uint32_t v4_value(const proto::Ipv4Addr& a) { return be32(a.octets, 0); }

// Moves one address at `at` when it lies in the block; true when it moved.
bool move_address(std::span<std::uint8_t> b, std::size_t at, std::uint32_t from, std::uint32_t to) {
  const std::uint32_t a = be32(b, at);
  if ((a & ~0xFFFu) != from) return false;
  put32(b, at, a - from + to);
  return true;
}

}  // namespace

void translate_ipv4_header(std::span<std::uint8_t> header, const proto::Ipv4Addr& from, const proto::Ipv4Addr& to) {
  if (header.size() < ipv4_header_bytes) return;
  const std::uint32_t f = v4_value(from);
  const std::uint32_t t = v4_value(to);
  move_address(header, 12, f, t);
  move_address(header, 16, f, t);
  put16(header, 10, 0);
  put16(header, 10, static_cast<std::uint16_t>(~fold_sum(sum_words(header.first(ipv4_header_bytes)))));
}

void translate_ipv4_packet(std::span<std::uint8_t> packet, const proto::Ipv4Addr& from, const proto::Ipv4Addr& to) {
  if (packet.empty() || packet[0] != 0x45 || packet.size() < ipv4_header_bytes) return;
  const std::uint16_t flags_offset = be16(packet, 6);
  if ((flags_offset & 0x2000) != 0 || (flags_offset & 0x1FFF) != 0) return;
  if (from == to || packet.size() != be16(packet, 2)) return;

  std::array<std::uint8_t, 8> old{};
  std::copy_n(packet.begin() + 12, 8, old.begin());
  translate_ipv4_header(packet, from, to);
  const std::uint8_t protocol = packet[9];
  auto t = packet.subspan(ipv4_header_bytes);

  if (protocol == proto_icmp) {
    if (t.size() < 4 || (t[0] != 3 && t[0] != 11) || packet.size() < 48) return;
    translate_ipv4_header(t.subspan(8), from, to);
    put16(t, 2, 0);
    put16(t, 2, static_cast<std::uint16_t>(~fold_sum(sum_words(t))));
    return;
  }
  std::size_t offset = 0;
  if (protocol == proto_tcp) offset = 16;
  else if (protocol == proto_udp) offset = 6;
  else return;
  if (t.size() < offset + 2) return;
  const std::uint16_t checksum = be16(t, offset);
  if (protocol == proto_udp && checksum == 0) return;
  // Incremental update: take the old address words out, put the new ones in.
  std::uint32_t sum = static_cast<std::uint16_t>(~checksum);
  for (std::size_t i = 0; i < 8; i += 2) sum += static_cast<std::uint16_t>(~be16(old, i));
  sum = sum_words(std::span<const std::uint8_t>(packet).subspan(12, 8), sum);
  std::uint16_t updated = static_cast<std::uint16_t>(~fold_sum(sum));
  if (protocol == proto_udp && updated == 0) updated = 0xFFFF;
  put16(t, offset, updated);
}

}  // namespace quorvel::ip

std::size_t std::hash<quorvel::ip::Conversation>::operator()(const quorvel::ip::Conversation& c) const noexcept {
  std::hash<quorvel::proto::IpAddr> h;
  std::size_t seed = static_cast<std::size_t>(c.protocol);
  auto mix = [&](std::size_t v) { seed ^= v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  mix(h(c.from.ip));
  mix(c.from.port);
  mix(h(c.to.ip));
  mix(c.to.port);
  return seed;
}
