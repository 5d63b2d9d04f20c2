/*
 * Checks how control answers are written and how strictly they are read. The kind, the leading
 * fields and the option markers are strict, and a bad one fails the whole answer. The fields at
 * the end of Joined, Settings and SignedRules are lenient: when they are cut off or malformed they
 * take defaults and the answer still decodes. One sample of every kind then goes through a round
 * trip, and the last test shows that a ticket loses its trust part inside an answer.
 */
#include "proto/control_answer.hpp"

#include <gtest/gtest.h>

#include "proto/tests/wire_cases.hpp"

namespace quorvel::proto {
namespace {

using namespace testing_wire;

// The smallest Device: a zero id, an empty name, every list empty.
const Bytes device0 = concat({Bytes(32, 0), hex("00 00 01  00 00 00 00  00 00  00 00  00 00 00 00 00")});

TEST(ControlAnswers, SmallBodies) {
  expect_wire(ControlAnswer{control_answer::Noted{}}, hex("16"));
  expect_wire(ControlAnswer{control_answer::Error{{ControlErrorCode::NotEnrolled, ""}}}, hex("0F 01 00"));
  // An error is kind 0F, a code and a text. 0A is code 10, the highest known one, which is why 0B
  // is refused below.
  expect_wire(ControlAnswer{control_answer::Error{{ControlErrorCode::WrongCode, "x"}}}, hex("0F 0A 01 78"));
  // 1D is 29, the number of answer kinds and so the first unused index. Appending a kind means
  // raising this byte.
  expect_decode_error<ControlAnswer>(hex("1D"), DecodeErrorKind::UnknownVariant);
  expect_decode_error<ControlAnswer>(hex("0F 0B 00"), DecodeErrorKind::UnknownVariant);
  expect_decode_error<ControlAnswer>(hex(""), DecodeErrorKind::EndOfInput);
  // 19 is LoginOpen, whose port has to fit 16 bits. FF FF 04 decodes to 127 + 127 * 128 + 4 *
  // 16384 = 81919, above 65535, so the varint is refused rather than cut down.
  expect_decode_error<ControlAnswer>(concat({hex("19"), text_bytes("u"), hex("FF FF 04 00")}),
                                     DecodeErrorKind::BadVarint);
  auto error = decode_control_answer(hex("0F 04 02 6E 6F"));
  ASSERT_TRUE(error.has_value());
  // answer_error gives null for an answer that is not an Error, so this has to stop the test
  // before the next line dereferences the pointer.
  ASSERT_NE(answer_error(*error), nullptr);
  EXPECT_EQ(answer_error(*error)->message, "no");
  EXPECT_EQ(answer_error(ControlAnswer{control_answer::Noted{}}), nullptr);
}

TEST(ControlAnswers, JoinedFallbackIsLenient) {
  // Well formed up to and including the relays, so the cases differ only in the bytes of the
  // fallback list.
  const Bytes head = concat({hex("00"), text_bytes("net"), device0, hex("01"), text_bytes("r")});
  struct Case {
    const char* name;
    Bytes tail;
    std::vector<std::string> fallback;
  };
  // The list is taken whole or not at all: a count of 2 followed by the single text "f" gives an
  // empty fallback, not {"f"}. In the bad varint the tenth byte, 7F, would carry the number past
  // 64 bits.
  const std::vector<Case> cases = {
      {"ends after relays", {}, {}},
      {"count announces more than follow", concat({hex("02"), text_bytes("f")}), {}},
      {"bad varint", hex("FF FF FF FF FF FF FF FF FF 7F"), {}},
      {"present", concat({hex("01"), text_bytes("f")}), {"f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = decode_control_answer(concat({head, c.tail}));
    ASSERT_TRUE(a.has_value());
    const auto& joined = std::get<control_answer::Joined>(*a);
    EXPECT_EQ(joined.network, "net");
    EXPECT_EQ(joined.relays, std::vector<std::string>{"r"});
    EXPECT_EQ(joined.fallback, c.fallback);
  }
}

TEST(ControlAnswers, SettingsTailIsLenient) {
  // Kind 19, approve_devices on, then the age limit: AC 02 is 44 + 2 * 128 = 300 seconds.
  const Bytes head = hex("13 01 AC 02");
  // The expected values follow the order of the tail on the wire: days to keep, two report bytes,
  // map size, then a marker and index for the channel.
  struct Case {
    const char* name;
    Bytes tail;
    std::uint32_t keep;
    bool on, log;
    std::uint32_t map_size;
    std::optional<UpdateChannel> channel;
  };
  // A bad field takes its default and reading goes on after the bytes it used. In 1E 01 05 32 00
  // the days are 30, the pair 01 05 is bad so both flags become true, and 32 is still map size 50.
  // In 1E 07 32 the pair fails on its first byte and uses only that one, so 32 is again the map
  // size. In the last case FF FF FF FF 1F overflows 32 bits: its five bytes are used up, the days
  // are 0, and 00 00 32 gives false, false, 50.
  const std::vector<Case> cases = {
      {"ends after the settings", {}, 0, true, true, 0, {}},
      {"whole", hex("1E 00 01 32 01 01"), 30, false, true, 50, UpdateChannel::Stable},
      {"bad reports pair keeps going after two bytes", hex("1E 01 05 32 00"), 30, true, true, 50, {}},
      {"first report byte is the last byte", hex("1E 01"), 30, true, true, 0, {}},
      {"first report byte above 1", hex("1E 07 32"), 30, true, true, 50, {}},
      {"channel index 2", hex("1E 01 01 32 01 02"), 30, true, true, 50, {}},
      {"channel marker 5", hex("1E 01 01 32 05"), 30, true, true, 50, {}},
      {"keep_activity_days inside its varint", hex("80"), 0, true, true, 0, {}},
      {"keep_activity_days with a fifth byte above 15", hex("FF FF FF FF 1F 00 00 32"), 0, false, false, 50, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = decode_control_answer(concat({head, c.tail}));
    ASSERT_TRUE(a.has_value());
    const auto& s = std::get<control_answer::Settings>(*a);
    // The two leading settings must come through unchanged whatever the tail holds.
    EXPECT_TRUE(s.settings.approve_devices);
    EXPECT_EQ(s.settings.max_device_age_secs, 300u);
    EXPECT_EQ(s.keep_activity_days, c.keep);
    EXPECT_EQ(s.reports.on, c.on);
    EXPECT_EQ(s.reports.log, c.log);
    EXPECT_EQ(s.map_size, c.map_size);
    EXPECT_EQ(s.update_channel, c.channel);
  }
  control_answer::Settings s;
  s.settings.approve_devices = true;
  s.settings.max_device_age_secs = 300;
  s.keep_activity_days = 30;
  s.reports = {false, true};
  s.map_size = 50;
  s.update_channel = UpdateChannel::Stable;
  expect_wire(ControlAnswer{s}, concat({head, hex("1E 00 01 32 01 01")}));
}

TEST(ControlAnswers, SignedRulesFlagIsLenient) {
  expect_wire(ControlAnswer{control_answer::SignedRules{5u, true}}, hex("15 01 05 01"));
  // A flag byte of 07, no flag byte, and no revision or flag at all read as false. The leniency
  // covers the flag alone: the marker before the revision is still strict, as the 15 02 case
  // shows.
  for (const auto& body : {hex("15 01 05 07"), hex("15 01 05"), hex("15 00")}) {
    auto a = decode_control_answer(body);
    ASSERT_TRUE(a.has_value()) << show(body);
    EXPECT_FALSE(std::get<control_answer::SignedRules>(*a).flag) << show(body);
  }
  expect_decode_error<ControlAnswer>(hex("15 02"), DecodeErrorKind::BadOption);
}

TEST(ControlAnswers, EveryKindRoundTrips) {
  Device d;
  d.id.fill(3);
  d.name = "web1";
  d.tags = {"web"};
  d.access.bits = Permissions::shell;
  // Trust stays unset in this sample, because an answer drops it and the JoinKey round trip would
  // not give back an equal ticket.
  JoinTicket ticket;
  ticket.control.fill(9);
  ticket.control_addrs = {{"https://relay.example/#k"}, {"192.0.2.1:7000"}};
  ticket.relays = {"https://relay.example/#k"};
  ticket.key = "joinkey";
  User user{"a@b", "A", Role::Admin, 2, 99};
  JoinKeyInfo key{"abcdef012345", DeviceKind::Agent, Role::Member, true, {}, "a@b", 1, 2u, 3};
  Rule rule{7, {selector::Device{"web1"}, selector::Any{}, {Permissions::read}}};
  AuditRecord record{1, 2, 3, {}, {}, audit_event::Control{"x"}};
  AuditPage page{{AuditEntry{10, "web1", d.id, {}, SignedRecord{record, Bytes(64, 1)}, true}}, 11u};
  ConnectionMap map;
  map.map_size = 10;
  // Entries must stand in the variant's own order, as the loop compares positions with indexes. In
  // Settings, the inner settings keep defaults after their first two values, since the days,
  // reports, map size and channel travel in the outer fields.
  std::vector<ControlAnswer> answers = {
      control_answer::Joined{"net", d, {"r"}, {"f"}},
      control_answer::Me{"net", d},
      control_answer::Devices{{d, d}},
      control_answer::JoinKey{"joinkey", 5u, ticket},
      control_answer::Removed{d},
      control_answer::Rules{{rule}},
      control_answer::RuleAdded{rule},
      control_answer::RuleRemoved{rule},
      control_answer::Tagged{d},
      control_answer::Audit{page},
      control_answer::Users{{user}},
      control_answer::UserAdded{user, ticket, 7u},
      control_answer::UserRemoved{user, {"laptop"}},
      control_answer::UserUpdated{user},
      control_answer::LoginPrompt{"https://id/device", "https://id/device?c=1", "ABCD", 600},
      control_answer::Error{{ControlErrorCode::Busy, "busy"}},
      control_answer::Keys{{key}},
      control_answer::KeyRevoked{key},
      control_answer::Approved{d},
      control_answer::Settings{{true, 3600, 0, {}, 0, UpdateChannel::Dev}, 30, {true, false}, 100, UpdateChannel::Dev},
      control_answer::EmailSent{600},
      control_answer::SignedRules{{}, true},
      control_answer::Noted{},
      control_answer::Relays{{{"r"}, true, {"old"}}},
      control_answer::RunAs{{{1, 2}, {}}},
      control_answer::LoginOpen{"https://id/auth", 49152, 300},
      control_answer::Sso{SsoSettings{"https://id", "c", {}, false, {}, false, 0, {}}, "qvj..."},
      control_answer::ConnectionMap{map},
      control_answer::ReportNow{{ReportNowAnswer{d.id, AskResult::Sent}}},
  };
  ASSERT_EQ(answers.size(), std::variant_size_v<ControlAnswer>);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(answers[i].index(), i);
    expect_round_trip(answers[i]);
  }
}

TEST(ControlAnswers, TicketsInAnswersCarryNoTrustPart) {
  JoinTicket ticket;
  ticket.key = "k";
  ticket.trust = TicketTrust{};
  auto bytes = encode_control_answer(control_answer::JoinKey{"k", {}, ticket});
  auto back = decode_control_answer(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(std::get<control_answer::JoinKey>(*back).ticket.trust.has_value());
  // The body ends with the ticket's key. Not even an empty option marker stands in for the trust
  // part.
  EXPECT_EQ(bytes, concat({hex("03"), text_bytes("k"), hex("00"), Bytes(32, 0), hex("00 00 00"), text_bytes("k")}));
}

}  // namespace
}  // namespace quorvel::proto
