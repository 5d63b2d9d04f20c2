/*
 * Checks how a packet is cut into datagrams and put together again. split_packet gives one
 * datagram with a kind byte of 0, or two halves with kind 1 or 2 and a two-byte sequence number,
 * which it advances through its reference argument. join_packet takes one datagram at a time and
 * keeps an unpaired half in the WaitingHalves passed to it until the partner with the same number
 * comes. Both keep their state in the caller's variables, so a test can inspect the number and the
 * waiting halves after each step.
 */
#include "ip/ip_datagram.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace quorvel::ip {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Counts up from 7 and wraps after 255, so neighbouring bytes differ and a shifted or swapped part
// shows in a comparison.
Bytes packet_of(std::size_t n) {
  Bytes p(n);
  std::iota(p.begin(), p.end(), std::uint8_t{7});
  return p;
}

// Builds a half as it is on the wire, high sequence byte first: half(2, 264, p) starts with 2, 1,
// 8.
Bytes half(std::uint8_t kind, std::uint16_t seq, Bytes part) {
  part.insert(part.begin(), {kind, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)});
  return part;
}

TEST(IpDatagram, SplitsOnlyWhatDoesNotFitAndFramesTheHalves) {
  std::uint16_t seq = 0;
  // 99 bytes and the kind byte make exactly 100, the largest packet that stays whole at this
  // limit.
  const Bytes small = packet_of(99);
  auto one = split_packet(seq, small, 100);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0][0], 0);
  EXPECT_EQ(Bytes(one[0].begin() + 1, one[0].end()), small);
  EXPECT_EQ(seq, 0) << "a whole packet takes no sequence number";

  // 100 bytes against a limit of 100: split, the odd byte goes first.
  const Bytes odd = packet_of(101);
  auto two = split_packet(seq, odd, 101);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(seq, 1);
  // 101 bytes and the kind byte make 102, one over the limit, so the parts are 51 and 50 bytes.
  // The number goes from 0 to 1 before it is written, and both halves carry the 1.
  EXPECT_EQ(two[0], half(1, 1, Bytes(odd.begin(), odd.begin() + 51)));
  EXPECT_EQ(two[1], half(2, 1, Bytes(odd.begin() + 51, odd.end())));
}

TEST(IpDatagram, SequenceWrapsAndAHalfThatDoesNotFitGivesNothing) {
  std::uint16_t seq = 0xFFFF;
  auto two = split_packet(seq, packet_of(1280), 1200);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(seq, 0);
  EXPECT_EQ(two[0][1], 0);
  EXPECT_EQ(two[0][2], 0);
  // 640 + 3 header bytes over a limit of 642.
  EXPECT_TRUE(split_packet(seq, packet_of(1280), 642).empty());
  EXPECT_EQ(split_packet(seq, packet_of(1280), 643).size(), 2u);
}

TEST(IpDatagram, RoundTripsEverySizeUpToTheTunnelMtu) {
  std::uint16_t seq = 0;
  WaitingHalves halves;
  // At a limit of 1200 the last two sizes are split, and at 1400 they travel whole. Size 0 gives a
  // lone kind byte and must come back as an empty packet, not as no packet.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{577},
                        std::size_t{1279}, std::size_t{1280}}) {
    for (std::size_t limit : {std::size_t{1200}, std::size_t{1400}}) {
      const Bytes p = packet_of(n);
      auto datagrams = split_packet(seq, p, limit);
      ASSERT_FALSE(datagrams.empty());
      std::optional<Bytes> got;
      for (auto& d : datagrams) {
        EXPECT_LE(d.size(), limit);
        EXPECT_FALSE(got) << "a packet is complete only with its last datagram";
        got = join_packet(halves, d);
      }
      ASSERT_TRUE(got) << n << " bytes, limit " << limit;
      EXPECT_EQ(*got, p);
    }
  }
  EXPECT_TRUE(halves.empty());
}

TEST(IpDatagram, HalvesPairInEitherOrderBySequence) {
  WaitingHalves halves;
  const Bytes a{1, 2, 3}, b{4, 5};
  EXPECT_FALSE(join_packet(halves, half(2, 9, b)));
  EXPECT_FALSE(join_packet(halves, half(1, 8, Bytes{0xEE})));
  // 8 + 256 has the same low byte as 8, so this half would pair wrongly if only one byte of the
  // number were compared.
  EXPECT_FALSE(join_packet(halves, half(2, 8 + 256, Bytes{0xEE})));
  auto joined = join_packet(halves, half(1, 9, a));
  ASSERT_TRUE(joined);
  // The second half came first, yet the first half's bytes stand in front.
  EXPECT_EQ(*joined, (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(halves.size(), 2u);
  // Two halves of one kind never pair.
  EXPECT_FALSE(join_packet(halves, half(1, 8, Bytes{0xDD})));
  EXPECT_EQ(halves.size(), 3u);
}

TEST(IpDatagram, DropsWhatBreaksTheLimits) {
  WaitingHalves halves;
  struct Case {
    const char* what;
    Bytes datagram;
  };
  // One kind byte and 1281 packet bytes, one more than the largest packet taken.
  Bytes big_whole(1282, 0);
  big_whole[0] = 0;
  const Case cases[] = {
      {"empty", {}},
      {"unknown kind", {3, 0, 0, 1}},
      {"half without its sequence", {1, 0}},
      {"whole datagram over 1281 bytes", big_whole},
      {"half part over 1277 bytes", half(1, 4, Bytes(1278, 1))},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(join_packet(halves, c.datagram)) << c.what;
  }
  EXPECT_TRUE(halves.empty()) << "nothing refused is kept";

  Bytes whole_at_limit(1281, 5);
  whole_at_limit[0] = 0;
  EXPECT_EQ(join_packet(halves, whole_at_limit)->size(), 1280u);

  // Two halves within their own limit that join to more than 1280 bytes.
  EXPECT_FALSE(join_packet(halves, half(1, 5, Bytes(1277, 1))));
  EXPECT_FALSE(join_packet(halves, half(2, 5, Bytes(4, 1))));
  EXPECT_TRUE(halves.empty()) << "the pair is taken out even when dropped";
}

TEST(IpDatagram, KeepsSixteenHalvesDroppingTheOldest) {
  WaitingHalves halves;
  // Numbers 0 to 16 are seventeen halves for sixteen places, so the last one pushes out number 0.
  for (std::uint16_t s = 0; s < 17; ++s) {
    EXPECT_FALSE(join_packet(halves, half(1, s, Bytes{static_cast<std::uint8_t>(s)})));
  }
  EXPECT_EQ(halves.size(), 16u);
  EXPECT_FALSE(join_packet(halves, half(2, 0, Bytes{0xAA}))) << "half 0 was dropped";
  auto last = join_packet(halves, half(2, 16, Bytes{0xAA}));
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, (Bytes{16, 0xAA}));
}

}  // namespace
}  // namespace quorvel::ip
