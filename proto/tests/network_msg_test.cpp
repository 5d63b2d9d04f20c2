/*
 * Pins the byte form of the network requests and answers, how ranges of ports are cleaned up on
 * reading, and which port rules are refused. A value is paired with the exact bytes it stands for,
 * or malformed bytes with the kind of error that reading them must give. Reading and checking are
 * separate steps: decoding a rule tidies its ranges without complaint, while check_port_rule
 * judges a finished spec and explains a refusal in words. The tests share no state and can run in
 * any order.
 */
#include "proto/network_msg.hpp"

#include <gtest/gtest.h>

#include "proto/tests/wire_cases.hpp"

namespace quorvel::proto {
namespace {

using namespace testing_wire;

Ports ports(std::vector<PortRange> ranges) { return Ports{std::move(ranges)}; }

// The first byte selects the request: Watch is 00, ListPortRules 01, AddPortRule 02,
// RemovePortRule 03 and WatchMap 04. Renumbering or reordering the kinds changes these bytes and
// breaks peers that use the present ones.
TEST(NetworkRequests, WireForms) {
  expect_wire(NetworkRequest{network_request::ListPortRules{}}, hex("01"));
  expect_wire(NetworkRequest{network_request::Watch{}}, hex("00"));
  expect_wire(NetworkRequest{network_request::WatchMap{true}}, hex("04 01"));
  expect_wire(NetworkRequest{network_request::RemovePortRule{7}}, hex("03 07"));
  // After tag 02 come the source (00, Any), the destination (02, Tag, then length 03 and "web")
  // and a count of two ranges. Ports are varints, low seven bits first: 80 fits in 50, while 443 =
  // 59 + 3 * 128 becomes BB 03.
  expect_wire(NetworkRequest{network_request::AddPortRule{
                  {selector::Any{}, selector::Tag{"web"}, ports({{80, 80}, {443, 443}})}}},
              hex("02 00 02 03 77 65 62 02 50 50 BB 03 BB 03"));
  expect_decode_error<NetworkRequest>(hex("05"), DecodeErrorKind::UnknownVariant);
  // A truth value is strictly 00 or 01, so 02 is an error and is not read as true.
  expect_decode_error<NetworkRequest>(hex("04 02"), DecodeErrorKind::BadBool);
}

TEST(PortRules, PortsAreNormalisedWhenRead) {
  struct Case {
    Bytes ports;
    std::vector<PortRange> expected;
  };
  // Reading sorts the ranges, joins overlapping ones and drops those that start at port 0 or run
  // backwards. A bad range is dropped whole: (0, 10) is not trimmed to (1, 10), and (5, 3) is not
  // swapped. None of this is a decode error, so a rule can be read with no ports left.
  const std::vector<Case> cases = {
      {hex("02 BB 03 BB 03 50 50"), {{80, 80}, {443, 443}}},
      {hex("01 00 00"), {}},
      {hex("02 C0 3E A4 3F F2 3E A8 46"), {{8000, 9000}}},  // (8000, 8100) and (8050, 9000)
      {hex("02 00 0A 05 03"), {}},                         // (0, 10) and (5, 3)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.ports));
    // The prefix is rule id 1 followed by Any for both selectors, which leaves the port list as
    // the only part that varies.
    auto rule = decode_port_rule(concat({hex("01 00 00"), c.ports}));
    ASSERT_TRUE(rule.has_value());
    EXPECT_EQ(rule->spec.ports.ranges, c.expected);
  }
  // C0 84 3D is 64 + 4 * 128 + 61 * 16384 = 1000000, but just one range follows, so reading must
  // fail at the end of the input whatever the count promises.
  expect_decode_error<PortRule>(hex("01 00 00 C0 84 3D 01 02"), DecodeErrorKind::EndOfInput);  // a million ranges
  // FF FF 04 would be 81919, which is above 65535, so the port fails as a varint and is not cut
  // down to 16 bits.
  expect_decode_error<PortRule>(hex("01 00 00 01 FF FF 04 01"), DecodeErrorKind::BadVarint);

  // The largest 64-bit id needs the longest varint: nine bytes carry 63 bits and the tenth carries
  // the last one.
  PortRule big{~std::uint64_t{0}, {selector::Device{"laptop"}, selector::Any{}, ports({{22, 22}})}};
  auto bytes = encode_body(big);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 10), hex("FF FF FF FF FF FF FF FF FF 01"));
  expect_round_trip(big);
}

