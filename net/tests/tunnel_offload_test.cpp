/*
 * Checks how split_tunnel_read turns one read from the tunnel into packets. large_packet makes the
 * packet, read_of puts the tunnel's header in front, and split collects what the callback gets.
 * The first test compares the pieces with the large packet field by field and joins their payloads
 * again, the second covers packets that need no cut, and the third expects nothing from headers
 * that do not fit their packet.
 */
#include "net/system/tunnel_offload.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ip/packet.hpp"
#include "net/system/tunnel_coalesce.hpp"

namespace quorvel::net {
namespace {

constexpr std::uint8_t tcp = 6, udp = 17;
constexpr std::uint8_t ack = 0x10, push = 0x08, fin = 0x01, cwr = 0x80;

// Packet fields are in network order, high byte first, unlike the words of the tunnel's header
// that read_of writes.
std::uint16_t be16(const std::vector<std::uint8_t>& p, std::size_t at) {
  return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}
std::uint32_t be32(const std::vector<std::uint8_t>& p, std::size_t at) {
  return (std::uint32_t{p[at]} << 24) | (std::uint32_t{p[at + 1]} << 16) | (std::uint32_t{p[at + 2]} << 8) | p[at + 3];
}

// The cases fill this by position, so the order of the fields matters.
struct Large {
  bool v6 = false;
  std::uint8_t protocol = tcp;
  std::size_t payload = 0;
  std::uint8_t flags = ack | push;
};

std::size_t ip_bytes(bool v6) { return v6 ? 40 : 20; }
// TCP carries 12 bytes of options behind its 20 fixed ones, so a cut that assumed a bare header
// would show.
std::size_t transport_header_bytes(std::uint8_t protocol) { return protocol == tcp ? 32 : 8; }

// A packet as a program's TCP or UDP hands it to the tunnel: lengths of the
// whole, the transport's checksum field holding the pseudo header's sum.
std::vector<std::uint8_t> large_packet(const Large& l) {
  const std::size_t ip = ip_bytes(l.v6), th = transport_header_bytes(l.protocol);
  std::vector<std::uint8_t> p(ip + th + l.payload, 0);
  const std::size_t transport = th + l.payload;
  if (l.v6) {
    p[0] = 0x60;
    p[4] = static_cast<std::uint8_t>(transport >> 8);
    p[5] = static_cast<std::uint8_t>(transport);
    p[6] = l.protocol;
    p[7] = 64;
    for (int i = 0; i < 32; ++i) p[8 + i] = static_cast<std::uint8_t>(i % 16 == 0 ? 0xfd : i);
  } else {
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size());
    p[4] = 0xff;  // the id wraps as it counts up
    p[5] = 0xfe;
    p[6] = 0x40;
    p[8] = 64;
    p[9] = l.protocol;
    const std::uint8_t addresses[8] = {100, 64, 0, 2, 100, 64, 0, 3};
    std::memcpy(p.data() + 12, addresses, 8);
    // Summed while the checksum field is still zero, then inverted, so that the finished header
    // sums to 0xffff.
    const std::uint16_t sum = static_cast<std::uint16_t>(~ip::fold_sum(ip::sum_words({p.data(), 20})));
    p[10] = static_cast<std::uint8_t>(sum >> 8);
    p[11] = static_cast<std::uint8_t>(sum);
  }
  std::uint8_t* t = p.data() + ip;
  t[0] = 0x9c;
  t[1] = 0x40;
  t[2] = 0x14;
  t[3] = 0x51;
  // Where the checksum lies in the transport header: byte 6 for UDP, byte 16 for TCP.
  std::size_t field = 6;
  if (l.protocol == tcp) {
    t[4] = 0xff;  // the sequence wraps as well
    t[5] = 0xff;
    t[6] = 0xf0;
    t[12] = static_cast<std::uint8_t>((th / 4) << 4);
    t[13] = l.flags;
    t[14] = 0x08;
    t[20] = 1;
    t[21] = 1;
    t[22] = 8;
    t[23] = 10;
    field = 16;
  } else {
    t[4] = static_cast<std::uint8_t>(transport >> 8);
    t[5] = static_cast<std::uint8_t>(transport);
  }
  // i * 7 alone would repeat every 256 bytes; the slow addition shifts the pattern, so payload
  // taken from 256 bytes too far off does not match.
  for (std::size_t i = 0; i < l.payload; ++i) t[th + i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  // The pseudo header's length counts the transport header and the whole payload, not one piece.
  // Each piece therefore needs a sum of its own after the cut.
  std::uint32_t pseudo =
      l.protocol + static_cast<std::uint32_t>(transport >> 16) + static_cast<std::uint32_t>(transport & 0xffff);
  pseudo = l.v6 ? ip::sum_words({p.data() + 8, 32}, pseudo) : ip::sum_words({p.data() + 12, 8}, pseudo);
  const std::uint16_t folded = ip::fold_sum(pseudo);
  // Stored without inverting: this is only the start of a checksum, which whoever finishes it
  // completes with the sum over the segment.
  t[field] = static_cast<std::uint8_t>(folded >> 8);
  t[field + 1] = static_cast<std::uint8_t>(folded);
  return p;
}

// The tunnel's header in front: whether the checksum is partial, the cut
// kind and size, where the checksum starts and its field's offset.
std::vector<std::uint8_t> read_of(const std::vector<std::uint8_t>& packet, std::uint8_t flags, std::uint8_t cut,
                                  std::uint16_t size, std::uint16_t start, std::uint16_t offset) {
  // Bytes 2 and 3, the headers' length, stay 0, so no test here leans on that field.
  std::vector<std::uint8_t> r{flags, cut, 0, 0};
  for (const std::uint16_t word : {size, start, offset}) {
    // Low byte first: a cut size of 1228 (0x04cc) goes in as cc 04.
    r.push_back(static_cast<std::uint8_t>(word));
    r.push_back(static_cast<std::uint8_t>(word >> 8));
  }
  r.insert(r.end(), packet.begin(), packet.end());
  return r;
}

// Copies each piece, so the tests can look at them after the callback has returned, and checks
// that the returned count matches the calls.
std::vector<std::vector<std::uint8_t>> split(const std::vector<std::uint8_t>& read) {
  std::vector<std::vector<std::uint8_t>> out;
  const std::size_t n =
      split_tunnel_read(read, [&](std::span<const std::uint8_t> p) { out.emplace_back(p.begin(), p.end()); });
  EXPECT_EQ(n, out.size());
  return out;
}

// Whether a packet's IPv4 header and transport checksum are whole.
bool checksums_hold(const std::vector<std::uint8_t>& p) {
  const bool v6 = (p[0] >> 4) == 6;
  const std::size_t ip = ip_bytes(v6);
  if (!v6 && ip::fold_sum(ip::sum_words({p.data(), 20})) != 0xffff) return false;
  const std::size_t transport = p.size() - ip;
  // The pseudo header's sum is made anew from this packet's own length. With the stored checksum
  // included, an intact segment brings the total to 0xffff.
  std::uint32_t sum = (v6 ? p[6] : p[9]) + static_cast<std::uint32_t>(transport);
  sum = v6 ? ip::sum_words({p.data() + 8, 32}, sum) : ip::sum_words({p.data() + 12, 8}, sum);
  return ip::fold_sum(ip::sum_words({p.data() + ip, transport}, sum)) == 0xffff;
}

TEST(TunnelOffload, LargePacketsAreCutIntoWholePacketsInOrder) {
  struct Case {
    const char* what;
    Large large;
    std::uint16_t size;
    std::size_t pieces;
  };
  // The count is the payload divided by the cut size, rounded up: 3 * 1228 + 1 bytes give three
  // full pieces and one of a single byte. The largest IPv4 payload, 65483, gives 53 full pieces
  // and a last one of 399 bytes.
  const Case cases[] = {
      {"TCP/IPv4, an exact number of segments", {false, tcp, 3 * 1228}, 1228, 3},
      {"TCP/IPv4, a short last segment", {false, tcp, 3 * 1228 + 1}, 1228, 4},
      {"TCP/IPv4, the largest packet", {false, tcp, 65535 - 52}, 1228, 54},
      {"TCP/IPv4, one segment", {false, tcp, 700}, 1228, 1},
      {"TCP/IPv4 with FIN and CWR", {false, tcp, 2500, ack | push | fin | cwr}, 1228, 3},
      {"TCP/IPv6, a short last segment", {true, tcp, 5 * 1208 + 17}, 1208, 6},
      {"TCP/IPv6, the largest packet", {true, tcp, 65535 - 32}, 1208, 55},
      {"UDP/IPv4", {false, udp, 10 * 1000 + 1}, 1000, 11},
      {"UDP/IPv6, an exact number of datagrams", {true, udp, 4 * 1232}, 1232, 4},
  };
  for (const auto& c : cases) {
    const auto large = large_packet(c.large);
    const bool v6 = c.large.v6;
    // The kind of cut is 1 for TCP over IPv4, 4 for TCP over IPv6 and 5 for UDP over either.
    const std::uint8_t cut = c.large.protocol == udp ? 5 : (v6 ? 4 : 1);
    const std::size_t ip = ip_bytes(v6), headers = ip + transport_header_bytes(c.large.protocol);
    const auto pieces =
        split(read_of(large, 1, cut, c.size, static_cast<std::uint16_t>(ip), c.large.protocol == tcp ? 16 : 6));
    ASSERT_EQ(pieces.size(), c.pieces) << c.what;
    std::vector<std::uint8_t> payload;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const auto& p = pieces[i];
      const bool last = i + 1 == pieces.size();
      // The last piece takes what remains, which is a full cut size when the payload divides
      // evenly.
      const std::size_t piece = last ? c.large.payload - i * c.size : c.size;
      ASSERT_EQ(p.size(), headers + piece) << c.what << ", piece " << i;
      EXPECT_TRUE(checksums_hold(p)) << c.what << ", piece " << i;
      // Everything in front of the lengths, ids, sequence and checksums is
      // the large packet's.
      if (v6) {
        EXPECT_EQ(be16(p, 4), p.size() - 40) << c.what;
        EXPECT_TRUE(std::equal(p.begin() + 6, p.begin() + 40, large.begin() + 6)) << c.what;
      } else {
        EXPECT_EQ(be16(p, 2), p.size()) << c.what;
        // Each piece's id is one higher, in 16 bits: 0xfffe, 0xffff, then 0.
        EXPECT_EQ(be16(p, 4), static_cast<std::uint16_t>(0xfffe + i)) << c.what;
        EXPECT_TRUE(std::equal(p.begin() + 12, p.begin() + 20, large.begin() + 12)) << c.what;
      }
      if (c.large.protocol == tcp) {
        // The sequence advances by the payload in front of the piece and wraps at 32 bits. With a
        // size of 1228 the fifth piece is 4912 bytes on from 0xfffff000, which is 816.
        EXPECT_EQ(be32(p, ip + 4), static_cast<std::uint32_t>(0xfffff000 + i * c.size)) << c.what;
        std::uint8_t flags = c.large.flags;
        // Push and FIN belong to the end of the data, so only the last piece keeps them, and CWR
        // only the first. For flags 0x99 in three pieces that gives 0x90, 0x10 and 0x19. A FIN on
        // an earlier piece would close the stream before its last bytes.
        if (!last) flags &= static_cast<std::uint8_t>(~(push | fin));
        if (i != 0) flags &= static_cast<std::uint8_t>(~cwr);
        EXPECT_EQ(p[ip + 13], flags) << c.what << ", piece " << i;
        EXPECT_TRUE(std::equal(p.begin() + ip + 14, p.begin() + ip + 16, large.begin() + ip + 14)) << c.what;
        // Starts at byte 18 to step over the checksum, which differs from piece to piece.
        EXPECT_TRUE(std::equal(p.begin() + ip + 18, p.begin() + headers, large.begin() + ip + 18)) << c.what;
      } else {
        // UDP's length counts its 8-byte header: 1008 for a full piece of 1000, and 9 for the last
        // byte of 10001.
        EXPECT_EQ(be16(p, ip + 4), p.size() - ip) << c.what;
      }
      payload.insert(payload.end(), p.begin() + static_cast<std::ptrdiff_t>(headers), p.end());
    }
    EXPECT_TRUE(
        std::equal(payload.begin(), payload.end(), large.begin() + static_cast<std::ptrdiff_t>(headers), large.end()))
        << c.what;
    EXPECT_EQ(payload.size(), c.large.payload) << c.what;
  }
}

TEST(TunnelOffload, APacketAloneIsTakenAsItIsOrWithItsChecksumFinished) {
  const auto tcp4 = large_packet({false, tcp, 300});
  const auto udp6 = large_packet({true, udp, 301});
  for (const auto& packet : {tcp4, udp6}) {
    const bool v6 = (packet[0] >> 4) == 6;
    const std::uint16_t field = packet[v6 ? 6 : 9] == tcp ? 16 : 6;
    const std::uint16_t start = v6 ? 40 : 20;
    // Left partial: finished here.
    const auto finished = split(read_of(packet, 1, 0, 0, start, field));
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_TRUE(checksums_hold(finished[0]));
    // The two checksum bytes come from the result, as checksums_hold has already vouched for them;
    // the comparison then shows that no other byte changed.
    auto expected = packet;
    expected[start + field] = finished[0][start + field];
    expected[start + field + 1] = finished[0][start + field + 1];
    EXPECT_EQ(finished[0], expected);
    // Nothing asked: the bytes as they came.
    const auto plain = split(read_of(packet, 0, 0, 0, 0, 0));
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0], packet);
  }
}

