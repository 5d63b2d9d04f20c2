#include "proto/update_msg.hpp"

#include <gtest/gtest.h>

#include "proto/diag.hpp"
#include "proto/helper_msg.hpp"
#include "proto/release_signatures.hpp"
#include "proto/tests/wire_check.hpp"

namespace quorvel::proto {
namespace {

using namespace testing;

SignedRelease sample() {
  SignedRelease r;
  r.release = Release{"linux-x86_64", "1.2.0", 300, 5, {}};
  r.release.sha256.fill(0xEE);
  r.sig = {1, 2};
  return r;
}

TEST(UpdateMessages, Forms) {
  expect_wire(UpdateAnswer{update_answer::Latest{}}, hex("00 00"));
  expect_wire(UpdateAnswer{update_answer::Offer{}}, hex("05 00"));
  expect_wire(UpdateRequest{update_request::NewestForTarget{"macos"}}, hex("00 05") + Bytes{'m', 'a', 'c', 'o', 's'});
  expect_wire(UpdateRequest{update_request::Stored{300}}, hex("04 AC 02"));
  Bytes release =
      text_bytes("linux-x86_64") + text_bytes("1.2.0") + hex("AC 02 05") + Bytes(32, 0xEE) + hex("02 01 02");
  expect_wire(UpdateRequest{update_request::Publish{sample()}}, hex("02") + release);
  expect_wire(UpdateAnswer{update_answer::Offer{ChannelRelease{UpdateChannel::Stable, sample(), {9}}}},
              hex("05 01 01") + release + hex("01 09"));
  expect_decode_error<UpdateAnswer>(hex("07"), DecodeErrorKind::UnknownVariant);
  expect_round_trip(UpdateAnswer{update_answer::Stored{{sample(), sample()}}});
  expect_round_trip(UpdateAnswer{update_answer::Refused{"too many downloads right now; try again later"}});
  EXPECT_EQ(diag_text(ChannelRelease{}).substr(0, 42), "ChannelRelease { channel: Stable, signed: ");
}

TEST(HelperRequests, Forms) {
  expect_wire(HelperRequest{helper_request::KeepAwake{}}, hex("01"));
  expect_wire(HelperRequest{helper_request::SetUpNetwork{"1000"}}, hex("02 04 31 30 30 30"));
  expect_round_trip(HelperRequest{helper_request::InstallUpdate{sample()}});
  expect_decode_error<HelperRequest>(hex("03"), DecodeErrorKind::UnknownVariant);
}

TEST(TargetName, LowerCaseLettersDigitsDashAndUnderscore) {
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"linux-x86_64", true}, {"windows-x86_64", true}, {std::string(32, 'a'), true}, {std::string(33, 'a'), false},
      {"Linux", false},       {"linux x86", false},     {"linux.x86", false},          {"linux/x86", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_target_name(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace quorvel::proto