TEST(PortRules, ChecksRefuseWhatRulesForPortsCannotBe) {
  // The even ports 2 to 128 neither overlap nor touch, so these stay 64 separate entries even
  // where neighbouring ranges are joined. The count is therefore exactly at the limit, and one
  // more port crosses it.
  std::vector<PortRange> sixty_four;
  for (std::uint16_t p = 1; p <= 64; ++p)
    sixty_four.push_back({static_cast<std::uint16_t>(p * 2), static_cast<std::uint16_t>(p * 2)});
  auto sixty_five = sixty_four;
  sixty_five.push_back({1000, 1000});
  struct Case {
    PortRuleSpec rule;
    const char* error;  // nullptr: valid
  };
  // The selectors are not symmetrical: a role is valid as the source, first in the spec, but a
  // role or a user as the destination is refused. The error texts are compared in full, so
  // rewording one in check_port_rule fails here.
  const std::vector<Case> cases = {
      {{selector::Any{}, selector::Any{}, ports(sixty_four)}, nullptr},
      {{selector::Role{Role::Member}, selector::Device{"db"}, ports({{5432, 5432}})}, nullptr},
      {{selector::Any{}, selector::Tag{"web"}, ports(sixty_five)}, "a rule can have at most 64 ports and ranges"},
      {{selector::Any{}, selector::Tag{"web"}, ports({})}, "a rule for ports must name at least one port"},
      {{selector::Any{}, selector::Role{Role::Admin}, ports({{1, 2}})},
       "roles and people apply to client devices; select machines by name, tag or *"},
      {{selector::Any{}, selector::User{"a@b"}, ports({{1, 2}})},
       "roles and people apply to client devices; select machines by name, tag or *"},
  };
  for (const auto& c : cases) {
    auto r = check_port_rule(c.rule);
    if (!c.error) {
      // The streamed text is evaluated only if the expectation fails, so error() is not asked of a
      // valid result.
      EXPECT_TRUE(r.has_value()) << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(NetworkAnswers, WireFormsAndUnknownKinds) {
  // Each byte here is one past the last tag of its answer type. Adding a kind to one of them makes
  // its byte valid, and the line must then move on to the next number.
  expect_decode_error<PortRulesAnswer>(hex("04"), DecodeErrorKind::UnknownVariant);
  expect_decode_error<MapAnswer>(hex("02"), DecodeErrorKind::UnknownVariant);
  expect_decode_error<PortsWatchAnswer>(hex("02"), DecodeErrorKind::UnknownVariant);
  expect_decode_error<MapAnswer>(hex(""), DecodeErrorKind::EndOfInput);
  expect_wire(PortsWatchAnswer{ports_watch_answer::Allowed{}}, hex("00 00"));
  expect_wire(PortRulesAnswer{port_rules_answer::Refused{{ControlErrorCode::Forbidden, "no"}}},
              concat({hex("03 02"), text_bytes("no")}));
  EndpointId peer;
  peer.fill(4);
  // Tag 00, a count of one peer, the 32 raw bytes of its id with no length before them, then one
  // range with 22 written as 16 twice.
  expect_wire(PortsWatchAnswer{ports_watch_answer::Allowed{{PeerPorts{peer, ports({{22, 22}})}}}},
              concat({hex("00 01"), Bytes(32, 4), hex("01 16 16")}));
  // The range spans all valid ports, and the same rule appears twice in the list, so the round
  // trip also shows that duplicates are kept.
  PortRule rule{1, {selector::Any{}, selector::Tag{"t"}, ports({{1, 65535}})}};
  std::vector<PortRulesAnswer> answers = {port_rules_answer::PortRules{{rule, rule}},
                                          port_rules_answer::PortRuleAdded{rule},
                                          port_rules_answer::PortRuleRemoved{rule}};
  for (const auto& a : answers) expect_round_trip(a);
}

// The `old` list comes last in a map and may be absent or damaged without costing the reader the
// rest. Anything wrong in it gives an empty list, while the label and peers before it are still
// returned.
TEST(NetworkAnswers, MapOldListIsLenient) {
  Map map;
  map.label = "home";
  map.me.name = "me";
  map.peers.push_back(map.me);
  map.peers.back().name = "web";
  map.peers.back().ports = ports({{80, 80}});
  auto whole = encode_body(MapAnswer{map_answer::Map{map}});
  ASSERT_EQ(whole.back(), 0x00);  // the empty `old` list
  // Cutting the final count byte leaves a map that stops right after its peers, to which each case
  // adds its own tail.
  const Bytes up_to_peers(whole.begin(), whole.end() - 1);

  struct Case {
    const char* name;
    Bytes tail;
    std::size_t old;
  };
  // A good tail is a count, then for each entry a label with its length and one more number: 01 01
  // 61 05 is one entry labelled "a" with 5. The second case puts the invalid byte FF in the label,
  // and the third promises five entries but holds one.
  const std::vector<Case> cases = {
      {"ends after peers", {}, 0},
      {"label not UTF-8", hex("01 01 FF 05"), 0},
      {"count larger than the rest", hex("05 01 61 05"), 0},
      {"one old domain", hex("01 01 61 05"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = decode_map_answer(concat({up_to_peers, c.tail}));
    ASSERT_TRUE(a.has_value());
    const auto& got = std::get<map_answer::Map>(*a).map;
    EXPECT_EQ(got.label, "home");
    ASSERT_EQ(got.peers.size(), 1u);
    EXPECT_EQ(got.peers[0].ports.ranges, (std::vector<PortRange>{{80, 80}}));
    EXPECT_EQ(got.old.size(), c.old);
  }
  expect_round_trip(MapAnswer{map_answer::Map{map}});
  expect_round_trip(MapAnswer{map_answer::Refused{{ControlErrorCode::NotEnrolled, "x"}}});
}

}  // namespace
}  // namespace quorvel::proto
