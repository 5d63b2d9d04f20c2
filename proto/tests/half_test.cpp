/*
 * Checks the records that describe one side's view of a connection: their wire form, how a half is
 * built from path facts, and which parts of a relay address may be shown. Enumerations and
 * variants here mostly read an unknown index as Unknown, so an older reader can still take in a
 * newer report. Byte offsets in the tests follow from field order and change with it.
 */
#include "proto/half.hpp"

#include <gtest/gtest.h>

#include "proto/tests/wire_check.hpp"

namespace quorvel::proto {
namespace {

using namespace testing;

// Leaves way_leaves_by at its default, which the VPN test depends on when it changes the way to
// Direct.
Half relayed_half() {
  Half h;
  h.connection = 3;
  h.other = other_end::Device{EndpointId{}};
  h.way = way::Relayed{"https://relay.example/"};
  h.direct_open = true;
  h.rtt_ms = 1500;
  h.internet_leaves_by = LeavesBy::ProbablyOtherVpn;
  h.traffic = {1, 2, 3, 4};
  return h;
}

TEST(Half, CatchAllsReadNewerVariantsAsUnknown) {
  EXPECT_TRUE(std::holds_alternative<way::Unknown>(*decode_body<Way>(hex("07"))));
  EXPECT_TRUE(std::holds_alternative<other_end::Unknown>(*decode_body<OtherEnd>(hex("05"))));
  EXPECT_EQ(*decode_body<HalfState>(hex("02")), HalfState::Unknown);
  EXPECT_EQ(*decode_body<HalfState>(hex("09")), HalfState::Unknown);
  EXPECT_EQ(*decode_body<LeavesBy>(hex("03")), LeavesBy::Unknown);
  // 0xC8 0x01 is 72 + 128 = 200, so an index longer than one byte falls to the catch-all as well.
  EXPECT_EQ(*decode_body<LeavesBy>(hex("C8 01")), LeavesBy::Unknown);
  EXPECT_EQ(*decode_body<AskResult>(hex("04")), AskResult::Unknown);

  // A half whose way is a newer variant still reads whole: the catch-all
  // carries no fields, so the fields after it follow at once.
  Half h = relayed_half();
  h.way = way::Direct{};
  auto bytes = encode_body(h);
  ASSERT_EQ(bytes[34], 1);  // after the connection (1) and the other end (1 + 32)
  // Direct is index 1 and has no fields, so replacing its index with 7 moves no later byte. A
  // Relayed way would leave its address behind to be misread as the next fields.
  bytes[34] = 7;
  auto r = decode_body<Half>(bytes);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<way::Unknown>(r->way));
  EXPECT_EQ(r->traffic, h.traffic);
}

TEST(Half, RoundTrips) {
  expect_round_trip(relayed_half());
  ConnectionMap map;
  map.map_size = 40;
  map.now_ms = 1700000000000;
  map.devices.push_back(MapDevice{EndpointId{}, "nas", DeviceKind::Client, true, {"https://r/"}, false});
  map.connections.push_back(
      MapConnection{9, EndpointId{}, other_end::Control{}, KeptHalf{relayed_half(), 5, 6, 7}, std::nullopt});
  map.changes.push_back(
      MapChange{1, EndpointId{}, other_end::Unknown{}, EndpointId{}, 9, way::Direct{}, way::Relayed{"x"}, false, true});
  expect_round_trip(map);
  expect_round_trip(std::vector<ReportNowAnswer>{{EndpointId{}, AskResult::TooOld}});

  auto bytes = encode_body(map);
  bytes.pop_back();  // ends inside the last MapChange
  EXPECT_FALSE(decode_body<ConnectionMap>(bytes).has_value());
  // An empty list at the very end must read back as well as a filled one.
  map.changes.clear();
  expect_round_trip(map);
}

TEST(Half, DeviceKindHasNoCatchAll) {
  MapDevice d;
  auto bytes = encode_body(d);
  // The id takes bytes 0 to 31 and the empty name one length byte, so the kind is byte 33. Agent
  // is 0 and Client is 1, which makes 2 the first unknown kind.
  bytes[32 + 1] = 2;  // kind, after the id and an empty name
  expect_decode_error<MapDevice>(bytes, DecodeErrorKind::UnknownVariant);
}

TEST(Half, ShownRelayAddress) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://user:pw@relay.example:443/a/b?x=1#key", "https://relay.example:443/a/b"},
      {"https://relay.example/#secretkey", "https://relay.example/"},
      {"relay.example:443?x#y", "relay.example:443"},
      {"#key", ""},
      {"https://a@b@relay.example/p", "https://relay.example/p"},
      {"https://relay.example", "https://relay.example"},
      {"https://relay.example/one/two?q=1", "https://relay.example/one/two"},
      {"https://relay.example/x@y", "https://relay.example/x@y"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_relay_address(c.in), c.out) << c.in;
}

