/*
 * Checks console requests, console answers and the network overview against hand-written bytes.
 * Bodies short enough to spell out are compared with exact hex, while larger ones go through a
 * round trip, which shows that encoder and decoder agree but not that the layout stayed the same.
 * Malformed bodies must fail with one particular error kind. The overview adds a rule of its own:
 * its later parts follow twelve older ones and may be absent when it is read.
 */
#include "proto/console.hpp"

#include <gtest/gtest.h>

#include "proto/tests/wire_cases.hpp"

namespace quorvel::proto {
namespace {

using namespace testing_wire;

// Fills the whole secret with b, so it stands in the expected bytes as a plain run such as
// Bytes(32, 0xAA) and a wrong offset or length is easy to spot.
Secret secret_of(std::uint8_t b) {
  Secret s;
  s.bytes.fill(b);
  return s;
}

TEST(ConsoleRequests, WireForms) {
  expect_wire(ConsoleRequest{console_request::Status{}}, hex("00"));
  expect_wire(ConsoleRequest{console_request::Close{}}, hex("02"));
  expect_wire(ConsoleRequest{console_request::Waiting{}}, hex("08"));
  expect_wire(ConsoleRequest{console_request::Answer{5, wish_outcome::Yes{}}}, hex("09 05 00"));
  expect_wire(ConsoleRequest{console_request::Answer{5, wish_outcome::No{}}}, hex("09 05 01"));
  // After kind 9 and wish id 5 comes the outcome's own index. Failed is 3 and carries a text, so
  // 03 01 78 reads as outcome 3, length 1, "x".
  expect_wire(ConsoleRequest{console_request::Answer{5, wish_outcome::Failed{"x"}}}, hex("09 05 03 01 78"));
  expect_wire(ConsoleRequest{console_request::View{secret_of(0xAA), true, console_view::Releases{}}},
              concat({hex("04"), Bytes(32, 0xAA), hex("01 02")}));
  expect_wire(ConsoleRequest{console_request::Open{secret_of(1)}}, concat({hex("01"), Bytes(32, 1)}));

  EndpointId id;
  id.fill(2);
  std::vector<WishChange> changes = {
      wish_change::AddRule{"*", "tag:web", "shell", "22"},
      wish_change::RemoveRule{3},
      wish_change::Tags{id, {"a"}, {"b"}},
      wish_change::SetRole{"a@b", Role::Admin},
      wish_change::RemovePerson{"a@b"},
      wish_change::RemoveDevice{id},
      wish_change::Names{NamesKind::Allowed, true, "x.org", ""},
      wish_change::EncryptNames{true},
      wish_change::Settings{false, 30u},
      wish_change::Invite{"a@b", Role::Member, 3600},
      wish_change::CreateKey{true, Role::Member, true, 60},
      wish_change::RevokeKey{"abcdef"},
      wish_change::Approve{id},
      wish_change::Update{{id, id}},
      wish_change::UpdateChannel{UpdateChannel::Stable},
  };
  // Stops the test when WishChange gains an alternative that the list lacks. Only the counts are
  // compared, so an entry added twice could hide one left out.
  ASSERT_EQ(changes.size(), std::variant_size_v<WishChange>);
  std::vector<ConsoleRequest> requests = {
      console_request::Enter{secret_of(3), "198.51.100.7"},
      console_request::View{secret_of(3), false, console_view::Network{}},
      console_request::View{secret_of(3), false, console_view::Activity{"web1", {}, {}, 1u, 2u, true, 50}},
      console_request::View{secret_of(3), true, console_view::ConnectionMap{}},
      console_request::View{secret_of(3), true, console_view::ReportNow{id, OtherEnd{other_end::Device{id}}}},
      console_request::Leave{secret_of(3)},
      console_request::Wish{secret_of(3), changes},
      console_request::WishState{secret_of(3), 9},
      console_request::Answer{9, wish_outcome::Done{"made"}},
  };
  for (const auto& r : requests) {
    // The trace gives the kind, not the position: the four View requests share one index.
    SCOPED_TRACE(r.index());
    expect_round_trip(r);
  }
  // Request kinds run from 0 to 9, so 0A is the first unknown index. A kind appended to
  // ConsoleRequest takes that number, and this line must then move up by one.
  expect_decode_error<ConsoleRequest>(hex("0A"), DecodeErrorKind::UnknownVariant);
  expect_decode_error<ConsoleRequest>(concat({hex("04"), Bytes(32, 0), hex("00 05")}), DecodeErrorKind::UnknownVariant);
  // Reads as a Wish with a list of one change, change index 6 (Names), then 5, which is no
  // NamesKind. An unknown value nested this deep still fails the whole request.
  expect_decode_error<ConsoleRequest>(concat({hex("06"), Bytes(32, 0), hex("01 06 05")}),
                                      DecodeErrorKind::UnknownVariant);
}

TEST(ConsoleAnswers, WireForms) {
  expect_wire(ConsoleAnswer{console_answer::Done{}}, hex("01"));
  expect_wire(ConsoleAnswer{console_answer::Closed{}}, hex("03"));
  // State holds two optional parts, and an absent one is a single 00. In the next case 01 precedes
  // the value, so 01 07 is a present OpenConsole whose first field is 7.
  expect_wire(ConsoleAnswer{console_answer::State{}}, hex("00 00 00"));
  expect_wire(ConsoleAnswer{console_answer::State{"https://console.example", OpenConsole{7, "198.51.100.7"}}},
              concat({hex("00 01"), text_bytes("https://console.example"), hex("01 07"), text_bytes("198.51.100.7")}));
  expect_wire(ConsoleAnswer{console_answer::Entered{secret_of(9)}}, concat({hex("02"), Bytes(32, 9)}));
  expect_wire(ConsoleAnswer{console_answer::Ended{wish_progress::NoAnswer{}}}, hex("09 05"));
  expect_decode_error<ConsoleAnswer>(hex("0D"), DecodeErrorKind::UnknownVariant);
  expect_decode_error<ConsoleAnswer>(hex("09 06"), DecodeErrorKind::UnknownVariant);
  // 0A is Waits, which opens with an option marker. The marker can only be 00 or 01, and 02 gives
  // BadOption rather than UnknownVariant.
  expect_decode_error<ConsoleAnswer>(hex("0A 02"), DecodeErrorKind::BadOption);
  expect_decode_error<ConsoleAnswer>(hex(""), DecodeErrorKind::EndOfInput);
  expect_decode_error<ConsoleAnswer>(concat({hex("02"), Bytes(31, 9)}), DecodeErrorKind::EndOfInput);

  Overview overview;
  overview.network = "home";
  overview.signed_ = Signed{4, 2, true, false};
  // Waits is listed with and without a wish to cover both markers. Nothing compares this list with
  // the variant's size, so a new answer kind has to be added here by hand.
  std::vector<ConsoleAnswer> answers = {
      console_answer::Network{overview},
      console_answer::Activity{{{}, 3u}},
      console_answer::Releases{{{"linux-x86_64", "1.2.0", 120}}},
      console_answer::Refused{{ControlErrorCode::Forbidden, "not an admin"}},
      console_answer::Asked{12},
      console_answer::Ended{wish_progress::Failed{"no"}},
      console_answer::Waits{AskedWish{12, {wish_change::RemoveRule{1}}, 99}},
      console_answer::Waits{},
      console_answer::ConnectionMap{{}},
      console_answer::ReportNow{{ReportNowAnswer{{}, AskResult::TooOld}}},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.index());
    expect_round_trip(a);
  }
}

// An overview with every list empty, no signed rules and default settings.
Bytes empty_overview_first_twelve() {
  // These 108 bytes are literals, not encoder output, so a change in the order or the defaults of
  // the first twelve parts shows up as a difference.
  return concat({hex("00"), Bytes(32, 0), hex("00 00 00 00 00"), hex("00 00"),  // network .. keys, settings
                 hex("00  00 00 00 00 00 00 00"),                               // dns revision, seven positions
                 Bytes(20, 0), hex("00"), Bytes(32, 0), hex("00 00 00 00"), hex("00"),  // map without old
                 hex("00 00")});                                                        // signed, waiting
}

TEST(NetworkOverview, OlderLayoutFirstThenAppendedParts) {
  const Bytes more = encode_body(dns::to_wire_form(dns::DnsSettings{}).more);
  // After the DNS tail, 00 is the map's empty old list, 01 01 00 is reports on, log on and map
  // size 0, and the last 00 is the Dev channel. The DNS tail itself comes from the encoder, so its
  // place is pinned here but not its bytes.
  const Bytes whole = concat({empty_overview_first_twelve(), more, hex("00"), hex("01 01 00"), hex("00")});
  expect_wire(Overview{}, whole);

  // An older writer stops after part 12: the appended parts take their defaults.
  auto older = decode_body<Overview>(empty_overview_first_twelve());
  ASSERT_TRUE(older.has_value());
  EXPECT_TRUE(older->settings.reports.on);
  EXPECT_EQ(older->settings.update_channel, UpdateChannel::Dev);

  Overview o;
  // The third value, keep_activity_days, has to stay 0: the overview does not carry it, so another
  // number would be lost and the round trip would fail.
  o.settings = {true, 7200, 0, {false, true}, 25, UpdateChannel::Stable};
  o.map.old.push_back({"old-label", 5});
  o.map.peers.push_back(Peer{{}, "nas", std::nullopt, Ports{{{445, 445}}}, true});
  o.signed_ = Signed{1, 2, false, false};
  o.waiting.push_back({Waiting{}, Role::Admin});
  auto bytes = encode_body(o);
  EXPECT_EQ(bytes.back(), 0x01);  // the channel
  expect_round_trip(o);

  // A reader of the older layout reads the same twelve parts from it.
  auto back = decode_body<Overview>(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->map.old.size(), 1u);
  EXPECT_EQ(back->settings.map_size, 25u);
  EXPECT_EQ(back->settings.keep_activity_days, 0u);  // not carried

  EXPECT_EQ(encode_body(Signed{1, 2, false, false}), hex("01 02 00 00"));
  // The optional puts a marker 01 in front of the same four bytes.
  EXPECT_EQ(encode_body(std::optional<Signed>(Signed{1, 2, false, false})), hex("01 01 02 00 00"));
  EXPECT_EQ(encode_body(Peer{{}, "n", std::nullopt, {}, false}),
            concat({Bytes(32, 0), text_bytes("n"), hex("00 00 00")}));
}

}  // namespace
}  // namespace quorvel::proto
