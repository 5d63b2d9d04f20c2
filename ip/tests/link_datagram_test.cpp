#include "ip/link_datagram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace quorvel::ip {
namespace {

Packet bytes(std::size_t n) {
  Packet p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 7);
  return p;
}

TEST(LinkDatagram, SplitsWhatDoesNotFitAndJoinsInEitherOrder) {
  std::uint16_t counter = 41;
  auto next = [&] { return ++counter; };
  auto whole = split_link_packet(bytes(100), 1200, next);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].size(), 101u);
  EXPECT_EQ(counter, 41);

  auto halves = split_link_packet(bytes(1400), 1200, next);
  ASSERT_EQ(halves.size(), 2u);
  EXPECT_EQ(halves[0].size(), 703u);
  EXPECT_EQ(halves[1].size(), 703u);
  EXPECT_EQ(halves[0][2], 42);
  // 1400 bytes are more than a receiver takes.
  HalfJoiner joiner;
  EXPECT_FALSE(joiner.take(halves[0]));
  EXPECT_FALSE(joiner.take(halves[1]));

  auto odd = split_link_packet(bytes(1279), 1000, next);
  ASSERT_EQ(odd.size(), 2u);
  EXPECT_EQ(odd[0].size(), 640u + 3);
  EXPECT_FALSE(joiner.take(odd[1]));
  EXPECT_EQ(joiner.take(odd[0]), bytes(1279));

  EXPECT_TRUE(split_link_packet(bytes(1280), 600, next).empty());
}

// A whole packet is taken where it lies in its datagram, behind the kind
// byte, none of its bytes moved; halves are joined in either order; both
// give the packet's bytes intact, in place and alone in a buffer.
TEST(LinkDatagram, AWholePacketIsTakenWhereItLiesAndHalvesAreJoined) {
  struct Case {
    const char* name;
    std::size_t bytes;
    std::size_t max_datagram;
    bool reversed;
  };
  const Case cases[] = {
      {"whole, small", 100, 1200, false},
      {"whole, largest", 1280, 1300, false},
      {"halves", 1279, 1000, false},
      {"halves, second first", 1280, 700, true},
  };
  std::uint16_t counter = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto datagrams = split_link_packet(bytes(c.bytes), c.max_datagram, [&] { return ++counter; });
    ASSERT_FALSE(datagrams.empty());
    if (c.reversed) std::swap(datagrams.front(), datagrams.back());
    const std::uint8_t* last = datagrams.back().data();
    HalfJoiner joiner;
    std::optional<LinkPacket> packet;
    for (auto& datagram : datagrams) packet = joiner.take_in_place(std::move(datagram));
    ASSERT_TRUE(packet);
    EXPECT_TRUE(std::ranges::equal(packet->bytes(), bytes(c.bytes)));
    if (datagrams.size() == 1) EXPECT_EQ(packet->bytes().data(), last + 1);
    EXPECT_EQ(std::move(*packet).into_packet(), bytes(c.bytes));
    EXPECT_EQ(joiner.waiting(), 0u);
  }
}

TEST(LinkDatagram, ReceiverLimits) {
  HalfJoiner joiner;
  Packet limit(1281, 0);
  EXPECT_EQ(joiner.take(limit)->size(), 1280u);
  Packet over(1282, 0);
  EXPECT_FALSE(joiner.take(over));
  EXPECT_FALSE(joiner.take(Packet{}));
  EXPECT_FALSE(joiner.take(Packet{7, 1, 2}));

  // Seventeen first halves: the oldest goes, its late partner waits itself.
  for (std::uint16_t n = 0; n < 17; ++n) EXPECT_FALSE(joiner.take(Packet{1, 0, static_cast<std::uint8_t>(n), 9}));
  EXPECT_EQ(joiner.waiting(), 16u);
  EXPECT_FALSE(joiner.take(Packet{2, 0, 0, 8}));
  EXPECT_EQ(joiner.waiting(), 16u);
  EXPECT_EQ(joiner.take(Packet{2, 0, 16, 8}), (Packet{9, 8}));
}

}  // namespace
}  // namespace quorvel::ip
