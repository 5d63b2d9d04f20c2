#include "proto/upgrade.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quorvel::proto
