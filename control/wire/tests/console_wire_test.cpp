// The website console's wire forms as the server writes and reads them:
// wish changes, requests, and the network overview with its appended parts.
#include <gtest/gtest.h>

#include "control/wire/console_request.hpp"
#include "control/wire/tests/wire_bytes.hpp"
#include "proto/console.hpp"
#include "proto/network_msg.hpp"
#include "proto/network_overview.hpp"

namespace quorvel::wire {
namespace {

using testing::Bytes;
using testing::cat;
using testing::hex;
using testing::repeat;
using testing::text;
using testing::to_hex;
namespace wc = proto::wish_change;
namespace cr = proto::console_request;

TEST(WishChangeWire, ByteExamples) {
  proto::EndpointId id;
  id.fill(0x42);
  const struct {
    proto::WishChange change;
    Bytes bytes;
  } cases[] = {
      {wc::RemoveRule{5}, hex("01 05")},
      {wc::EncryptNames{true}, hex("07 01")},
      {wc::Settings{}, hex("08 00 00")},
      {wc::Settings{false, 30}, hex("08 01 00 01 1e")},
      {wc::UpdateChannel{proto::UpdateChannel::Stable}, hex("0e 01")},
      {wc::Update{}, hex("0d 00")},
      {wc::Tags{id, {}, {}}, cat({hex("02"), repeat(0x42, 32), hex("00 00")})},
      {wc::AddRule{"a", "b", "c", ""}, cat({hex("00"), text("a"), text("b"), text("c"), text("")})},
      {wc::SetRole{"e", proto::Role::Member}, cat({hex("03"), text("e"), hex("01")})},
      {wc::Names{proto::NamesKind::Allowed, true, "v", "d"}, cat({hex("06 04 01"), text("v"), text("d")})},
      {wc::Invite{"e", proto::Role::Admin, 300}, cat({hex("09"), text("e"), hex("00 ac 02")})},
      {wc::CreateKey{true, proto::Role::Member, false, 60}, hex("0a 01 01 00 3c")},
      {wc::RevokeKey{"k"}, cat({hex("0b"), text("k")})},
      {wc::Approve{id}, cat({hex("0c"), repeat(0x42, 32)})},
      {wc::Update{{id}}, cat({hex("0d 01"), repeat(0x42, 32)})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(proto::encode_body(c.change)), to_hex(c.bytes));
    auto back = proto::decode_body<proto::WishChange>(c.bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.change);
  }
}

TEST(DecodeConsoleRequest, LayoutsAndRefusals) {
  using K = proto::DecodeErrorKind;
  const Bytes value = repeat(0x07, 32);
  const Bytes report_now_unknown = cat({hex("04"), value, hex("01 04"), repeat(0x09, 32), hex("01 07")});
  const struct {
    const char* what;
    Bytes body;
    std::optional<K> refused;  // none: decodes
  } cases[] = {
      {"status", hex("00"), std::nullopt},
      {"index 10", hex("0a"), K::UnknownVariant},
      {"empty", {}, K::EndOfInput},
      {"open", cat({hex("01"), value}), std::nullopt},
      {"open with 31 bytes", cat({hex("01"), repeat(0x07, 31)}), K::EndOfInput},
      {"index of six varint bytes", hex("80 80 80 80 80 00"), K::BadVarint},
      {"enter", cat({hex("03"), value, text("203.0.113.9")}), std::nullopt},
      {"enter with bad UTF-8", cat({hex("03"), value, hex("01 ff")}), K::BadUtf8},
      {"ask for a report from a newer kind of end", report_now_unknown, std::nullopt},
      {"ask with truth byte 2", cat({hex("04"), value, hex("02 00")}), K::BadBool},
      {"ask question 5", cat({hex("04"), value, hex("00 05")}), K::UnknownVariant},
      {"ask activity", cat({hex("04"), value, hex("00 01 01"), text("s"), hex("00 00 01 05 00 01 0a")}), std::nullopt},
      {"ask activity with option byte 2", cat({hex("04"), value, hex("00 01 02")}), K::BadOption},
      {"wish of a million changes in a few bytes", cat({hex("06"), value, hex("c0 84 3d 07 01")}), K::EndOfInput},
      {"wish change 15", cat({hex("06"), value, hex("01 0f")}), K::UnknownVariant},
      {"wish state", cat({hex("07"), value, hex("2a")}), std::nullopt},
      {"next wish", hex("08"), std::nullopt},
      {"answer with a text", cat({hex("09 03 02"), text("")}), std::nullopt},
      {"answer index 4", hex("09 03 04"), K::UnknownVariant},
  };
  for (const auto& c : cases) {
    auto r = decode_console_request(c.body);
    if (c.refused) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().kind, *c.refused) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what << ": " << r.error().text();
    }
  }

  auto status = decode_console_request(hex("00 ff ff"));  // bytes after a request are ignored
  ASSERT_TRUE(status);
  EXPECT_TRUE(std::holds_alternative<cr::Status>(*status));

