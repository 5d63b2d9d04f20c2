/*
 * Decodes stored serving records from hand-written bytes, checking the order of the members, the
 * kind of each refusal and that bytes after the record are handed back instead of refused.
 */
#include "control/store/serving_record.hpp"

#include <gtest/gtest.h>

#include "control/wire/tests/wire_bytes.hpp"

namespace quorvel::store {
namespace {

using wire::testing::Bytes;
using wire::testing::cat;
using wire::testing::hex;
using wire::testing::text;

TEST(DecodeServing, MembersInOrderAndTheirRefusals) {
  using K = proto::DecodeErrorKind;
  // Read in order: admins true, one front, a name present, nas, the target 3100, no host,
  // by_admins true, a problem present, slow, and last no problem for the whole record.
  const Bytes one_front = cat({hex("01 01 01"), text("nas"), text("3100"), hex("00 01 01"), text("slow"), hex("00")});
  // In the UTF-8 row, c3 opens a two-byte sequence and 28 cannot continue it. The bytes after it
  // are well formed, so the text alone causes the refusal.
  const struct {
    const char* what;
    Bytes bytes;
    std::optional<K> refused;
  } cases[] = {
      {"three zero bytes", hex("00 00 00"), std::nullopt},
      {"one front", one_front, std::nullopt},
      {"truth byte 2", hex("02 00 00"), K::BadBool},
      {"option byte 2", hex("00 00 02"), K::BadOption},
      {"more entries announced than follow", cat({hex("00 05 00"), text("80"), hex("00 00")}), K::EndOfInput},
      {"a text that is not UTF-8", cat({hex("00 01 00 02 c3 28 00 00 00")}), K::BadUtf8},
      {"empty", {}, K::EndOfInput},
  };
  for (const auto& c : cases) {
    auto r = decode_serving(c.bytes);
    if (c.refused) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().kind, *c.refused) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error().text();
      EXPECT_TRUE(r->rest.empty());
    }
  }
  // Three bytes make a complete record and ff stays in rest, so a caller that expects nothing more
  // has to check rest itself.
  auto empty = decode_serving(hex("00 00 00 ff"));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->value.admins);
  EXPECT_TRUE(empty->value.fronts.empty());
  EXPECT_FALSE(empty->value.problem);
  EXPECT_EQ(empty->rest.size(), 1u);  // what follows is left to the caller

  auto front = decode_serving(one_front);
  ASSERT_TRUE(front);
  ASSERT_EQ(front->value.fronts.size(), 1u);
  const auto& served = front->value.fronts[0];
  EXPECT_EQ(served.front.name, "nas");
  EXPECT_EQ(served.front.to, "3100");
  EXPECT_FALSE(served.front.host);
  EXPECT_TRUE(served.by_admins);
  EXPECT_EQ(served.problem, "slow");
}

}  // namespace
}  // namespace quorvel::store
