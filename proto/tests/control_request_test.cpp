/*
 * Checks the bytes of control requests, of run-as edits and of browser replies. A request is a
 * protocol version, a kind index and the fields of that kind, and the version can be read alone,
 * so a request of another version can still be identified. Exact hex pins the small forms,
 * malformed bodies must give a particular error, and one sample of every kind goes through a round
 * trip. The last tests cover a Join that lacks its final byte and the choice between a code and a
 * failure in a browser's return.
 */
#include "proto/control_request.hpp"

#include <gtest/gtest.h>

#include "proto/tests/wire_cases.hpp"

namespace quorvel::proto {
namespace {

using namespace testing_wire;

// Puts the current protocol version in front of a kind. The literal bodies below spell that
// version out as 04, so raising it means changing the first byte of each of them.
ControlRequest req(ControlRequestKind kind) { return ControlRequest{control_protocol_version, std::move(kind)}; }

EndpointId id_of(std::uint8_t b) {
  EndpointId id;
  id.fill(b);
  return id;
}

TEST(ControlRequests, WireForms) {
  expect_wire(req(control_request::Whoami{}), hex("04 01"));
  expect_wire(req(control_request::RemoveRule{300}), hex("04 08 AC 02"));
  expect_wire(req(control_request::SetUserRole{"a@b.c", Role::Member}),
              concat({hex("04 0E"), text_bytes("a@b.c"), hex("01")}));
  control_request::ChangeSettings map_only;
  map_only.map_size = 50;
  // Each of the seven settings is optional and an unset one is a single 00. Five zeros therefore
  // come before map_size, 01 32 is a present 50, and the last 00 is the unset channel.
  expect_wire(req(map_only), hex("04 13 00 00 00 00 00 01 32 00"));
  expect_wire(req(control_request::SetSso{}), hex("04 20 00"));
  // 00 is Agent, 01 Member, 00 false, and 80 A3 05 is 35 * 128 + 5 * 16384 = 86400. The closing 00
  // is the empty last field.
  expect_wire(req(control_request::CreateJoinKey{DeviceKind::Agent, Role::Member, false, 86400, {}}),
              hex("04 03 00 01 00 80 A3 05 00"));
  expect_wire(req(control_request::SetRelays{{}, false, false}), hex("04 19 00 00 00"));
  expect_wire(req(control_request::ReportNow{id_of(7), {}}), concat({hex("04 22"), Bytes(32, 7), hex("00")}));
  // Each selector begins with its own index: 00 is Any with nothing after it, 02 is Tag followed
  // by "web". The two permissions are bits of one number, here 05.
  expect_wire(
      req(control_request::AddRule{{selector::Any{}, selector::Tag{"web"}, {Permissions::exec | Permissions::read}}}),
      hex("04 07 00 02 03 77 65 62 05"));
  expect_wire(req(control_request::Note{note_action::UpdateAsked{id_of(1)}}), concat({hex("04 17 01"), Bytes(32, 1)}));
}

TEST(ControlRequests, VersionAndKindAreChecked) {
  // A request of another version still shows its version to the server.
  auto version = control_request_version(hex("05 01"));
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(*version, 5);
  // Only the version is read here, so the bytes after it need not form a known kind.
  EXPECT_EQ(*control_request_version(hex("05 7F 7F")), 5);
  // 23 is 35, the number of request kinds and so the first unused index. It has to move up when a
  // kind is appended.
  expect_decode_error<ControlRequest>(hex("04 23"), DecodeErrorKind::UnknownVariant);
  expect_decode_error<ControlRequest>(hex("04"), DecodeErrorKind::EndOfInput);
  expect_decode_error<ControlRequest>(hex(""), DecodeErrorKind::EndOfInput);
  // The version has to fit 16 bits. FF FF 04 would be 81919, so decoding fails before the kind is
  // looked at.
  expect_decode_error<ControlRequest>(hex("FF FF 04 01"), DecodeErrorKind::BadVarint);
  expect_decode_error<ControlRequest>(hex("04 03 02 01 00 00 00"), DecodeErrorKind::UnknownVariant);  // kind 2
  expect_decode_error<ControlRequest>(hex("04 03 00 01 02 00 00"), DecodeErrorKind::BadBool);
  expect_decode_error<ControlRequest>(hex("04 17 02"), DecodeErrorKind::UnknownVariant);  // NoteAction 2
  // OtherEnd reads every newer index as its catch-all, also inside a request.
  auto report = decode_control_request(concat({hex("04 22"), Bytes(32, 0), hex("01 03")}));
  ASSERT_TRUE(report.has_value());
  const auto& other = std::get<control_request::ReportNow>(report->request).other;
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(std::holds_alternative<other_end::Unknown>(*other));
}

TEST(ControlRequests, EveryKindRoundTrips) {
  DeviceInfo info{"host", "linux", "aarch64", "1.0"};
  control_request::ChangeSettings all{true, 3600, 30, true, false, 1000, UpdateChannel::Stable};
  SsoSettings sso{"https://id", "c", "s", true, {"x.org"}, true, 8123, "x.org"};
  // The order must match the variant, since the loop below compares positions with indexes. Some
  // samples sit at an edge: RemoveRule takes the largest 64-bit id, and RevokeKey has spaces and
  // capitals that must come back untouched.
  std::vector<ControlRequestKind> kinds = {
      control_request::Join{"key", info},
      control_request::Whoami{},
      control_request::ListDevices{},
      control_request::CreateJoinKey{DeviceKind::Client, Role::Admin, false, 604800, "a@b"},
      control_request::RemoveDevice{"web1"},
      control_request::Watch{info},
      control_request::ListRules{},
      control_request::AddRule{{selector::User{"a@b"}, selector::Role{Role::Admin}, {Permissions::all}}},
      control_request::RemoveRule{~std::uint64_t{0}},
      control_request::SetTags{"web1", {"a", "b"}, {"c"}},
      control_request::QueryAudit{"control", "p", "u@x", 5, 6, true, 5000},
      control_request::ListUsers{},
      control_request::AddUser{"a@b", "A", Role::Admin, 60},
      control_request::RemoveUser{"a@b"},
      control_request::SetUserRole{"a@b", Role::Admin},
      control_request::Login{"qvl-net", info},
      control_request::ListKeys{},
      control_request::RevokeKey{" ABCDEF "},
      control_request::ApproveDevice{"00ff"},
      all,
      control_request::EmailStart{"a@b", info},
      control_request::EmailFinish{"123456", info},
      control_request::SignedRules{},
      control_request::Note{note_action::ConsoleOpened{true}},
      control_request::Relays{},
      control_request::SetRelays{{"https://r.example/#k"}, true, true},
      control_request::RunAs{},
      control_request::EditRunAs{run_as_edit::Account{"sql", account_logon::WithPassword{"DOM\\sql"}}},
      control_request::RunAsReport{Report{{{"sql", 2, "no password"}}, "offline", 9}},
      control_request::RunAsSealed{{SealedPassword{id_of(1), "sql", 3, {}, {1, 2, 3}}}},
      control_request::LoginBrowser{"qvl-net", info},
      control_request::Sso{},
      control_request::SetSso{sso},
      control_request::ConnectionMap{},
      control_request::ReportNow{id_of(2), OtherEnd{other_end::Control{}}},
  };
  // A kind added to the variant but not to this list stops the test here.
  ASSERT_EQ(kinds.size(), std::variant_size_v<ControlRequestKind>);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(i);
    // The position in the variant is the number sent on the wire, so new kinds can only go at the
    // end. Inserting one earlier would renumber those after it.
    ASSERT_EQ(kinds[i].index(), i);
    auto bytes = encode_control_request(req(kinds[i]));
    EXPECT_EQ(bytes[0], 4);
    EXPECT_EQ(bytes[1], i);
    expect_round_trip(req(kinds[i]));
  }
}

// A machine's Join says so in a last byte; a device older than it ends
// after its info, and its Join reads as one that leaves it to the key.
TEST(ControlRequests, AJoinSaysWhetherAMachineAsks) {
  DeviceInfo info{"host", "linux", "aarch64", "1.0"};
  auto bytes = encode_control_request(req(control_request::Join{"key", info, true}));
  EXPECT_EQ(bytes.back(), 1);
  auto machine = decode_control_request(bytes);
  ASSERT_TRUE(machine.has_value());
  EXPECT_TRUE(std::get<control_request::Join>(machine->request).machine);
  // Removes exactly the machine byte, which turns the same request into the older form. The key is
  // checked afterwards to show that the fields before it still read the same.
  bytes.pop_back();
  auto older = decode_control_request(bytes);
  ASSERT_TRUE(older.has_value());
  EXPECT_FALSE(std::get<control_request::Join>(older->request).machine);
  EXPECT_EQ(std::get<control_request::Join>(older->request).key, "key");
}

TEST(ControlRequests, RunAsEditWireForms) {
  expect_wire(RunAsEdit{run_as_edit::Account{"a", {}}}, hex("00 01 61 00"));
  // 00 is the Account edit and 01 61 the name "a". The logon follows as marker 01, index 00 for
  // WithoutPassword and the text "b".
  expect_wire(RunAsEdit{run_as_edit::Account{"a", account_logon::WithoutPassword{"b"}}}, hex("00 01 61 01 00 01 62"));
  expect_wire(RunAsEdit{run_as_edit::NewPassword{"a"}}, hex("01 01 61"));
  expect_wire(RunAsEdit{run_as_edit::Use{run_as_scope::All{}, {}, {}}}, hex("02 00 00 00"));
  // The last field of Use is an optional inside an optional, with three states: {} is 00, a
  // present but empty inner value is 01 00, and "a" is 01 01 01 61. The inner type has to be
  // spelled out here, because a plain {} would leave the outer one empty.
  expect_wire(RunAsEdit{run_as_edit::Use{run_as_scope::Tag{"t"}, {"p"}, std::optional<std::string>{}}},
              hex("02 01 01 74 01 01 70 01 00"));
  expect_wire(RunAsEdit{run_as_edit::Use{run_as_scope::Machine{id_of(3)}, {}, std::optional<std::string>{"a"}}},
              concat({hex("02 02"), Bytes(32, 3), hex("00 01 01 01 61")}));
  expect_decode_error<RunAsEdit>(hex("03"), DecodeErrorKind::UnknownVariant);
  // Scopes end at index 2, so 03 fails inside a Use edit whose own index is valid.
  expect_decode_error<RunAsEdit>(hex("02 03"), DecodeErrorKind::UnknownVariant);
}

TEST(BrowserReplies, FromTheBrowsersReturn) {
  struct Case {
    std::optional<std::string> code, error, description;
    BrowserReply expected;
  };
  // An error wins even when a code came with it, as the second case shows. With neither, the reply
  // fails with "no code", and a description is added in brackets after whichever reason was
  // chosen. State and return address appear only in a Code reply.
  const std::vector<Case> cases = {
      {"c0de", {}, {}, browser_reply::Code{"c0de", "st", "127.0.0.1:5000"}},
      {"c0de", "access_denied", {}, browser_reply::Failed{"access_denied"}},
      {{}, "access_denied", "the user said no", browser_reply::Failed{"access_denied (the user said no)"}},
      {{}, {}, "x", browser_reply::Failed{"no code (x)"}},
      {{}, {}, {}, browser_reply::Failed{"no code"}},
  };
  for (const auto& c : cases) {
    auto reply = make_browser_reply(c.code, c.error, c.description, "st", "127.0.0.1:5000");
    EXPECT_TRUE(reply == c.expected);
    // Both outcomes also have to survive encoding, so the reply that was built is sent through the
    // round trip, not the expected one.
    expect_round_trip(reply);
  }
  expect_wire(BrowserReply{browser_reply::Failed{"no code"}}, concat({hex("01"), text_bytes("no code")}));
}

}  // namespace
}  // namespace quorvel::proto
