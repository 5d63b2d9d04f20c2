// The accounts for commands that a machine keeps in `run_as`, across starts
// of quorveld as a process while its control plane is away: a record that
// cannot be read refuses every command, run and shell at every start until
// the control plane delivers a readable one, whose policy then holds, also
// after the next start.

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "control/server/control_server.hpp"
#include "control/store/run_as.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "mesh/rules/run_as.hpp"

namespace quorvel::daemon::testing {
namespace {

using p2p::testing::run;

// The control plane's own service, which can be taken away: while `away`
// it closes every new connection at once, as if it could not be reached.
struct AwayControl : p2p::ProtocolHandler {
  explicit AwayControl(std::shared_ptr<p2p::ProtocolHandler> inner) : inner(std::move(inner)) {}
  Task<Result<void>> handshake(const std::shared_ptr<p2p::Connection>& conn) override {
    auto shaking = inner->handshake(conn);
    co_return co_await std::move(shaking);
  }
  Task<void> accept(std::shared_ptr<p2p::Connection> conn) override {
    if (away.load()) {
      conn->close(0, "away");
      co_return;
    }
    auto serving = inner->accept(std::move(conn));
    co_await std::move(serving);
  }
  Task<void> shutdown() override {
    auto stopping = inner->shutdown();
    co_await std::move(stopping);
  }
  std::shared_ptr<p2p::ProtocolHandler> inner;
  std::atomic<bool> away{false};
};

// Every command of this machine as the agent's own account; sqlcmd as
// "sql", which a Linux machine refuses.
std::vector<std::uint8_t> sql_for_sqlcmd(const proto::EndpointId& machine) {
  using namespace proto::run_as_scope;
  mesh::rules::RunAsPolicy policy;
  policy.accounts.push_back({"sql", proto::account_logon::WithPassword{"CORP\\svc-sql"}, 1});
  policy.uses.push_back({All{}, {"sqlcmd"}, std::string("sql")});
  policy.uses.push_back({Machine{machine}, {}, std::nullopt});
  return mesh::rules::encode_run_as_part(policy);
}

// Made outside a coroutine: g++ 12 cannot take a braced list of strings inside one.
proto::AgentRequest exec_user() { return proto::agent_request::Exec{{"id", "-un"}, std::nullopt, 0, 0}; }
proto::AgentRequest exec_sqlcmd() { return proto::agent_request::Exec{{"sqlcmd", "-?"}, std::nullopt, 0, 0}; }
proto::AgentRequest run_user() { return proto::agent_request::Run{"id -un", std::nullopt}; }
proto::AgentRequest shell() { return proto::agent_request::Shell{80, 24, std::nullopt, std::nullopt}; }

std::string own_user() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : std::to_string(::geteuid());
}

// What the machine made of one request: "runs" with what it printed, or the
// refusal's text.
std::string outcome_of(const Result<proto::AgentAnswer>& answer) {
  if (!answer) return "no answer: " + answer.error().text();
  if (const auto* exec = std::get_if<proto::agent_answer::Exec>(&*answer)) {
    const auto& out = exec->result.stdout;
    return "runs: " + std::string(out.begin(), out.end());
  }
  if (std::holds_alternative<proto::agent_answer::RunStarted>(*answer)) return "runs";
  if (std::holds_alternative<proto::agent_answer::ShellStarted>(*answer)) return "runs";
  if (const auto* error = std::get_if<proto::agent_answer::Error>(&*answer)) return error->body.message;
  return "another answer";
}

// 64 bytes that no reader takes for a record: the first length already asks
// for more bytes than follow it.
void damage(const std::filesystem::path& file) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.put(static_cast<char>(0xFF));
  for (int i = 1; i < 64; ++i) out.put(static_cast<char>((i * 37 + 11) & 0xFF));
}

