// The request dispatcher's tables: what each kind needs, how a refused
// request is named in its Denied record, how an answer reads as the outcome
// of its audit record, and the size limit checked before a body is read.

#include <gtest/gtest.h>

#include "base/memory_stream.hpp"
#include "daemon/run/agent.hpp"
#include "daemon/run/request_dispatcher.hpp"
#include "daemon/run/request_kinds.hpp"
#include "daemon/run/request_services.hpp"
#include "mesh/report.hpp"
#include "p2p/tests/harness.hpp"

namespace quorvel::daemon {
namespace {

namespace rq = proto::agent_request;
using proto::Permission;

proto::AgentRequest as_account(proto::AgentRequest inner, std::string account) {
  return rq::AsAccount{std::move(account), std::make_unique<proto::AgentRequest>(std::move(inner))};
}

TEST(RequestKinds, NeededPermissionsAndTheWordsOfADeniedRequest) {
  struct Case {
    proto::AgentRequest request;
    NeededPermissions needed;
    std::string described;
  };
  std::vector<Case> cases;
  cases.push_back({rq::Info{}, {}, "info"});
  cases.push_back({rq::Exec{{"ls", "-l", "my file"}, "/tmp", 0, 0}, {Permission::Exec, {}}, "exec ls -l 'my file'"});
  cases.push_back({rq::Shell{80, 24, std::nullopt, std::nullopt}, {Permission::Shell, {}}, "shell"});
  cases.push_back({rq::Shell{80, 24, std::vector<std::string>{"bash", "-l"}, std::nullopt}, {Permission::Shell, {}},
                   "shell bash -l"});
  cases.push_back({rq::ShellResume{{0xab, 0xcd, 0xef, 0x01, 0x23}, 0, 80, 24}, {Permission::Shell, {}},
                   "shell resume [abcdef01]"});
  cases.push_back({rq::Download{"/etc/hosts", 5}, {Permission::Read, {}}, "download /etc/hosts"});
  cases.push_back({rq::Administrator{"secret", rq::Change{proto::file_change::Move{"/a", "/b"}}},
                   {Permission::Write, Permission::Shell}, "move /a /b as administrator"});
  cases.push_back({rq::Administrator{"secret", rq::Stat{"/root"}}, {Permission::Read, Permission::Shell},
                   "stat /root as administrator"});
  const proto::UploadRequest upload{"/srv/in/", "a.bin", 7, 0600u, false, true};
  cases.push_back({rq::Upload{upload}, {Permission::Write, {}}, "upload /srv/in/"});
  cases.push_back({rq::Administrator{"secret", rq::Upload{upload}}, {Permission::Write, Permission::Shell},
                   "upload /srv/in/ as administrator"});
  cases.push_back({rq::Screen{true, std::nullopt}, {Permission::Screen, {}}, "screen view-only"});
  cases.push_back({rq::Change{proto::file_change::Save{"/x", {}, std::nullopt}}, {Permission::Write, {}}, "save /x"});
  cases.push_back({rq::ClearLogs{}, {Permission::Write, {}}, "logs --clear"});
  cases.push_back({as_account(rq::Exec{{"make"}, std::nullopt, 0, 0}, "build"), {Permission::Exec, {}},
                   "exec make as build"});
  for (const auto& c : cases) {
    EXPECT_EQ(needed_permissions(c.request), c.needed) << c.described;
    EXPECT_EQ(describe_request(c.request), c.described);
  }
  EXPECT_EQ(request_kind_name(proto::AgentRequest(rq::ShellResume{})), "shell resume");
  EXPECT_EQ(request_kind_name(as_account(rq::Info{}, "x")), "as an account");
}

// An upload's record names where it went and its whole size, also when it
// was served as the administrator.
TEST(RequestKinds, AnUploadIsRecordedWithItsPathAndSize) {
  const proto::UploadRequest upload{"/srv/in/", "a.bin", 1 << 20, std::nullopt, true, false};
  const proto::outcome::Ok done{"/srv/in/a.bin"};
  const proto::AuditEvent expected = proto::audit_event::Upload{"/srv/in/", 1 << 20, done};
  EXPECT_EQ(request_audit_event(rq::Upload{upload}, done), expected);
  EXPECT_EQ(request_audit_event(rq::Administrator{"secret", rq::Upload{upload}}, done), expected);
}

TEST(RequestKinds, AnswersReadAsTheOutcomesOfTheirRecords) {
  namespace an = proto::agent_answer;
  using namespace proto::outcome;
  struct Case {
    proto::AgentAnswer answer;
    proto::Outcome outcome;
  };
  proto::ExecResult timed;
  timed.timed_out = true;
  timed.exit_code = 3;
  timed.duration_ms = 1500;
  proto::ExecResult exited;
  exited.exit_code = -1;
  const Case cases[] = {
      {an::Exec{timed}, Failed{"timed out after 1500 ms"}},
      {an::Exec{exited}, Ok{"exit -1"}},
      {an::Exec{proto::ExecResult{}}, Ok{"killed by a signal"}},
      {an::List{proto::DirListing{"/", {proto::DirEntry{}, proto::DirEntry{}}, false}}, Ok{"2 entries"}},
      {an::LogsCleared{{"a", "b", "c"}, {"d", "e"}}, Failed{"3 logs emptied; not d; e"}},
      {an::LogsCleared{{"a"}, {}}, Ok{"1 logs emptied"}},
      {an::Error{proto::ErrorBody{proto::ErrorCode::Forbidden, "no"}}, Failed{"no"}},
      {an::Error{proto::ErrorBody{proto::ErrorCode::NotFound, "gone"}}, Refused{"gone"}},
      {an::Changed{"/x"}, Ok{""}},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_of_answer(c.answer), c.outcome);
}

TEST(RequestKinds, AKindWithoutItsServiceYetAnswersAnErrorNamingIt) {
  auto answer = not_served_yet(rq::Download{"/x", 0});
  const auto* error = std::get_if<proto::agent_answer::Error>(&answer);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->body.code, proto::ErrorCode::Unavailable);
  EXPECT_EQ(error->body.message, "this agent does not serve download requests yet");
}

// A request frame's length, then as much of a body as the test sends.
std::vector<std::uint8_t> frame_prefix(std::uint32_t length, std::size_t body_bytes) {
  std::vector<std::uint8_t> out{std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8),
                                std::uint8_t(length)};
  out.resize(4 + body_bytes, 0);
  return out;
}

