#include "net/system/tunnel_offload.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "ip/packet.hpp"
#include "net/system/packet_bytes.hpp"
#include "net/system/tunnel_coalesce.hpp"

namespace quorvel::net {

namespace {

// The tunnel header's words (the kernel's virtio_net_hdr, little-endian).
constexpr std::uint8_t needs_checksum = 1;
constexpr std::uint8_t cut_none = 0;
constexpr std::uint8_t cut_tcp_over_ipv4 = 1;
constexpr std::uint8_t cut_tcp_over_ipv6 = 4;
constexpr std::uint8_t cut_udp = 5;
constexpr std::uint8_t cut_ecn = 0x80;

constexpr std::uint8_t protocol_tcp = 6;
constexpr std::uint8_t protocol_udp = 17;
constexpr std::uint8_t tcp_fin = 0x01;
constexpr std::uint8_t tcp_push = 0x08;
constexpr std::uint8_t tcp_cwr = 0x80;

using namespace packet_bytes;

// The checksum of a transport whose field at `at` is still to be written,
// with the pseudo header's `sum`.
std::uint16_t transport_checksum(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t sum) {
  put_be16(bytes.data() + at, 0);
  return static_cast<std::uint16_t>(~ip::fold_sum(ip::sum_words(bytes, sum)));
}

// Where the IP header ends and which transport follows; none for what the
// cut cannot be applied to.
struct IpHeader {
  bool v4 = false;
  std::size_t bytes = 0;
  std::uint8_t protocol = 0;
};

std::optional<IpHeader> ip_header_of(std::span<const std::uint8_t> p) {
  if (p.empty()) return std::nullopt;
  if ((p[0] >> 4) == 4) {
    const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    if (ihl < 20 || p.size() < ihl) return std::nullopt;
    return IpHeader{true, ihl, p[9]};
  }
  if ((p[0] >> 4) == 6 && p.size() >= 40) return IpHeader{false, 40, p[6]};
  return std::nullopt;
}

// The pseudo header's sum for a transport of `length` bytes.
std::uint32_t pseudo_sum(const std::uint8_t* ip, const IpHeader& h, std::size_t length) {
  std::uint32_t sum =
      h.protocol + static_cast<std::uint32_t>(length >> 16) + static_cast<std::uint32_t>(length & 0xffff);
  return h.v4 ? ip::sum_words({ip + 12, 8}, sum) : ip::sum_words({ip + 8, 32}, sum);
}

// Where the packets of a read are made, one after the other.
std::vector<std::uint8_t>& packet_room() {
  thread_local std::vector<std::uint8_t> room;
  return room;
}

// The packet alone, its checksum finished where the kernel left it partial.
std::size_t take_whole(std::span<const std::uint8_t> packet, bool partial, std::size_t start, std::size_t offset,
                       const TakePacket& take) {
  if (!partial) {
    take(packet);
    return 1;
  }
  if (start > packet.size() || offset + 2 > packet.size() - start) return 0;
  auto& out = packet_room();
  out.assign(packet.begin(), packet.end());
  // The field holds the pseudo header's sum; the sum over the rest, the
  // field included, finishes it (0 is sent as its other form).
  std::span<std::uint8_t> rest(out.data() + start, out.size() - start);
  std::uint16_t sum = static_cast<std::uint16_t>(~ip::fold_sum(ip::sum_words(rest)));
  if (sum == 0) sum = 0xffff;
  put_be16(rest.data() + offset, sum);
  take(out);
  return 1;
}

// Cuts a TCP or UDP packet into pieces of `size` bytes of payload.
std::size_t take_cut(std::span<const std::uint8_t> packet, bool tcp, std::size_t size, const TakePacket& take) {
  const auto ip = ip_header_of(packet);
  if (!ip || ip->protocol != (tcp ? protocol_tcp : protocol_udp) || size == 0) return 0;
  const std::size_t transport = ip->bytes;
  std::size_t headers = 0;
  if (tcp) {
    if (packet.size() < transport + 20) return 0;
    headers = transport + static_cast<std::size_t>(packet[transport + 12] >> 4) * 4;
    if (headers < transport + 20 || headers > packet.size()) return 0;
  } else {
    headers = transport + 8;
    if (headers > packet.size()) return 0;
  }
  const std::size_t payload = packet.size() - headers;
  if (payload == 0) return take_whole(packet, true, transport, tcp ? 16 : 6, take);
  const std::uint32_t seq = tcp ? be32(packet.data() + transport + 4) : 0;
  const std::uint16_t id = ip->v4 ? be16(packet.data() + 4) : 0;
  const std::uint8_t flags = tcp ? packet[transport + 13] : 0;
  std::size_t given = 0;
  auto& out = packet_room();
  for (std::size_t at = 0; at < payload; at += size) {
    const std::size_t piece = std::min(size, payload - at);
    const bool last = at + piece == payload;
    // Every byte of the room is written below: resizing keeps what the
    // last packet left instead of clearing it first.
    out.resize(headers + piece);
    std::memcpy(out.data(), packet.data(), headers);
    std::memcpy(out.data() + headers, packet.data() + headers + at, piece);
    std::uint8_t* iph = out.data();
    std::uint8_t* th = out.data() + transport;
    const std::size_t transport_bytes = out.size() - transport;
    if (ip->v4) {
      put_be16(iph + 2, static_cast<std::uint16_t>(out.size()));
      put_be16(iph + 4, static_cast<std::uint16_t>(id + given));
      put_be16(iph + 10, 0);
      put_be16(iph + 10, static_cast<std::uint16_t>(~ip::fold_sum(ip::sum_words({iph, ip->bytes}))));
    } else {
      put_be16(iph + 4, static_cast<std::uint16_t>(out.size() - 40));
    }
    std::size_t field = 0;
    if (tcp) {
      put_be32(th + 4, seq + static_cast<std::uint32_t>(at));
      std::uint8_t f = flags;
      if (!last) f &= static_cast<std::uint8_t>(~(tcp_fin | tcp_push));
      if (at != 0) f &= static_cast<std::uint8_t>(~tcp_cwr);
      th[13] = f;
      field = 16;
    } else {
      put_be16(th + 4, static_cast<std::uint16_t>(transport_bytes));
      field = 6;
    }
    std::uint16_t sum = transport_checksum({th, transport_bytes}, field, pseudo_sum(iph, *ip, transport_bytes));
    if (!tcp && sum == 0) sum = 0xffff;
    put_be16(th + field, sum);
    take(out);
    ++given;
  }
  return given;
}

}  // namespace

std::size_t split_tunnel_read(std::span<const std::uint8_t> read, const TakePacket& take) {
  if (read.size() <= tunnel_packet_header_bytes) return 0;
  const std::uint8_t* h = read.data();
  const auto packet = read.subspan(tunnel_packet_header_bytes);
  const bool partial = (h[0] & needs_checksum) != 0;
  const std::uint8_t cut = static_cast<std::uint8_t>(h[1] & ~cut_ecn);
  const std::size_t size = le16(h + 4);
  switch (cut) {
    case cut_none:
      return take_whole(packet, partial, le16(h + 6), le16(h + 8), take);
    case cut_tcp_over_ipv4:
    case cut_tcp_over_ipv6: {
      const auto ip = ip_header_of(packet);
      if (!ip || ip->v4 != (cut == cut_tcp_over_ipv4)) return 0;
      return take_cut(packet, true, size, take);
    }
    case cut_udp:
      return take_cut(packet, false, size, take);
    default:
      return 0;
  }
}

}  // namespace quorvel::net
