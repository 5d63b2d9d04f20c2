#include "net/system/tunnel_coalesce.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "ip/packet.hpp"
#include "net/system/packet_bytes.hpp"

namespace quorvel::net {

namespace {

constexpr std::size_t ipv4_header_bytes = 20;
constexpr std::size_t ipv6_header_bytes = 40;
// The offload header's words: the checksum is left to the kernel, and the
// packet is TCP over IPv4 or IPv6 cut at the given size.
constexpr std::uint8_t needs_checksum = 1;
constexpr std::uint8_t tcp_over_ipv4 = 1;
constexpr std::uint8_t tcp_over_ipv6 = 4;
constexpr std::uint8_t tcp_ack = 0x10;
constexpr std::uint8_t tcp_push = 0x08;
// The kernel cuts a coalesced packet into at most this many segments.
constexpr std::size_t max_run_segments = 64;
constexpr std::size_t max_packet_bytes = 65535;

using namespace packet_bytes;

struct Segment {
  std::size_t ip_bytes = 0;   // 20 for IPv4, 40 for IPv6
  std::size_t tcp_bytes = 0;  // the TCP header with its options
  std::size_t payload = 0;
  std::uint32_t seq = 0;
  std::uint8_t flags = 0;
};

// A TCP segment over IPv4 without options or fragments, or over IPv6
// without extension headers, and without padding.
std::optional<Segment> segment_of(std::span<const std::uint8_t> p) {
  if (p.empty()) return std::nullopt;
  std::size_t ip = 0;
  if (p[0] == 0x45 && p.size() >= ipv4_header_bytes + 20 && p[9] == 6 && be16(p.data() + 2) == p.size() &&
      (be16(p.data() + 6) & 0x3fff) == 0) {
    ip = ipv4_header_bytes;
  } else if ((p[0] >> 4) == 6 && p.size() >= ipv6_header_bytes + 20 && p[6] == 6 &&
             be16(p.data() + 4) == p.size() - ipv6_header_bytes) {
    ip = ipv6_header_bytes;
  } else {
    return std::nullopt;
  }
  const std::size_t tcp_bytes = static_cast<std::size_t>(p[ip + 12] >> 4) * 4;
  if (tcp_bytes < 20 || ip + tcp_bytes > p.size()) return std::nullopt;
  return Segment{ip, tcp_bytes, p.size() - ip - tcp_bytes, be32(p.data() + ip + 4), p[ip + 13]};
}

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t from, std::size_t to) {
  return std::memcmp(a.data() + from, b.data() + from, to - from) == 0;
}

// Whether `next` continues the run that `head` starts and `last` ends.
bool continues(std::span<const std::uint8_t> head, const Segment& h, const Segment& last,
               std::span<const std::uint8_t> next, const Segment& n, std::size_t run_payload) {
  if (last.flags != tcp_ack || last.payload != h.payload) return false;
  if (n.flags != tcp_ack && n.flags != (tcp_ack | tcp_push)) return false;
  if (n.payload == 0 || n.payload > h.payload || n.ip_bytes != h.ip_bytes || n.tcp_bytes != h.tcp_bytes)
    return false;
  if (n.seq != last.seq + static_cast<std::uint32_t>(last.payload)) return false;
  // IPv4's length counts its header, IPv6's does not.
  const std::size_t length = (h.ip_bytes == ipv4_header_bytes ? h.ip_bytes : 0) + h.tcp_bytes + run_payload;
  if (length + n.payload > max_packet_bytes) return false;
  // IPv4: type of service, the don't-fragment flag, time to live,
  // addresses; IPv6: traffic class and flow label, hop limit, addresses.
  // Then ports; acknowledgement; window, urgent pointer and options.
  const bool ip_same = h.ip_bytes == ipv4_header_bytes
                           ? head[1] == next[1] && (head[6] & 0x40) == (next[6] & 0x40) && head[8] == next[8] &&
                                 same(head, next, 12, 20)
                           : same(head, next, 0, 4) && head[7] == next[7] && same(head, next, 8, 40);
  const std::size_t tcp = h.ip_bytes;
  return ip_same && same(head, next, tcp, tcp + 4) && same(head, next, tcp + 8, tcp + 12) &&
         head[tcp + 12] == next[tcp + 12] && same(head, next, tcp + 14, tcp + 16) &&
         same(head, next, tcp + 18, tcp + h.tcp_bytes);
}

}  // namespace

