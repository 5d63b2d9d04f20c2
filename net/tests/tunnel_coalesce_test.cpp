/*
 * Builds TCP segments byte by byte, lets tunnel_runs group them, and checks both the grouping and
 * the headers that write_run_headers puts in front of a run. A test describes its segments as Seg
 * values, stream numbers them so that they follow one another, and segment turns them into bytes.
 * The spans given to the code under test only borrow those bytes, so the vector of packets has to
 * be complete before the views are made and has to outlive them.
 */
#include "net/system/tunnel_coalesce.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>

namespace quorvel::net {
namespace {

// Offers the writer the largest room a run's headers may need and keeps only the bytes it says it
// wrote, so a test can check the length as well as the content.
std::vector<std::uint8_t> run_headers(std::span<const std::span<const std::uint8_t>> packets, const TunnelRun& run) {
  std::array<std::uint8_t, max_run_header_bytes> room{};
  const std::size_t n = write_run_headers(packets, run, room);
  return std::vector<std::uint8_t>(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(n));
}

constexpr std::uint8_t ack = 0x10, push = 0x08, syn = 0x02, fin = 0x01;

// The defaults give a plain data segment that can join its neighbours; a case changes just the
// field it is about.
struct Seg {
  std::uint32_t seq = 1000;
  std::size_t payload = 100;
  std::uint8_t flags = ack;
  std::uint16_t from_port = 40000;
  std::uint8_t protocol = 6;
  std::uint8_t timestamp = 7;  // the last byte of a 12-byte option block
  bool v6 = false;
  std::uint8_t flow = 0;  // IPv6's flow label, its last byte
};

// The checksum fields stay zero, both IP's and TCP's, so grouping is tested without them.
std::vector<std::uint8_t> segment(const Seg& s) {
  // The TCP header is 20 fixed bytes and 12 of options.
  const std::size_t tcp = 32, ip = s.v6 ? 40 : 20;
  std::vector<std::uint8_t> p(ip + tcp + s.payload, 0);
  if (s.v6) {
    p[0] = 0x60;
    p[3] = s.flow;
    // IPv6 counts only what follows its 40-byte header, so 100 bytes of payload give 132 here;
    // IPv4 below counts its own header too and gives 152.
    p[4] = static_cast<std::uint8_t>((p.size() - 40) >> 8);
    p[5] = static_cast<std::uint8_t>(p.size() - 40);
    p[6] = s.protocol;
    p[7] = 64;
    for (int i = 0; i < 32; ++i) p[8 + i] = static_cast<std::uint8_t>(i < 16 ? 0xfd : i);
  } else {
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size());
    p[6] = 0x40;
    p[8] = 64;
    p[9] = s.protocol;
    const std::uint8_t addresses[8] = {100, 64, 0, 2, 100, 64, 0, 3};
    std::memcpy(p.data() + 12, addresses, 8);
  }
  std::uint8_t* t = p.data() + ip;
  t[0] = static_cast<std::uint8_t>(s.from_port >> 8);
  t[1] = static_cast<std::uint8_t>(s.from_port);
  t[2] = 0x14;
  t[3] = 0x51;
  for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<std::uint8_t>(s.seq >> (24 - 8 * i));
  t[8] = 0x55;
  // The header length is kept in 4-byte words in the upper half of the byte: 32 / 4 = 8, stored as
  // 0x80.
  t[12] = static_cast<std::uint8_t>((tcp / 4) << 4);
  t[13] = s.flags;
  t[14] = 0x08;
  // Two one-byte paddings, then a timestamp option (kind 8, 10 bytes long), fill the 12 option
  // bytes.
  t[20] = 1;
  t[21] = 1;
  t[22] = 8;
  t[23] = 10;
  t[31] = s.timestamp;
  for (std::size_t i = 0; i < s.payload; ++i) t[tcp + i] = static_cast<std::uint8_t>(s.seq + i);
  return p;
}

// Segments of 100 bytes from `seq`, with the changes that `edit` makes.
std::vector<Seg> stream(std::size_t n, std::function<void(std::size_t, Seg&)> edit = {}) {
  std::vector<Seg> out;
  std::uint32_t seq = 1000;
  for (std::size_t i = 0; i < n; ++i) {
    Seg s;
    s.seq = seq;
    if (edit) edit(i, s);
    // The next number follows from the edited segment, so a changed payload leaves no gap: 100,
    // 100, 60, 100 bytes start at 1000, 1100, 1200 and 1260. Only an edit of seq itself makes one.
    seq = s.seq + static_cast<std::uint32_t>(s.payload);
    out.push_back(s);
  }
  return out;
}

// Gives the size of each run in order, so "3 1" means three segments together and then one alone.
std::string runs_of(const std::vector<Seg>& segs) {
  std::vector<std::vector<std::uint8_t>> packets;
  for (const auto& s : segs) packets.push_back(segment(s));
  std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
  std::string out;
  for (const auto& run : tunnel_runs(views)) out += (out.empty() ? "" : " ") + std::to_string(run.count);
  return out;
}

TEST(TunnelRuns, ConsecutiveSegmentsOfOneStreamGoTogetherAndNothingElseDoes) {
  struct Case {
    const char* what;
    std::vector<Seg> segs;
    std::string runs;
  };
  // A shorter segment or one with push still joins the run and then closes it, hence "3 1" and "2
  // 2". For the largest packet, two payloads of 30000 with 52 bytes of headers make 60052, which
  // fits in 65535; a third would make 90052.
  const Case cases[] = {
      {"one stream in order", stream(4), "4"},
      {"a shorter last segment ends the run",
       stream(4, [](std::size_t i, Seg& s) { s.payload = i == 2 ? 60 : 100; }), "3 1"},
      {"push ends the run", stream(4, [](std::size_t i, Seg& s) { s.flags = i == 1 ? ack | push : ack; }), "2 2"},
      {"a gap in the sequence", stream(3, [](std::size_t i, Seg& s) { s.seq += i == 2 ? 1 : 0; }), "2 1"},
      {"another conversation", stream(3, [](std::size_t i, Seg& s) { s.from_port = i == 1 ? 40001 : 40000; }),
       "1 1 1"},
      {"options that differ", stream(3, [](std::size_t i, Seg& s) { s.timestamp = i == 2 ? 8 : 7; }), "2 1"},
      {"an opening and a closing are alone",
       stream(4, [](std::size_t i, Seg& s) { s.flags = i == 0 ? syn | ack : i == 3 ? fin | ack : ack; }), "1 2 1"},
      {"acknowledgements without data are alone", stream(3, [](std::size_t, Seg& s) { s.payload = 0; }), "1 1 1"},
      {"not TCP", stream(2, [](std::size_t, Seg& s) { s.protocol = 17; }), "1 1"},
      {"at most 64 segments", stream(65), "64 1"},
      {"at most the largest packet", stream(3, [](std::size_t, Seg& s) { s.payload = 30000; }), "2 1"},
      {"one IPv6 stream in order", stream(4, [](std::size_t, Seg& s) { s.v6 = true; }), "4"},
      {"IPv6 flows that differ", stream(3, [](std::size_t i, Seg& s) {
         s.v6 = true;
         s.flow = i == 2 ? 1 : 0;
       }),
       "2 1"},
      {"IPv4 and IPv6 apart", stream(4, [](std::size_t i, Seg& s) { s.v6 = i >= 2; }), "2 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(runs_of(c.segs), c.runs) << c.what;
}

// The Internet checksum's sum with its carries folded in, but not inverted: a header that includes
// its correct checksum gives 0xffff. An odd last byte would be left out, so the lengths passed
// here are even.
std::uint16_t sum(const std::uint8_t* p, std::size_t len) {
  std::uint32_t s = 0;
  for (std::size_t i = 0; i + 1 < len; i += 2) s += (p[i] << 8) | p[i + 1];
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<std::uint16_t>(s);
}

TEST(TunnelRuns, ARunIsOnePacketWithTheFirstHeadersTheWholeLengthAndTheCutSize) {
  // Payloads of 100, 100 and 40 make one run of 240 bytes; the short segment with push may only
  // come last.
  const auto segs = stream(3, [](std::size_t i, Seg& s) {
    s.payload = i == 2 ? 40 : 100;
    s.flags = i == 2 ? ack | push : ack;
  });
  std::vector<std::vector<std::uint8_t>> packets;
  for (const auto& s : segs) packets.push_back(segment(s));
  std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
  const auto runs = tunnel_runs(views);
  ASSERT_EQ(runs.size(), 1u);
  const auto h = run_headers(views, runs[0]);
  ASSERT_EQ(h.size(), tunnel_packet_header_bytes + 52);
  // The offload header: checksum left to the kernel, TCP over IPv4, the
  // headers' length, the segments' size, where the TCP checksum is.
  EXPECT_EQ(std::vector<std::uint8_t>(h.begin(), h.begin() + 10),
            (std::vector<std::uint8_t>{1, 1, 52, 0, 100, 0, 20, 0, 16, 0}));
  // The IP header starts right behind the 10 bytes of the offload header.
  const std::uint8_t* ip = h.data() + 10;
  EXPECT_EQ((ip[2] << 8) | ip[3], 52 + 240);
  EXPECT_EQ(sum(ip, 20), 0xffff) << "the IP header's checksum holds";
  EXPECT_EQ(ip[20 + 13], ack | push) << "the last segment's push";
  EXPECT_EQ(std::memcmp(ip + 20 + 4, packets[0].data() + 24, 4), 0) << "the first segment's sequence number";
  // The TCP checksum field holds the pseudo header's sum for the whole run.
  std::uint8_t pseudo[12] = {};
  std::memcpy(pseudo, ip + 12, 8);
  pseudo[9] = 6;
  pseudo[10] = static_cast<std::uint8_t>((32 + 240) >> 8);
  pseudo[11] = static_cast<std::uint8_t>(32 + 240);
  // The field is 16 bytes into the TCP header, after 20 bytes of IP. It holds the plain sum, not
  // its complement, because the kernel still has to add the segment to it.
  EXPECT_EQ((ip[36] << 8) | ip[37], sum(pseudo, 12));

  // IPv6: its payload length, the IPv6 cut, the pseudo header of IPv6.
  const auto segs6 = stream(2, [](std::size_t, Seg& s) { s.v6 = true; });
  std::vector<std::vector<std::uint8_t>> packets6;
  for (const auto& s : segs6) packets6.push_back(segment(s));
  std::vector<std::span<const std::uint8_t>> views6(packets6.begin(), packets6.end());
  const auto h6 = run_headers(views6, TunnelRun{0, 2});
  ASSERT_EQ(h6.size(), tunnel_packet_header_bytes + 72);
  EXPECT_EQ(std::vector<std::uint8_t>(h6.begin(), h6.begin() + 10),
            (std::vector<std::uint8_t>{1, 4, 72, 0, 100, 0, 40, 0, 16, 0}));
  const std::uint8_t* ip6 = h6.data() + 10;
  EXPECT_EQ((ip6[4] << 8) | ip6[5], 32 + 200);
  // The IPv6 pseudo header is 40 bytes: both addresses, the length in bytes 32 to 35, three zeros
  // and the protocol.
  std::uint8_t pseudo6[40] = {};
  std::memcpy(pseudo6, ip6 + 8, 32);
  pseudo6[34] = static_cast<std::uint8_t>((32 + 200) >> 8);
  pseudo6[35] = static_cast<std::uint8_t>(32 + 200);
  pseudo6[39] = 6;
  EXPECT_EQ((ip6[40 + 16] << 8) | ip6[40 + 17], sum(pseudo6, 40));

  // A packet alone keeps its own bytes behind an empty offload header.
  const auto alone = run_headers(views, TunnelRun{1, 1});
  // Comparing whole vectors also shows that no IP or TCP header follows the zeros.
  EXPECT_EQ(alone, std::vector<std::uint8_t>(tunnel_packet_header_bytes, 0));
}

}  // namespace
}  // namespace quorvel::net
