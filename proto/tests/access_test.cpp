/*
 * Pins the bytes of access selectors and rules and the error kinds of malformed ones. A selector
 * is a variant index followed by its payload; a rule puts its number first, then two selectors,
 * then the permission bits.
 */
#include "proto/access.hpp"

#include <gtest/gtest.h>

#include "proto/tests/wire_check.hpp"

namespace quorvel::proto {
namespace {

using namespace testing;

TEST(Selector, WireForms) {
  expect_wire(Selector{selector::Any{}}, hex("00"));
  expect_wire(Selector{selector::Role{Role::Member}}, hex("03 01"));
  expect_wire(Selector{selector::Tag{"abc"}}, hex("02 03 61 62 63"));
  expect_wire(Selector{selector::Device{"nas"}}, hex("01 03 6E 61 73"));
  expect_wire(Selector{selector::User{"a@b"}}, hex("04 03 61 40 62"));
}

TEST(Selector, RefusedForms) {
  struct Case {
    const char* bytes;
    DecodeErrorKind kind;
  } cases[] = {
      {"05", DecodeErrorKind::UnknownVariant},
      {"03 02", DecodeErrorKind::UnknownVariant},
      {"02 02 C3 28", DecodeErrorKind::BadUtf8},
      {"01 05 61", DecodeErrorKind::EndOfInput},
      {"FF FF FF FF 1F", DecodeErrorKind::BadVarint},
      {"", DecodeErrorKind::EndOfInput},
  };
  // FF FF FF FF 1F fails as a varint: four bytes give 28 bits, so the fifth may hold only four
  // more, and 1F needs five.
  for (const auto& c : cases) expect_decode_error<Selector>(hex(c.bytes), c.kind);
}

TEST(Rule, WireForm) {
  Rule rule{7, RuleSpec{selector::Role{Role::Admin}, selector::Tag{"db"},
                        Permissions{Permissions::shell | Permissions::read}}};
  expect_wire(rule, hex("07 03 00 02 02 64 62 06"));
  // Permission bits are kept as read, even when all eight are set.
  auto r = decode_body<Rule>(hex("01 00 00 FF"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->spec.allow.bits, 255);
  expect_decode_error<Rule>(hex("01 00"), DecodeErrorKind::EndOfInput);  // ends right after `from`
  // Nine bytes give 63 bits, so the tenth may only be 0 or 1.
  expect_decode_error<Rule>(hex("FF FF FF FF FF FF FF FF FF 02 00 00 00"), DecodeErrorKind::BadVarint);
  expect_round_trip(Rule{~std::uint64_t{0}, RuleSpec{selector::User{"x@y.z"}, selector::Any{}, Permissions{127}}});
}

}  // namespace
}  // namespace quorvel::proto