TEST(Half, BuiltFromPaths) {
  // Seconds times 1000 plus whole milliseconds of the nanoseconds, held at 4294967295. 4294967 s
  // and 294,999,999 ns give 4294967294, since the fraction is cut and not rounded; 296,000,000 ns
  // would give one above the maximum. The largest seconds value must not wrap in the
  // multiplication.
  EXPECT_EQ(rtt_ms_of(1, 500'000'000), 1500u);
  EXPECT_EQ(rtt_ms_of(5'000'000, 0), 4294967295u);
  EXPECT_EQ(rtt_ms_of(4294967, 296'000'000), 4294967295u);
  EXPECT_EQ(rtt_ms_of(4294967, 295'999'999), 4294967295u);
  EXPECT_EQ(rtt_ms_of(4294967, 294'999'999), 4294967294u);
  EXPECT_EQ(rtt_ms_of(~std::uint64_t{0}, 0), 4294967295u);

  // This path is direct but not the one in use: it sets direct_open, yet gives no way, no
  // round-trip time and no way_leaves_by.
  std::vector<PathFacts> paths = {{false, false, "", 0, 0, LeavesBy::ProbablyOtherVpn}};
  Half none = half_from_paths(4, other_end::Control{}, paths, std::nullopt, false, {});
  EXPECT_TRUE(std::holds_alternative<way::None>(none.way));
  EXPECT_FALSE(none.rtt_ms.has_value());
  EXPECT_EQ(none.way_leaves_by, LeavesBy::Unknown);
  EXPECT_TRUE(none.direct_open);
  EXPECT_EQ(none.internet_leaves_by, LeavesBy::Unknown);

  paths.push_back({true, true, "https://u:p@relay.example/#KEY", 0, 20'000'000, std::nullopt});
  Half relayed = half_from_paths(4, other_end::Control{}, paths, LeavesBy::Network, true, {});
  EXPECT_EQ(std::get<way::Relayed>(relayed.way).relay, "https://relay.example/");
  // 20,000,000 ns are 20 ms.
  EXPECT_EQ(relayed.rtt_ms, 20u);
  EXPECT_EQ(relayed.state, HalfState::Closed);
  paths[1].relay_address = "relay.example:443";
  // An address without a scheme becomes empty here, although shown_relay_address alone would
  // return it unchanged.
  EXPECT_EQ(std::get<way::Relayed>(half_from_paths(4, other_end::Control{}, paths, {}, false, {}).way).relay, "");

  // Replaces the relayed path in use with a direct one, whose own LeavesBy now reaches
  // way_leaves_by.
  paths[1] = {false, true, "", 1, 0, LeavesBy::ProbablyOtherVpn};
  Half direct = half_from_paths(4, other_end::Control{}, paths, {}, false, {});
  EXPECT_TRUE(std::holds_alternative<way::Direct>(direct.way));
  EXPECT_EQ(direct.way_leaves_by, LeavesBy::ProbablyOtherVpn);
}

TEST(Half, VpnFlag) {
  Half h = relayed_half();
  // A relayed half is judged by internet_leaves_by, a direct one by way_leaves_by. The same half
  // therefore loses the flag when only its way changes, and regains it from the other field.
  EXPECT_TRUE(vpn_flag(h));
  h.way = way::Direct{};
  EXPECT_FALSE(vpn_flag(h));
  h.way_leaves_by = LeavesBy::ProbablyOtherVpn;
  EXPECT_TRUE(vpn_flag(h));
}

}  // namespace
}  // namespace quorvel::proto
