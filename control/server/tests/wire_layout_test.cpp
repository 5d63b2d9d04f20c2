// The bytes the control server writes on the watch stream and in answers,
// as the devices' readers expect them.

#include <gtest/gtest.h>

#include "proto/control_answer.hpp"
#include "proto/control_request.hpp"
#include "proto/control_stream.hpp"

namespace quorvel::server {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(WireLayout, WatchMessages) {
  proto::EndpointId id{};
  id[0] = 9;
  // After the message number 4, the 1 says the optional end is present and the 0 picks Device; the
  // id's raw bytes follow with no length before them.
  Bytes with_device = {4, 1, 0};
  with_device.insert(with_device.end(), id.begin(), id.end());
  proto::watch_event::Snapshot state;
  state.reports = proto::Reports{true, false};
  // Integers go out seven bits at a time, lowest first, with 128 added while more follow: 300 is 2
  // * 128 + 44, hence 172, 2.
  const std::vector<std::pair<proto::WatchEvent, Bytes>> cases = {
      {proto::watch_event::Gone{}, {2}},
      {proto::watch_event::ReportConnections{std::nullopt}, {4, 0}},
      {proto::watch_event::ReportConnections{proto::OtherEnd{proto::other_end::Device{id}}}, with_device},
      {proto::watch_event::AuditPosition{1, 300, true}, {1, 1, 172, 2, 1}},
  };
  for (const auto& [event, bytes] : cases) EXPECT_EQ(proto::encode_body(event), bytes);
  // Only the tail is compared, so reports must stay the last field written: 1 for present, then
  // true and false.
  const auto written = proto::encode_body(proto::WatchEvent(state));
  // Stops the test here if the body is too short, since end() - 3 would then point before its
  // start.
  ASSERT_GE(written.size(), 3u);
  EXPECT_EQ(Bytes(written.end() - 3, written.end()), (Bytes{1, 1, 0}));
}

TEST(WireLayout, BrowserReplies) {
  auto failed = proto::decode_body<proto::BrowserReply>(Bytes{1, 1, 'x'});
  // Must hold before the std::get below, which throws on another alternative.
  ASSERT_TRUE(failed && std::holds_alternative<proto::browser_reply::Failed>(*failed));
  EXPECT_EQ(std::get<proto::browser_reply::Failed>(*failed).error, "x");
  EXPECT_FALSE(proto::decode_body<proto::BrowserReply>(Bytes{2}));
}

TEST(WireLayout, Answers) {
  // Strings carry their length first. 600 is 4 * 128 + 88, giving 0xD8, 0x04; 8080 is 63 * 128 +
  // 16, giving 0x90, 0x3F.
  const std::vector<std::pair<proto::ControlAnswer, Bytes>> cases = {
      {proto::control_answer::Noted{}, {22}},
      {proto::control_answer::SignedRules{std::nullopt, true}, {21, 0, 1}},
      {proto::control_answer::EmailSent{600}, {20, 0xD8, 0x04}},
      {proto::control_answer::Error{{proto::ControlErrorCode::Busy, "b"}}, {15, 9, 1, 'b'}},
      {proto::control_answer::LoginOpen{"u", 8080, 1}, {25, 1, 'u', 0x90, 0x3F, 1}},
  };
  for (const auto& [answer, bytes] : cases) EXPECT_EQ(proto::encode_control_answer(answer), bytes);
}

}  // namespace
}  // namespace quorvel::server