TEST(RequestDispatcher, ARequestOverTheLimitIsRefusedBeforeItsBodyIsReadAndOneAtTheLimitIsRead) {
  p2p::testing::run([](auto) -> Task<void> {
    Agent agent = new_agent({}, std::chrono::seconds(300), nullptr, nullptr);
    {
      BytesRecvStream recv(frame_prefix(max_request_bytes + 1, 16));
      auto read = co_await read_request(agent, recv);
      CO_ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().text(), "request of 4259841 bytes exceeds the 4259840-byte limit");
      EXPECT_EQ(recv.consumed(), 4u) << "no byte of the body was read";
    }
    {
      // Version 4 and an Info, then zeros up to the limit: read whole, decoded.
      auto bytes = frame_prefix(max_request_bytes, max_request_bytes);
      bytes[4] = 4;
      bytes[5] = 0;
      BytesRecvStream recv(std::move(bytes));
      auto read = co_await read_request(agent, recv);
      CO_ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->first, 4);
      EXPECT_TRUE(std::holds_alternative<rq::Info>(read->second.kind()));
      EXPECT_EQ(agent.large_requests->available(), large_request_permits) << "the permit went back";
    }
  });
}

TEST(RequestServices, ABlockingTaskThatBreaksOffIsAnsweredAsAnInternalError) {
  p2p::testing::run([](auto) -> Task<void> {
    auto kept = co_await blocking_task([] { return 7; });
    CO_ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, 7);
    // An inner failure stays the task's own result, not the task's failure.
    auto inner = co_await blocking_task([]() -> Result<int> { return fail("no such folder"); });
    CO_ASSERT_TRUE(inner.has_value());
    EXPECT_FALSE(inner->has_value());

    auto broke = co_await blocking_task([]() -> int { throw std::runtime_error("out of memory"); });
    CO_ASSERT_FALSE(broke.has_value());
    const auto answer = internal_answer("reading the logs", broke.error());
    const auto* error = std::get_if<proto::agent_answer::Error>(&answer);
    CO_ASSERT_TRUE(error != nullptr);
    EXPECT_EQ(error->body.code, proto::ErrorCode::Internal);
    EXPECT_EQ(error->body.message, "reading the logs: out of memory");

    // A failure in a request's work on the pool's thread is recorded as that
    // request's; the thread forgets it afterwards.
    auto doing = [] { return mesh::report::crash_record("agent", std::nullopt, mesh::report::Failure{}).doing; };
    auto during = co_await blocking_task(doing, "list");
    CO_ASSERT_TRUE(during.has_value());
    EXPECT_EQ(*during, std::optional<std::string>("list"));
    auto after = co_await blocking_task(doing);
    CO_ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*after, std::nullopt);
  });
}

}  // namespace
}  // namespace quorvel::daemon