TEST(TunnelOffload, ReadsTheHeaderDoesNotDescribeGiveNothing) {
  const auto tcp4 = large_packet({false, tcp, 3000});
  const auto tcp6 = large_packet({true, tcp, 3000});
  auto extension = tcp6;
  extension[6] = 0;  // a hop-by-hop header in front of the segment
  struct Case {
    const char* what;
    std::vector<std::uint8_t> read;
  };
  // The TCP packet over IPv4 is 3052 bytes long. A checksum start of 4000 is past that by itself,
  // while 20 + 3100 = 3120 passes it only once start and offset are added.
  const Case cases[] = {
      {"only the tunnel's header", read_of({}, 0, 0, 0, 0, 0)},
      {"a cut size of 0", read_of(tcp4, 1, 1, 0, 20, 16)},
      {"TCP over IPv4 said of an IPv6 packet", read_of(tcp6, 1, 1, 1208, 40, 16)},
      {"UDP cut of a TCP packet", read_of(tcp4, 1, 5, 1228, 20, 6)},
      {"an extension header in front of the segments", read_of(extension, 1, 4, 1208, 40, 16)},
      {"a checksum start past the end", read_of(tcp4, 1, 0, 0, 4000, 16)},
      {"a checksum field past the end", read_of(tcp4, 1, 0, 0, 20, 3100)},
      {"an unknown cut", read_of(tcp4, 1, 3, 1228, 20, 16)},
  };
  // split also expects the returned count to be 0 here.
  for (const auto& c : cases) EXPECT_TRUE(split(c.read).empty()) << c.what;
}

}  // namespace
}  // namespace quorvel::net
