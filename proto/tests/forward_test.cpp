/*
 * Pins the byte form of the forwarding messages by comparing encoded bodies with hand-written
 * bytes and by decoding hand-written bodies back. A body opens with its variant index when the
 * message is a variant, and its fields follow without names or padding.
 */
#include "proto/forward.hpp"

#include <gtest/gtest.h>

namespace quorvel::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ForwardRecords, RequestsOnTheWire) {
  // Numbers travel as varints, low seven bits first: 300 is 2 * 128 + 44, so 44 with the top bit
  // set gives 0xAC, then 2.
  EXPECT_EQ(encode_body(PortRequest{300}), (Bytes{0xAC, 0x02}));
  EXPECT_EQ(encode_body(BehindRequest{behind_request::Connect{"db", 5432}}), (Bytes{1, 2, 'd', 'b', 0xB8, 0x2A}));
  EXPECT_EQ(encode_body(BehindRequest{behind_request::Lookup{"nas"}}), (Bytes{0, 3, 'n', 'a', 's'}));
}

TEST(ForwardRecords, BehindAnswerBodies) {
  // Variant 0, a count of 2, then each address behind its own index: 0 with four bytes, 1 with
  // sixteen.
  Bytes two{0x00, 0x02, 0x00, 0x0A, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  auto a = decode_body<BehindAnswer>(two);
  ASSERT_TRUE(a);
  auto& list = std::get<behind_answer::Addresses>(*a).addresses;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].to_string(), "10.0.0.1");
  EXPECT_EQ(list[1].to_string(), "::1");
  EXPECT_EQ(encode_body(*a), two);

  auto empty = decode_body<BehindAnswer>(Bytes{0x00, 0x00});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::get<behind_answer::Addresses>(*empty).addresses.empty());

  struct Bad {
    Bytes body;
    DecodeErrorKind kind;
  };
  // The last body is a known variant whose one-byte text, 0xFF, is not UTF-8.
  const Bad bad[] = {
      {{0x03}, DecodeErrorKind::UnknownVariant},
      {{0x00, 0x01, 0x02, 1, 2, 3, 4}, DecodeErrorKind::UnknownVariant},  // address index 2
      {{0x02, 0x01, 0xFF}, DecodeErrorKind::BadUtf8},
  };
  for (const auto& b : bad) {
    auto r = decode_body<BehindAnswer>(b.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, b.kind);
  }
}

TEST(ForwardRecords, PortAnswerBodies) {
  EXPECT_EQ(encode_body(PortAnswer{port_answer::Accepted{}}), Bytes{0});
  auto refused = decode_body<PortAnswer>(Bytes{1, 2, 'n', 'o'});
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::get<port_answer::Refused>(*refused).text, "no");
  auto other = decode_body<PortAnswer>(Bytes{2, 0});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, DecodeErrorKind::UnknownVariant);
}

}  // namespace
}  // namespace quorvel::proto