std::vector<TunnelRun> tunnel_runs(std::span<const std::span<const std::uint8_t>> packets) {
  std::vector<TunnelRun> runs;
  std::optional<Segment> head, last;
  std::size_t run_payload = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    auto segment = segment_of(packets[i]);
    if (segment && head && runs.back().count < max_run_segments &&
        continues(packets[runs.back().first], *head, *last, packets[i], *segment, run_payload)) {
      ++runs.back().count;
      run_payload += segment->payload;
      last = segment;
      continue;
    }
    runs.push_back({i, 1});
    head = segment;
    last = segment;
    run_payload = segment ? segment->payload : 0;
  }
  return runs;
}

std::size_t tcp_payload_offset(std::span<const std::uint8_t> segment) {
  const std::size_t ip = (segment[0] >> 4) == 6 ? ipv6_header_bytes : ipv4_header_bytes;
  return ip + static_cast<std::size_t>(segment[ip + 12] >> 4) * 4;
}

std::size_t write_run_headers(std::span<const std::span<const std::uint8_t>> packets, const TunnelRun& run,
                              std::span<std::uint8_t, max_run_header_bytes> out) {
  std::memset(out.data(), 0, tunnel_packet_header_bytes);
  if (run.count < 2) return tunnel_packet_header_bytes;
  const auto head = packets[run.first];
  const auto lastp = packets[run.first + run.count - 1];
  const std::size_t headers = tcp_payload_offset(head);
  std::size_t payload = 0;
  for (std::size_t i = run.first; i < run.first + run.count; ++i) payload += packets[i].size() - headers;
  std::memcpy(out.data() + tunnel_packet_header_bytes, head.data(), headers);
  std::uint8_t* iph = out.data() + tunnel_packet_header_bytes;
  const bool v4 = (iph[0] >> 4) == 4;
  const std::size_t ip_bytes = v4 ? ipv4_header_bytes : ipv6_header_bytes;
  std::uint8_t* tcp = iph + ip_bytes;
  const std::size_t tcp_length = headers - ip_bytes + payload;
  // The kernel finishes the TCP checksum from the pseudo header's sum.
  std::uint32_t pseudo =
      6 + static_cast<std::uint32_t>(tcp_length >> 16) + static_cast<std::uint32_t>(tcp_length & 0xffff);
  if (v4) {
    put_be16(iph + 2, static_cast<std::uint16_t>(headers + payload));
    put_be16(iph + 10, 0);
    put_be16(iph + 10, static_cast<std::uint16_t>(~ip::fold_sum(ip::sum_words({iph, ipv4_header_bytes}, 0))));
    pseudo = ip::sum_words({iph + 12, 8}, pseudo);
  } else {
    put_be16(iph + 4, static_cast<std::uint16_t>(tcp_length));
    pseudo = ip::sum_words({iph + 8, 32}, pseudo);
  }
  tcp[13] = lastp[ip_bytes + 13];
  put_be16(tcp + 16, ip::fold_sum(pseudo));

  std::uint8_t* h = out.data();
  h[0] = needs_checksum;
  h[1] = v4 ? tcp_over_ipv4 : tcp_over_ipv6;
  put_le16(h + 2, static_cast<std::uint16_t>(headers));
  put_le16(h + 4, static_cast<std::uint16_t>(head.size() - headers));
  put_le16(h + 6, static_cast<std::uint16_t>(ip_bytes));
  put_le16(h + 8, 16);
  return tunnel_packet_header_bytes + headers;
}

}  // namespace quorvel::net