  auto ask = decode_console_request(report_now_unknown);
  ASSERT_TRUE(ask);
  const auto& view = std::get<cr::View>(*ask);
  EXPECT_TRUE(view.passive);
  const auto& report_now = std::get<proto::console_view::ReportNow>(view.view);
  ASSERT_TRUE(report_now.other);
  EXPECT_TRUE(std::holds_alternative<proto::other_end::Unknown>(*report_now.other));

  auto answer = decode_console_request(cat({hex("09 03 02"), text("")}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<cr::Answer>(*answer).wish, 3u);
  EXPECT_TRUE(std::holds_alternative<proto::wish_outcome::Done>(std::get<cr::Answer>(*answer).outcome));
}

// Default settings: the twelve older parts, then the DNS settings' `more`
// (known, seven empty parts), the map's old domains, both report switches
// on, map size 0 and the channel Dev.
Bytes empty_overview_bytes() {
  const Bytes zero_id = repeat(0, 32);
  return cat({
      text(""), zero_id, hex("00 00 00 00 00"),  // network, viewer, five lists
      hex("00 00"),                              // approve_devices, max_device_age_secs
      hex("00  00 00 00 00 00 00 00"),           // dns revision and the seven older fields
      repeat(0, 20), text(""),                   // ranges, label
      zero_id, text(""), hex("00 00 00"),        // me: id, name, v4, ports, service
      hex("00"),                                 // peers
      hex("00 00"),                              // signed, waiting
      hex("01 00 00 00 00 00 00 00"),            // more
      hex("00"),                                 // old
      hex("01 01 00"),                           // reports, map_size
      hex("00"),                                 // update_channel
  });
}

TEST(OverviewWire, AppendedPartsFollowTheOlderLayout) {
  const proto::Overview empty;
  EXPECT_EQ(to_hex(proto::encode_body(empty)), to_hex(empty_overview_bytes()));

  proto::Overview full;
  full.network = "office";
  full.signed_ = proto::Signed{1, 2, false, false};
  full.settings.approve_devices = true;
  full.settings.max_device_age_secs = 86400;
  full.settings.keep_activity_days = 90;  // not carried
  full.settings.reports = {false, true};
  full.settings.map_size = 500;
  full.settings.update_channel = proto::UpdateChannel::Stable;
  full.map.old = {{"home", 5}};
  full.map.label = "office";
  proto::Peer peer;
  peer.name = "nas";
  full.map.peers = {peer};
  const Bytes bytes = proto::encode_body(full);

  // The signed summary: 1, then number 1, 2 signers, no recovery, not fragile.
  const Bytes signed_bytes = hex("01 01 02 00 00");
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), signed_bytes.begin(), signed_bytes.end()), bytes.end());
  // A peer without an IPv4 address: option byte 0, no address bytes.
  const Bytes peer_bytes = cat({repeat(0, 32), text("nas"), hex("00 00 00")});
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), peer_bytes.begin(), peer_bytes.end()), bytes.end());
  // The tail: old domains, reports, map size 500, Stable.
  const Bytes tail = cat({hex("01"), text("home"), hex("05"), hex("00 01 f4 03 01")});
  ASSERT_GE(bytes.size(), tail.size());
  EXPECT_EQ(to_hex(Bytes(bytes.end() - tail.size(), bytes.end())), to_hex(tail));

  auto back = proto::decode_body<proto::Overview>(bytes);
  ASSERT_TRUE(back);
  proto::Overview expected = full;
  expected.settings.keep_activity_days = 0;
  EXPECT_EQ(*back, expected);

  // A reader of the older layout: the same twelve parts from a body cut
  // right after them, the appended parts at their defaults.
  const std::size_t appended = 8 + tail.size();  // the eight bytes of an empty `more`, then the tail
  auto older = proto::decode_body<proto::Overview>(Bytes(bytes.begin(), bytes.end() - appended));
  ASSERT_TRUE(older);
  EXPECT_EQ(older->network, full.network);
  EXPECT_EQ(older->signed_, full.signed_);
  EXPECT_EQ(older->map.peers, full.map.peers);
  EXPECT_EQ(older->settings.approve_devices, true);
  EXPECT_TRUE(older->map.old.empty());
  EXPECT_EQ(older->settings.update_channel, proto::UpdateChannel::Dev);
}

TEST(NetworkMapAnswer, VariantThenTheWholeMapOrARefusal) {
  proto::Map map;
  map.label = "office";
  map.old = {{"x", 1}};
  const Bytes map_bytes = proto::encode_body(map);
  // The whole map, old domains included, at its end.
  EXPECT_EQ(to_hex(Bytes(map_bytes.end() - 4, map_bytes.end())), to_hex(cat({hex("01"), text("x"), hex("01")})));
  EXPECT_EQ(to_hex(proto::encode_body(proto::MapAnswer{proto::map_answer::Map{map}})),
            to_hex(cat({hex("00"), map_bytes})));
  const proto::ControlError refusal{proto::ControlErrorCode::Forbidden, "no"};
  EXPECT_EQ(to_hex(proto::encode_body(proto::MapAnswer{proto::map_answer::Refused{refusal}})),
            to_hex(cat({hex("01 02"), text("no")})));
}

}  // namespace
}  // namespace quorvel::wire
