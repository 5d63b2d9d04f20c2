#include "proto/upgrade.hpp"

#include <gtest/gtest.h>

#include "base/memory_stream.hpp"
#include "proto/frame.hpp"
#include "proto/tests/wire_cases.hpp"

namespace quorvel::proto {
namespace {

using namespace testing_wire;

TEST(UpgradeMessages, WireForms) {
  expect_wire(UpgradeQuestion::Status, hex("00"));
  expect_wire(UpgradeQuestion::UpdateNow, hex("01"));
  expect_wire(UpgradeAnswer{upgrade_answer::Status{"1.0", 7, update_state::Downloading{40}}},
              hex("00 03 31 2E 30 07 03 28"));
  expect_wire(UpgradeAnswer{upgrade_answer::Refused{"only admins"}}, concat({hex("01"), text_bytes("only admins")}));

  const std::vector<UpdateState> states = {update_state::Idle{},         update_state::CannotUpdate{"read-only"},
                                           update_state::Looking{},      update_state::Downloading{100},
                                           update_state::WaitingForPerson{}, update_state::Installing{},
                                           update_state::Done{},         update_state::Failed{"disk full"}};
  for (const auto& s : states) {
    SCOPED_TRACE(s.index());
    expect_round_trip(UpgradeAnswer{upgrade_answer::Status{"2.0", 1, s}});
  }
}

TEST(UpgradeMessages, BadBodiesAreRefused) {
  expect_decode_error<UpgradeQuestion>(hex("02"), DecodeErrorKind::UnknownVariant);
  expect_decode_error<UpgradeQuestion>(hex(""), DecodeErrorKind::EndOfInput);
  expect_decode_error<UpgradeAnswer>(hex("00 01 31 07 08"), DecodeErrorKind::UnknownVariant);
  expect_decode_error<UpgradeAnswer>(hex("00 01 31 07 03"), DecodeErrorKind::EndOfInput);
  expect_decode_error<UpgradeAnswer>(hex("02"), DecodeErrorKind::UnknownVariant);
  expect_decode_error<UpgradeAnswer>(hex("01 01 FF"), DecodeErrorKind::BadUtf8);
}

Bytes framed(const Bytes& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  return concat({Bytes{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                       static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)},
                 body});
}

TEST(UpgradeMessages, AnswersAreReadUnderTheirOwnLimit) {
  // A Refused answer whose frame is exactly the limit reads; one byte more is
  // refused before any of the body is read.
  Bytes body = hex("01 FD 1F");  // a text of 4093 bytes
  body.resize(upgrade_frame_limit_bytes, 'x');
  BytesRecvStream fits(framed(body));
  auto answer = block_on(recv_frame_limited<UpgradeAnswer>(fits, upgrade_frame_limit_bytes));
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(std::get<upgrade_answer::Refused>(*answer).text.size(), 4093u);

  body.push_back('x');
  BytesRecvStream over(framed(body));
  auto refused = block_on(recv_frame_limited<UpgradeAnswer>(over, upgrade_frame_limit_bytes));
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().too_large(), nullptr);
  EXPECT_EQ(refused.error().too_large()->len, 4097u);
  EXPECT_EQ(over.consumed(), 4u);
}

}  // namespace
}  // namespace quorvel::proto
