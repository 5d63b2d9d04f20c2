#include "proto/agent.hpp"

#include <gtest/gtest.h>

#include "proto/tests/wire_cases.hpp"

namespace quorvel::proto {
namespace {

using namespace testing_wire;

AgentRequestFrame frame(AgentRequest request) { return AgentRequestFrame{agent_protocol_version, std::move(request)}; }

AgentRequest as_account(std::string account, AgentRequest inner) {
  return agent_request::AsAccount{std::move(account), std::make_unique<AgentRequest>(std::move(inner))};
}

TEST(AgentRequests, WireForms) {
  expect_wire(frame(agent_request::Info{}), hex("04 00"));
  expect_wire(frame(agent_request::ClearLogs{}), hex("04 0E"));
  expect_wire(frame(agent_request::KeepAwake{}), hex("04 09 00"));
  expect_wire(frame(agent_request::KeepAwake{true}), hex("04 09 01 01"));
  expect_wire(frame(agent_request::KeepAwake{false}), hex("04 09 01 00"));

  const Bytes shell_fields = hex("AC 02 18 00 00");  // 300 columns, 24 rows, default shell, no terminal type
  expect_wire(frame(as_account("ops", agent_request::Shell{300, 24, {}, {}})),
              concat({hex("04 0F"), text_bytes("ops"), hex("02"), shell_fields}));

  expect_wire(frame(build_file_request(agent_request::Stat{"/etc"}, std::string("pw"))),
              concat({hex("04 08"), text_bytes("pw"), hex("00"), hex("04"), Bytes{'/', 'e', 't', 'c'}}));
  expect_wire(frame(build_file_request(agent_request::Stat{"/etc"}, std::nullopt)),
              concat({hex("04 04"), text_bytes("/etc")}));

  expect_wire(frame(agent_request::Change{file_change::Save{"f", {1, 2}, std::nullopt}}),
              concat({hex("04 0C 03"), text_bytes("f"), hex("02 01 02 00")}));
}

// An upload's fields follow its kind byte directly, in the same order
// whether it is sent plainly or inside an administrator's request; the helper
// and older peers read exactly these bytes.
TEST(AgentRequests, UploadWireForms) {
  struct Case {
    const char* name;
    agent_request::Upload upload;
    Bytes fields;
  };
  const std::vector<Case> cases = {
      {"mode, overwrite", agent_request::Upload{{"/f", "t", 10, 0644u, true, false}},
       concat({text_bytes("/f"), text_bytes("t"), hex("0A 01 A4 03 01 00")})},
      {"folder, no mode, resume", agent_request::Upload{{"/home/a/", "r.pdf", 0, std::nullopt, false, true}},
       concat({text_bytes("/home/a/"), text_bytes("r.pdf"), hex("00 00 00 01")})},
      {"4 GiB, mode 0, both", agent_request::Upload{{"~", "", std::uint64_t(1) << 32, 0u, true, true}},
       concat({text_bytes("~"), text_bytes(""), hex("80 80 80 80 10 01 00 01 01")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_wire(frame(c.upload), concat({hex("04 07"), c.fields}));
    expect_wire(frame(build_file_request(c.upload, std::string("pw"))),
                concat({hex("04 08"), text_bytes("pw"), hex("03"), c.fields}));
    expect_wire(FileRequest{c.upload}, concat({hex("03"), c.fields}));
  }
  // A flag byte other than 0 and 1, or an upload cut short, refuses the request.
  const Bytes head = concat({hex("04 07"), text_bytes("/f"), text_bytes("t"), hex("0A 00")});
  expect_decode_error<AgentRequestFrame>(concat({head, hex("02 00")}), DecodeErrorKind::BadBool);
  expect_decode_error<AgentRequestFrame>(concat({head, hex("00")}), DecodeErrorKind::EndOfInput);
  expect_decode_error<AgentRequestFrame>(concat({hex("04 07"), text_bytes("/f"), hex("01 FF")}),
                                         DecodeErrorKind::BadUtf8);
}

TEST(AgentRequests, EveryKindRoundTrips) {
  std::vector<AgentRequest> requests;
  requests.emplace_back(agent_request::Exec{{"ls", "-l"}, "/tmp", 20000, 0});
  requests.emplace_back(agent_request::Shell{80, 24, std::vector<std::string>{"bash"}, "xterm"});
  requests.emplace_back(agent_request::ShellResume{SessionId{1, 2, 3}, 1 << 20, 80, 24});
  requests.emplace_back(agent_request::List{"/"});
  requests.emplace_back(agent_request::Download{"/f", 5});
  requests.emplace_back(agent_request::Upload{{"/f", "t", 10, 0644u, true, false}});
  requests.emplace_back(build_file_request(agent_request::Change{file_change::Move{"a", "b"}}, std::string("x")));
  requests.emplace_back(agent_request::Run{"job", std::nullopt});
  requests.emplace_back(agent_request::Screen{true, 1u});
  requests.emplace_back(agent_request::Logs{100});
  requests.emplace_back(as_account("svc", agent_request::Exec{{"id"}, {}, 0, 0}));
  for (auto& r : requests) {
    SCOPED_TRACE(r.index());
    expect_round_trip(frame(std::move(r)));
  }
  expect_decode_error<AgentRequestFrame>(hex("04 10"), DecodeErrorKind::UnknownVariant);
  expect_decode_error<AgentRequestFrame>(hex("04 09 01 02"), DecodeErrorKind::BadBool);
  expect_decode_error<AgentRequestFrame>(hex("04 09 02"), DecodeErrorKind::BadOption);
  expect_decode_error<AgentRequestFrame>(hex("04"), DecodeErrorKind::EndOfInput);
}

TEST(AgentRequests, DeeplyNestedAccountsAreRefusedNotOverflowed) {
  Bytes body = hex("04");
  for (int i = 0; i < 100000; ++i) body.insert(body.end(), {0x0F, 0x00});
  body.push_back(0x00);
  EXPECT_FALSE(decode_body<AgentRequestFrame>(body).has_value());
}

TEST(AgentRequests, AnAccountsRequestHoldsAnyRequestButAnotherAccountsRequest) {
  const Bytes exec = concat({hex("04 0F"), text_bytes("ops"), hex("01 01"), text_bytes("id"), hex("00 00 00")});
  auto one = decode_body<AgentRequestFrame>(exec);
  ASSERT_TRUE(one.has_value());
  const auto& outer = std::get<agent_request::AsAccount>(one->request.kind());
  EXPECT_EQ(outer.account, "ops");
  EXPECT_TRUE(std::holds_alternative<agent_request::Exec>(outer.request->kind()));
  // One inside another is refused however it is written (here the inner
  // kind 15 in two bytes), and whatever it holds.
  expect_decode_error<AgentRequestFrame>(
      concat({hex("04 0F"), text_bytes("ops"), hex("8F 00"), text_bytes("b"), hex("00")}),
      DecodeErrorKind::UnknownVariant);
  const Bytes shell_fields = hex("AC 02 18 00 00");
  expect_decode_error<AgentRequestFrame>(
      concat({hex("04 0F"), text_bytes("a"), hex("0F"), text_bytes("b"), hex("02"), shell_fields}),
      DecodeErrorKind::UnknownVariant);
  // The refusal leaves nothing behind on this thread: the next one reads.
  EXPECT_TRUE(decode_body<AgentRequestFrame>(exec).has_value());
  // A request inside that does not end well is refused as a whole.
  expect_decode_error<AgentRequestFrame>(concat({hex("04 0F"), text_bytes("a"), hex("10")}),
                                         DecodeErrorKind::UnknownVariant);
  expect_decode_error<AgentRequestFrame>(concat({hex("04 0F"), text_bytes("a"), hex("01 05")}),
                                         DecodeErrorKind::EndOfInput);
  EXPECT_TRUE(decode_body<AgentRequestFrame>(exec).has_value());
}

TEST(AgentAnswers, InfoReadsOlderAndOddTails) {
  const Bytes base = concat({text_bytes("h"), text_bytes("linux"), text_bytes("x86_64"), text_bytes("1.0"), hex("04")});
  struct Case {
    const char* name;
    Bytes tail;
    bool run_as;
    bool internet;
  };
  const std::vector<Case> cases = {
      {"ends after the protocol version", {}, false, false},
      {"run-as marker 2", hex("02"), false, false},
      {"run-as report that does not decode", hex("01 05"), false, false},
      {"adapter kind 7", concat({hex("00 01"), text_bytes("eth0"), hex("07")}), false, false},
      {"adapter without its kind", concat({hex("00 01"), text_bytes("eth0")}), false, false},
      {"both present", concat({hex("01 00 00 09 01"), text_bytes("eth0"), hex("01")}), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = decode_agent_answer(concat({hex("00"), base, c.tail}));
    ASSERT_TRUE(a.has_value());
    const auto& info = std::get<agent_answer::Info>(*a).info;
    EXPECT_EQ(info.agent_version, "1.0");
    EXPECT_EQ(info.protocol_version, 4);
    EXPECT_EQ(info.run_as.has_value(), c.run_as);
    EXPECT_EQ(info.internet.has_value(), c.internet);
    if (c.internet) {
      EXPECT_EQ(info.internet->kind, AdapterKind::OtherVpn);
    }
  }
}

TEST(AgentAnswers, WireFormsAndRefusals) {
  ExecResult r;
  r.exit_code = -1;
  r.stdout = {'o', 'k'};
  r.duration_ms = 3;
  expect_wire(AgentAnswer{agent_answer::Exec{r}}, hex("01  01 01  00  02 6F 6B  00  00 00  03"));
  expect_wire(AgentAnswer{agent_answer::Error{{ErrorCode::Changed, "x"}}}, hex("09 0E 01 78"));
  expect_decode_error<AgentAnswer>(hex("09 0F 00"), DecodeErrorKind::UnknownVariant);
  expect_decode_error<AgentAnswer>(hex("10"), DecodeErrorKind::UnknownVariant);
  expect_decode_error<AgentAnswer>(hex(""), DecodeErrorKind::EndOfInput);
  expect_decode_error<AgentAnswer>(hex("FF FF FF FF 10"), DecodeErrorKind::BadVarint);
  expect_decode_error<AgentAnswer>(concat({hex("04"), text_bytes("p"), hex("04 00 00 00")}),
                                   DecodeErrorKind::UnknownVariant);  // FileKind 4

  std::vector<AgentAnswer> answers = {
      agent_answer::ShellStarted{"bash", SessionId{9}, 300},
      agent_answer::ShellAttached{"bash", 10, 2},
      agent_answer::Stat{{"/f", FileKind::Symlink, 1, 5u, 0755u}},
      agent_answer::List{{"/", {{"a", FileKind::Dir, 0, {}}, {"b", FileKind::Other, 9, 1u}}, true}},
      agent_answer::DownloadReady{"/f", 100, 10},
      agent_answer::UploadReady{"/f", 0},
      agent_answer::UploadDone{"/f", 100},
      agent_answer::KeepAwake{{false, "no inhibitor"}},
      agent_answer::RunStarted{},
      agent_answer::ScreenStarted{},
      agent_answer::Changed{"/f"},
      agent_answer::Logs{{{"daemon", "/var/log/q", 3, {}, "abc"}}},
      agent_answer::LogsCleared{{"a"}, {"b"}},
      agent_answer::Info{
          {"h", "o", "a", "v", 4, Report{{{"ops", 1, {}}}, {}, 2}, Adapter{"wg0", AdapterKind::Quorvel}}},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.index());
    expect_round_trip(a);
  }
}

}  // namespace
}  // namespace quorvel::proto
