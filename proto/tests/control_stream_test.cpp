/*
 * Pins the byte layout of the messages on a control stream and how forgiving their readers are.
 * Watch events are read in two ways: read_watch_event can also answer that a body is to be
 * skipped, while decode_control_stream_message gives an event or an error. Bodies are written out
 * in hex, so a change to field order, variant numbers or length prefixes shows up as a byte
 * difference. Reports are checked with exact bytes, round trips and an unknown variant.
 */
#include "proto/control_stream.hpp"

#include <gtest/gtest.h>

#include "proto/tests/wire_cases.hpp"

namespace quorvel::proto {
namespace {

using namespace testing_wire;

// The 48 bytes that a value-initialised device takes in a snapshot: 32 zero bytes, then 16 more of
// which only the third is not zero.
const Bytes device0 = concat({Bytes(32, 0), hex("00 00 01  00 00 00 00  00 00  00 00  00 00 00 00 00")});

TEST(WatchEvents, ReaderKeepsSkipsOrEnds) {
  enum Outcome { Event, Skip, End };
  struct Case {
    Bytes body;
    Outcome outcome;
    // Compared only when the outcome is End.
    DecodeErrorKind error = DecodeErrorKind::EndOfInput;
  };
  // An audit position cut short (01 05) ends the reading, but 05 with a missing or unreadable rest
  // is skipped. The unknown number FF FF FF FF 0F is 4294967295 and is skipped as well; 80 80 80
  // 80 10 is one more, no longer fits 32 bits, and is an error.
  const std::vector<Case> cases = {
      {hex("02"), Event},
      {hex("05"), Skip},
      {hex("05 FF 00 12"), Skip},
      {hex("FF FF FF FF 0F"), Skip},
      {hex("80 80 80 80 10"), End, DecodeErrorKind::BadVarint},
      {hex(""), End, DecodeErrorKind::EndOfInput},
      {hex("04 00"), Event},
      {hex("05 00"), Event},
      {hex("04 02"), End, DecodeErrorKind::BadOption},
      {hex("03 0B 00"), End, DecodeErrorKind::UnknownVariant},
      {hex("01 05"), End, DecodeErrorKind::EndOfInput},
      {hex("80 80 80 80 80 80 80 80 80 80 01"), End, DecodeErrorKind::BadVarint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.body));
    auto r = read_watch_event(c.body);
    if (c.outcome == End) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, c.error);
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->has_value(), c.outcome == Event);
    }
  }
}

TEST(WatchEvents, WireForms) {
  expect_wire(WatchEvent{watch_event::Gone{}}, hex("02"));
  expect_wire(WatchEvent{watch_event::ReportConnections{}}, hex("04 00"));
  EndpointId id;
  id.fill(5);
  expect_wire(WatchEvent{watch_event::ReportConnections{OtherEnd{other_end::Device{id}}}},
              concat({hex("04 01 00"), Bytes(32, 5)}));
  // An other end with the unknown number 5 does not cost the event: it is kept as Unknown. An
  // unknown error code, like 0B in the table above, does fail.
  auto unknown = decode_control_stream_message(hex("04 01 05"));
  ASSERT_TRUE(unknown.has_value());
  const auto& other = std::get<watch_event::ReportConnections>(*unknown).other;
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(std::holds_alternative<other_end::Unknown>(*other));
  expect_wire(WatchEvent{watch_event::AuditPosition{7, 1, true}}, hex("01 07 01 01"));
  expect_wire(WatchEvent{watch_event::Error{{ControlErrorCode::Expired, "old"}}},
              concat({hex("03 08"), text_bytes("old")}));
  expect_wire(WatchEvent{watch_event::Twins{{{id, "10.0.0.1:1", "[fd00::2]:2"}}}},
              concat({hex("05 01"), Bytes(32, 5), text_bytes("10.0.0.1:1"), text_bytes("[fd00::2]:2")}));
}

TEST(WatchEvents, SnapshotAndPositionTailsAreLenient) {
  // The part a snapshot must have, up to and including its relays. The tail holds fallback, policy
  // and reports, in that order.
  const Bytes head = concat({hex("00"), text_bytes("net"), device0, hex("00"), hex("01"), text_bytes("r")});
  struct Case {
    const char* name;
    Bytes tail;
    std::vector<std::string> fallback;
    std::vector<std::uint8_t> policy;
    std::optional<Reports> reports;
  };
  // A damaged tail leaves fields empty instead of failing the event. In 01 01 02 the marker and
  // the first bool are good but 02 is no bool, so reports stays empty as a whole. 09 01 announces
  // nine policy bytes and brings one, so policy stays empty.
  const std::vector<Case> cases = {
      {"ends after relays", {}, {}, {}, {}},
      {"reports marker 1 then 01 02", hex("00 00 01 01 02"), {}, {}, {}},
      {"reports marker 1 then one byte", hex("00 00 01 01"), {}, {}, {}},
      {"reports marker 2", hex("00 00 02"), {}, {}, {}},
      {"policy longer than the rest", hex("00 09 01"), {}, {}, {}},
      {"whole", concat({hex("01"), text_bytes("f"), hex("02 0A 0B 01 00 01")}), {"f"}, {10, 11}, Reports{false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = decode_control_stream_message(concat({head, c.tail}));
    ASSERT_TRUE(e.has_value());
    const auto& s = std::get<watch_event::Snapshot>(*e);
    EXPECT_EQ(s.relays, std::vector<std::string>{"r"});
    EXPECT_EQ(s.fallback, c.fallback);
    EXPECT_EQ(s.policy, c.policy);
    EXPECT_EQ(s.reports, c.reports);
  }
  watch_event::Snapshot whole{"net", {}, {}, {"r"}, {"f"}, {10, 11}, Reports{false, true}};
  expect_wire(WatchEvent{whole}, concat({head, hex("01"), text_bytes("f"), hex("02 0A 0B 01 00 01")}));

  // The flag is missing in the first body and is 07, no valid bool, in the second; both read as
  // false.
  for (const auto& body : {hex("01 07 01"), hex("01 07 01 07")}) {
    auto e = decode_control_stream_message(body);
    ASSERT_TRUE(e.has_value()) << show(body);
    EXPECT_FALSE(std::get<watch_event::AuditPosition>(*e).flag);
  }
}

TEST(StreamReports, RoundTrip) {
  expect_wire(StreamReport{stream_report::Addresses{{{"r"}, {}}}}, concat({hex("00 01"), text_bytes("r"), hex("00")}));
  AuditRecord record{7, 1, 0, {}, {}, audit_event::Rejected{}};
  // The record of the audit trail's own example: 37 bytes.
  EXPECT_EQ(encode_body(record), concat({hex("07 01 00"), Bytes(32, 0), hex("00 00")}));
  expect_round_trip(StreamReport{stream_report::AuditRecords{{SignedRecord{record, Bytes(5325, 0xAB)}}}});
  Half half;
  expect_round_trip(StreamReport{stream_report::Half{half}});
  expect_decode_error<StreamReport>(hex("03"), DecodeErrorKind::UnknownVariant);
}

}  // namespace
}  // namespace quorvel::proto