TEST(RunAsRecord, ARecordThatCannotBeReadRefusesAtEveryStartUntilAReadableDeliveryIsStored) {
  // The world owns the service: it must end with the world's io, before
  // the test's own variables go.
  std::weak_ptr<AwayControl> control;
  quorvel::testing::WorldOptions options;
  options.handlers.emplace_back(std::string(server::control_protocol), [&control](World& w) {
    auto made = std::make_shared<AwayControl>(std::make_shared<server::ControlServer>(w.server()));
    control = made;
    return made;
  });
  const auto set_away = [&control](bool away) {
    if (auto service = control.lock()) service->away = away;
  };
  run([&](auto ex) -> Task<void> {
    World world(ex, options);
    co_await world.ready();
    auto served = co_await serve_and_connect(world);
    auto& machine = served.machine;
    CO_ASSERT_TRUE(served.conn != nullptr);
    {
      auto locked = world.server().lock_store();
      CO_ASSERT_TRUE(
          store::store_set_run_as_policy(locked, world.network, sql_for_sqlcmd(machine.id()), "admin", 1).has_value());
    }
    server::announce_change(world.server(), world.network);
    const bool given = co_await eventually(
        [&] { return machine.err().find("the accounts for commands changed accounts=1") != std::string::npos; });
    if (!given) ADD_FAILURE() << machine.err();
    CO_ASSERT_TRUE(given);
    served.conn->close(0, "done");
    EXPECT_EQ(co_await machine.stop(), 0) << machine.err();
    // The control plane goes away and the record is overwritten.
    set_away(true);
    damage(machine.device.state / "run_as");

    const std::string refused =
        "commands are refused: this machine was told a setting from a newer Quorvel, which this program cannot read; "
        "update the agent there";
    const std::string sql_refused =
        "commands are refused: accounts for commands work on Windows machines only (chosen: sql)";
    const std::string runs_as_own = "runs: " + own_user() + "\n";
    const struct {
      std::string what;
      bool restart;                          // quorveld starts again before the requests
      bool control_reached;                  // the control plane is there to deliver
      std::string user, run, shell, sqlcmd;  // what the machine makes of each request
    } steps[] = {
        {"a damaged record, first start", true, false, refused, refused, refused, refused},
        {"the second start, nothing delivered", true, false, refused, refused, refused, refused},
        {"a readable delivery arrives", false, true, runs_as_own, "runs", "runs", sql_refused},
        {"a start after that, nothing delivered", true, false, runs_as_own, "runs", "runs", sql_refused},
    };
    for (const auto& step : steps) {
      set_away(!step.control_reached);
      if (step.restart) {
        if (machine.program->running()) EXPECT_EQ(co_await machine.stop(), 0) << machine.err();
        machine.start_again();
      } else {
        const bool delivered = co_await eventually(
            [&] { return machine.err().find("the accounts for commands changed accounts=1") != std::string::npos; });
        if (!delivered) ADD_FAILURE() << step.what << "\n" << machine.err();
        CO_ASSERT_TRUE(delivered);
      }
      auto conn = co_await admitted_connection(*served.peer.endpoint, machine.id());
      if (!conn) ADD_FAILURE() << step.what << ": " << machine.fate();
      CO_ASSERT_TRUE(conn != nullptr);
      // A trace of the step cannot go in scope here: the body moves between threads.
      EXPECT_EQ(outcome_of(co_await ask_agent(*conn, exec_user())), step.user) << step.what;
      EXPECT_EQ(outcome_of(co_await ask_agent(*conn, run_user())), step.run) << step.what;
      EXPECT_EQ(outcome_of(co_await ask_agent(*conn, shell())), step.shell) << step.what;
      EXPECT_EQ(outcome_of(co_await ask_agent(*conn, exec_sqlcmd())), step.sqlcmd) << step.what;
      conn->close(0, "done");
    }
    EXPECT_EQ(co_await machine.stop(), 0) << machine.err();
    co_await world.stop();
  });
}

}  // namespace
}  // namespace quorvel::daemon::testing
