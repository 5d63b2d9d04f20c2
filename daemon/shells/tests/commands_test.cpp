// Commands of `quorveld run` as a process against the test world: exec with
// its output cap and time limit and of the daemon's own program, run
// streaming its events, and the peer's exec permission taken away at the
// control server while a command runs.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "control/server/control_server.hpp"
#include "control/store/rules.hpp"
#include "control/store/run_as.hpp"
#include "control/world/next_rules.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "daemon/shells/tests/processes.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/rules/draft.hpp"
#include "mesh/rules/next_version.hpp"
#include "mesh/rules/run_as.hpp"
#include "proto/run_event.hpp"

namespace quorvel::daemon::testing {
namespace {

using p2p::testing::run;
using quorvel::testing::Office;
using quorvel::testing::office;

// Made outside a coroutine: g++ 12 cannot take a braced list of strings inside one.
proto::AgentRequest exec_of(std::vector<std::string> argv, std::uint64_t timeout_ms = 0, std::uint64_t limit = 0) {
  return proto::agent_request::Exec{std::move(argv), std::nullopt, timeout_ms, limit};
}
proto::AgentRequest ten_mebibytes() { return exec_of({"head", "-c", "10485760", "/dev/zero"}); }
proto::AgentRequest exact_cap() { return exec_of({"head", "-c", "10", "/dev/zero"}, 0, 10); }
proto::AgentRequest exits_three() { return exec_of({"sh", "-c", "echo out; echo err >&2; exit 3"}); }
proto::AgentRequest missing_program() { return exec_of({"no-such-program-here"}); }
proto::AgentRequest too_long_limit() { return exec_of({"true"}, 900'001); }
// A grandchild that ignores SIGHUP, then a sleep past the limit.
proto::AgentRequest outlives_limit() {
  return exec_of({"sh", "-c", "trap '' HUP; sleep 60 & echo grandchild=$!; sleep 60"}, 500);
}
proto::AgentRequest long_sleep() { return exec_of({"sh", "-c", "echo started; sleep 60"}, 120'000); }
// The daemon's own program, which no PATH of the test's holds.
proto::AgentRequest own_id() { return exec_of({"quorveld", "id"}); }

const proto::ExecResult* exec_result(const Result<proto::AgentAnswer>& answer) {
  if (!answer) return nullptr;
  const auto* exec = std::get_if<proto::agent_answer::Exec>(&*answer);
  return exec ? &exec->result : nullptr;
}

const proto::ErrorBody* refusal(const Result<proto::AgentAnswer>& answer) {
  if (!answer) return nullptr;
  const auto* error = std::get_if<proto::agent_answer::Error>(&*answer);
  return error ? &error->body : nullptr;
}

int number_in(const std::vector<std::uint8_t>& bytes, const std::string& marker) {
  return number_after(std::string(bytes.begin(), bytes.end()), marker);
}

TEST(Commands, ExecCutsOutputAtTheCapAndKillsTheWholeGroupAtItsTimeLimit) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    auto served = co_await serve_and_connect(world);
    auto& machine = served.machine;
    auto& conn = served.conn;
    CO_ASSERT_TRUE(conn != nullptr);

    auto big = co_await ask_agent(*conn, ten_mebibytes());
    const auto* cut = exec_result(big);
    CO_ASSERT_TRUE(cut != nullptr);
    EXPECT_EQ(cut->stdout.size(), 4'194'304u);
    EXPECT_TRUE(cut->stdout_truncated);
    EXPECT_FALSE(cut->stderr_truncated);
    EXPECT_EQ(cut->exit_code, std::optional<std::int32_t>(0));

    auto exact = co_await ask_agent(*conn, exact_cap());
    const auto* whole = exec_result(exact);
    CO_ASSERT_TRUE(whole != nullptr);
    EXPECT_EQ(whole->stdout.size(), 10u);
    EXPECT_FALSE(whole->stdout_truncated);

    auto three = co_await ask_agent(*conn, exits_three());
    const auto* status = exec_result(three);
    CO_ASSERT_TRUE(status != nullptr);
    EXPECT_EQ(status->exit_code, std::optional<std::int32_t>(3));
    EXPECT_EQ(std::string(status->stdout.begin(), status->stdout.end()), "out\n");
    EXPECT_EQ(std::string(status->stderr.begin(), status->stderr.end()), "err\n");
    EXPECT_FALSE(status->timed_out);
    EXPECT_TRUE(machine.has_record("\"Exec\":{\"argv\":[\"sh\",\"-c\""));

    const auto started = std::chrono::steady_clock::now();
    auto slow = co_await ask_agent(*conn, outlives_limit());
    const auto* killed = exec_result(slow);
    CO_ASSERT_TRUE(killed != nullptr);
    EXPECT_TRUE(killed->timed_out);
    EXPECT_FALSE(killed->exit_code.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    const int grandchild = number_in(killed->stdout, "grandchild=");
    CO_ASSERT_TRUE(grandchild > 0);
    EXPECT_TRUE(co_await eventually([&] { return process_gone(grandchild); })) << grandchild;

    // A command named after the daemon's program is the daemon's own, on
    // its own state folder: it says the machine's id.
    auto own = co_await ask_agent(*conn, own_id());
    const auto* id = exec_result(own);
    CO_ASSERT_TRUE(id != nullptr);
    EXPECT_EQ(id->exit_code, std::optional<std::int32_t>(0)) << std::string(id->stderr.begin(), id->stderr.end());
    EXPECT_EQ(std::string(id->stdout.begin(), id->stdout.end()), crypto::format_endpoint_id(machine.id()) + "\n");

    auto missing = co_await ask_agent(*conn, missing_program());
    const auto* no_program = refusal(missing);
    CO_ASSERT_TRUE(no_program != nullptr);
    EXPECT_EQ(no_program->code, proto::ErrorCode::SpawnFailed);
    EXPECT_EQ(no_program->message, "no-such-program-here: No such file or directory");
    auto too_long = co_await ask_agent(*conn, too_long_limit());
    const auto* limit = refusal(too_long);
    CO_ASSERT_TRUE(limit != nullptr);
    EXPECT_EQ(limit->code, proto::ErrorCode::InvalidRequest);
    EXPECT_EQ(limit->message, "timeout above 900000 ms");
    conn->close(0, "done");
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

proto::AgentRequest run_of(std::string command) { return proto::agent_request::Run{std::move(command), std::nullopt}; }

struct RunSeen {
  std::string out, err;
  std::optional<proto::RunEvent> last;
};

// The events until the last one, or the end of the stream.
Task<RunSeen> read_run(p2p::QuicBiStream& stream) {
  RunSeen seen;
  for (;;) {
    auto event = co_await with_timeout(test_guard, proto::recv_frame<proto::RunEvent>(*stream.recv));
    if (!event || !*event) co_return seen;
    if (const auto* o = std::get_if<proto::run_event::Stdout>(&**event)) {
      seen.out.append(o->bytes.begin(), o->bytes.end());
    } else if (const auto* e = std::get_if<proto::run_event::Stderr>(&**event)) {
      seen.err.append(e->bytes.begin(), e->bytes.end());
    } else {
      seen.last = **event;
      co_return seen;
    }
  }
}

// A run request on its own stream, its input sent and finished.
Task<std::optional<p2p::QuicBiStream>> start_run(p2p::Connection& conn, proto::AgentRequest request, std::string input,
                                                 bool finish) {
  auto opened = co_await request_on_new_stream(conn, std::move(request), false);
  if (!opened || !std::holds_alternative<proto::agent_answer::RunStarted>(opened->answer)) co_return std::nullopt;
  auto& stream = opened->stream;
  if (!input.empty()) {
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    if (auto sent = co_await write_all(*stream.send, bytes); !sent) co_return std::nullopt;
  }
  if (finish) (void)co_await stream.send->finish();
  co_return std::move(stream);
}

TEST(Commands, RunStreamsOutputAndItsExitAndTakesTheClientsInput) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    auto served = co_await serve_and_connect(world);
    auto& machine = served.machine;
    auto& conn = served.conn;
    CO_ASSERT_TRUE(conn != nullptr);

    auto three = co_await start_run(*conn, run_of("echo out; echo err >&2; exit 3"), "", true);
    CO_ASSERT_TRUE(three.has_value());
    auto seen = co_await read_run(*three);
    EXPECT_EQ(seen.out, "out\n");
    EXPECT_EQ(seen.err, "err\n");
    CO_ASSERT_TRUE(seen.last.has_value());
    const auto* exit = std::get_if<proto::run_event::Exit>(&*seen.last);
    CO_ASSERT_TRUE(exit != nullptr);
    EXPECT_EQ(exit->code, std::optional<std::int32_t>(3));
    EXPECT_TRUE(co_await eventually([&] { return machine.has_record("\"Exec\"", "\"Ok\":\"exit 3\""); }));
    EXPECT_TRUE(machine.has_record("\"Exec\"", "\"Ok\":\"started\""));

    auto cat = co_await start_run(*conn, run_of("tr a-z A-Z"), "shout\n", true);
    CO_ASSERT_TRUE(cat.has_value());
    auto upper = co_await read_run(*cat);
    EXPECT_EQ(upper.out, "SHOUT\n");

    auto signalled = co_await start_run(*conn, run_of("kill -TERM $$"), "", true);
    CO_ASSERT_TRUE(signalled.has_value());
    auto by_signal = co_await read_run(*signalled);
    CO_ASSERT_TRUE(by_signal.last.has_value());
    const auto* no_code = std::get_if<proto::run_event::Exit>(&*by_signal.last);
    CO_ASSERT_TRUE(no_code != nullptr);
    EXPECT_FALSE(no_code->code.has_value());
    EXPECT_TRUE(co_await eventually([&] { return machine.has_record("\"Exec\"", "\"Ok\":\"killed by a signal\""); }));

    // The daemon's own program through the shell is the same as by exec:
    // the machine's own, on its state folder.
    auto own = co_await start_run(*conn, run_of("quorveld id"), "", true);
    CO_ASSERT_TRUE(own.has_value());
    auto own_id = co_await read_run(*own);
    EXPECT_EQ(own_id.out, crypto::format_endpoint_id(machine.id()) + "\n") << own_id.err;

    // A client that goes away stops its command.
    auto left = co_await start_run(*conn, run_of("echo pid=$$; sleep 60"), "", false);
    CO_ASSERT_TRUE(left.has_value());
    auto first = co_await proto::recv_frame<proto::RunEvent>(*left->recv);
    CO_ASSERT_TRUE(first.has_value());
    const auto* pid_line = std::get_if<proto::run_event::Stdout>(&*first);
    CO_ASSERT_TRUE(pid_line != nullptr);
    const int pid = number_in(pid_line->bytes, "pid=");
    CO_ASSERT_TRUE(pid > 0);
    conn->close(0, "gone");
    EXPECT_TRUE(co_await eventually([&] { return process_gone(pid); })) << pid;
    EXPECT_TRUE(co_await eventually(
        [&] { return machine.has_record("\"Exec\"", "\"Failed\":\"stopped: the device disconnected\""); }));
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

// A command line that outlives its daemon (a session of its own) and calls
// the daemon's program once `go` is there in `dir`, writing what it said to
// `said` there.
proto::AgentRequest own_id_after_go(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  return run_of("setsid sh -c 'cd " + d + " && for i in $(seq 1200); do [ -e go ] && break; sleep 0.05; done; " +
                "quorveld id > said.tmp 2>&1; mv said.tmp said' </dev/null >/dev/null 2>&1 &");
}

TEST(Commands, ACommandLineFromBeforeARestartStillFindsTheDaemonsOwnProgram) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    auto served = co_await serve_and_connect(world);
    auto& machine = served.machine;
    CO_ASSERT_TRUE(served.conn != nullptr);
    quorvel::testing::TempDir dir;
    auto started = co_await start_run(*served.conn, own_id_after_go(dir.path()), "", true);
    CO_ASSERT_TRUE(started.has_value());
    auto seen = co_await read_run(*started);
    if (!seen.last) ADD_FAILURE() << seen.err;
    CO_ASSERT_TRUE(seen.last.has_value());
    served.conn->close(0, "done");
    EXPECT_EQ(co_await machine.stop(), 0) << machine.err();
    machine.start_again();
    auto again = co_await admitted_connection(*served.peer.endpoint, machine.id());
    if (!again) ADD_FAILURE() << machine.fate();
    CO_ASSERT_TRUE(again != nullptr);
    again->close(0, "done");

    { std::ofstream(dir / "go").put('\n'); }
    CO_ASSERT_TRUE(co_await eventually([&] { return std::filesystem::exists(dir / "said"); }));
    // The id comes first; what follows is its name and addresses in the network.
    const std::string said = quorvel::testing::file_text(dir / "said");
    EXPECT_EQ(said.substr(0, 65), crypto::format_endpoint_id(machine.id()) + "\n") << said;
    EXPECT_EQ(co_await machine.stop(), 0) << machine.err();
    co_await world.stop();
  });
}

proto::AgentRequest as_build(proto::AgentRequest inner) {
  proto::agent_request::AsAccount wrapped;
  wrapped.account = "build";
  wrapped.request = std::make_unique<proto::AgentRequest>(std::move(inner));
  return wrapped;
}
proto::AgentRequest exec_as_build() { return as_build(exec_of({"id"})); }
proto::AgentRequest run_as_build() { return as_build(run_of("id")); }
proto::AgentRequest shell_as_build() {
  return as_build(proto::agent_request::Shell{80, 24, std::nullopt, std::nullopt});
}

TEST(Commands, ARequestForAnAccountTheNetworkDoesNotGiveIsRefusedWithTheChoosersText) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    auto served = co_await serve_and_connect(world);
    auto& machine = served.machine;
    auto& conn = served.conn;
    CO_ASSERT_TRUE(conn != nullptr);
    const std::string text = "commands are refused: no use gives this machine the account build";
    auto exec = co_await ask_agent(*conn, exec_as_build());
    const auto* exec_refused = refusal(exec);
    CO_ASSERT_TRUE(exec_refused != nullptr);
    EXPECT_EQ(exec_refused->code, proto::ErrorCode::SpawnFailed);
    EXPECT_EQ(exec_refused->message, text);
    auto streamed = co_await ask_agent(*conn, run_as_build());
    const auto* run_refused = refusal(streamed);
    CO_ASSERT_TRUE(run_refused != nullptr);
    EXPECT_EQ(run_refused->message, text);
    EXPECT_TRUE(machine.has_record("\"Exec\"", "\"Refused\":\"" + text));
    auto shell = co_await ask_agent(*conn, shell_as_build());
    const auto* shell_refused = refusal(shell);
    CO_ASSERT_TRUE(shell_refused != nullptr);
    EXPECT_EQ(shell_refused->code, proto::ErrorCode::SpawnFailed);
    EXPECT_EQ(shell_refused->message, text);
    EXPECT_TRUE(machine.has_record("\"ShellStart\"", "\"Failed\":\"" + text));
    conn->close(0, "done");
    const int status = co_await machine.stop();
    EXPECT_EQ(status, 0) << machine.err();
    co_await world.stop();
  });
}

// Commands run as "backup" everywhere, sqlcmd as "sql"; the machine itself
// keeps the agent's own account for everything else.
std::vector<std::uint8_t> accounts_for(const proto::EndpointId& machine) {
  using namespace proto::run_as_scope;
  mesh::rules::RunAsPolicy policy;
  policy.accounts.push_back({"backup", proto::account_logon::WithoutPassword{"NT AUTHORITY\\NETWORK SERVICE"}, 0});
  policy.accounts.push_back({"sql", proto::account_logon::WithPassword{"CORP\\svc-sql"}, 1});
  policy.uses.push_back({All{}, {}, std::string("backup")});
  policy.uses.push_back({All{}, {"sqlcmd"}, std::string("sql")});
  policy.uses.push_back({Machine{machine}, {}, std::nullopt});
  return mesh::rules::encode_run_as_part(policy);
}

proto::AgentRequest as_backup() {
  proto::agent_request::AsAccount wrapped;
  wrapped.account = "backup";
  wrapped.request = std::make_unique<proto::AgentRequest>(exec_of({"id"}));
  return wrapped;
}
const std::string admin_name = "admin";
const std::string windows_only = "accounts for commands work on Windows machines only";
const std::string sql_refused = "commands are refused: " + windows_only + " (chosen: sql)";
const std::string backup_refused = "commands are refused: no use gives this machine the account backup";
proto::AgentRequest info_request() { return proto::agent_request::Info{}; }
proto::AgentRequest id_command() { return exec_of({"id"}); }
proto::AgentRequest sqlcmd() { return exec_of({"/opt/mssql-tools/bin/SQLCMD.exe", "-?"}); }

TEST(Commands, AMachineGivenAccountsRunsWhatKeepsTheAgentsOwnAndRefusesWhatNamesAnAccount) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    auto served = co_await serve_and_connect(world);
    auto& machine = served.machine;
    auto& conn = served.conn;
    CO_ASSERT_TRUE(conn != nullptr);
    {
      auto locked = world.server().lock_store();
      CO_ASSERT_TRUE(
          store::store_set_run_as_policy(locked, world.network, accounts_for(machine.id()), admin_name, 1).has_value());
    }
    server::announce_change(world.server(), world.network);
    // The report lists the one account that the machine's choice names.
    std::optional<proto::Report> report;
    const bool reported = co_await eventually([&] {
      auto locked = world.server().lock_store();
      auto reports = store::store_run_as_reports(locked, world.network);
      if (!reports) return false;
      for (const auto& [id, r] : *reports)
        if (id == machine.id() && !r.accounts.empty()) report = r;
      return report.has_value();
    });
    if (!reported) ADD_FAILURE() << machine.err();
    CO_ASSERT_TRUE(reported);
    CO_ASSERT_EQ(report->accounts.size(), 1u);
    EXPECT_EQ(report->accounts[0].name, std::string("sql"));
    EXPECT_EQ(report->accounts[0].problem, std::optional<std::string>(windows_only));
    EXPECT_FALSE(report->problem);

    auto own = co_await ask_agent(*conn, id_command());
    const auto* ran = exec_result(own);
    if (!ran) ADD_FAILURE() << (refusal(own) ? refusal(own)->message : std::string("no answer"));
    CO_ASSERT_TRUE(ran != nullptr);
    EXPECT_EQ(ran->exit_code, std::optional<std::int32_t>(0));

    auto named = co_await ask_agent(*conn, sqlcmd());
    const auto* refused = refusal(named);
    CO_ASSERT_TRUE(refused != nullptr);
    EXPECT_EQ(refused->code, proto::ErrorCode::SpawnFailed);
    EXPECT_EQ(refused->message, sql_refused);

    // The agent tells peers the same report.
    auto info = co_await ask_agent(*conn, info_request());
    const auto* told = info ? std::get_if<proto::agent_answer::Info>(&*info) : nullptr;
    CO_ASSERT_TRUE(told != nullptr);
    CO_ASSERT_TRUE(told->info.run_as.has_value());
    EXPECT_EQ(told->info.run_as->accounts, report->accounts);

    auto overruled = co_await ask_agent(*conn, as_backup());
    const auto* not_given = refusal(overruled);
    CO_ASSERT_TRUE(not_given != nullptr);
    EXPECT_EQ(not_given->message, backup_refused);
    conn->close(0, "done");
    EXPECT_EQ(co_await machine.stop(), 0) << machine.err();
    co_await world.stop();
  });
}

// The admin's next version of the signed rules, whose run-as part is `run_as`.
Task<Result<void>> sign_run_as(World& world, const WorldDevice& admin, std::vector<std::uint8_t> run_as) {
  return quorvel::testing::propose_next_rules(
      world, admin, [run_as = std::move(run_as)](mesh::rules::Document& d) { d.run_as = run_as; });
}

TEST(Commands, TheSignedRulesAccountsForCommandsTakeEffectOnTheMachineWithTheirNextVersion) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    Office o = co_await office(world);
    auto served = co_await serve_signed_machine(world, o, {}, "quorveld");
    CO_ASSERT_TRUE(served.has_value());
    ServedMachine& machine = *served;
    auto conn = co_await admitted_connection(*o.alice.endpoint, machine.id());
    CO_ASSERT_TRUE(conn != nullptr);
    auto before = co_await ask_agent(*conn, sqlcmd());
    const auto* not_yet = refusal(before);
    EXPECT_TRUE(not_yet == nullptr || not_yet->message.find("commands are refused") == std::string::npos)
        << not_yet->message;

    auto signed_part = co_await sign_run_as(world, o.alice, accounts_for(machine.id()));
    if (!signed_part) ADD_FAILURE() << signed_part.error().text();
    CO_ASSERT_TRUE(signed_part.has_value());
    const bool applied = co_await eventually(
        [&] { return machine.err().find("the accounts for commands changed accounts=1") != std::string::npos; });
    if (!applied) ADD_FAILURE() << machine.err();
    CO_ASSERT_TRUE(applied);
    auto own = co_await ask_agent(*conn, id_command());
    const auto* ran = exec_result(own);
    if (!ran) ADD_FAILURE() << (refusal(own) ? refusal(own)->message : std::string("no answer"));
    CO_ASSERT_TRUE(ran != nullptr);
    EXPECT_EQ(ran->exit_code, std::optional<std::int32_t>(0));
    auto named = co_await ask_agent(*conn, sqlcmd());
    const auto* refused = refusal(named);
    CO_ASSERT_TRUE(refused != nullptr);
    EXPECT_EQ(refused->message, sql_refused);
    conn->close(0, "done");
    EXPECT_EQ(co_await machine.stop(), 0) << machine.err();
    co_await world.stop();
  });
}

TEST(Commands, APeerThatLosesExecAtTheControlServerHasItsCommandsStoppedWithinTwoSeconds) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    Office o = co_await office(world);
    auto machine = co_await serve_machine(world, std::move(o.nas));
    CO_ASSERT_TRUE(co_await until_online(world, machine));
    auto conn = co_await admitted_connection(*o.carol.endpoint, machine.id());
    CO_ASSERT_TRUE(conn != nullptr);

    struct Answered {
      std::atomic<bool> done{false};
      Result<proto::AgentAnswer> answer = fail("none");
    };
    auto answered = std::make_shared<Answered>();
    auto asking = [](std::shared_ptr<p2p::Connection> c, std::shared_ptr<Answered> out) -> Task<void> {
      out->answer = co_await ask_agent(*c, long_sleep());
      out->done.store(true);
    };
    boost::asio::co_spawn(ex, asking(conn, answered), boost::asio::detached);
    auto streamed = co_await start_run(*conn, run_of("echo running; sleep 60"), "", false);
    CO_ASSERT_TRUE(streamed.has_value());
    auto first = co_await proto::recv_frame<proto::RunEvent>(*streamed->recv);
    CO_ASSERT_TRUE(first.has_value());
    co_await sleep_ms(300);
    EXPECT_FALSE(answered->done.load());

    {
      auto locked = world.server().lock_store();
      const auto rules = store::store_rules(locked, world.network);
      CO_ASSERT_TRUE(rules.has_value());
      for (const auto& rule : *rules)
        CO_ASSERT_TRUE(store::store_remove_rule(locked, world.network, rule.id).has_value());
      auto added = store::store_add_rule(locked, world.network, shell_and_read(o.carol.name, machine.device.name));
      CO_ASSERT_TRUE(added.has_value());
    }
    const auto removed = std::chrono::steady_clock::now();
    server::announce_change(world.server(), world.network);

    auto seen = co_await read_run(*streamed);
    EXPECT_LT(std::chrono::steady_clock::now() - removed, std::chrono::seconds(2));
    CO_ASSERT_TRUE(seen.last.has_value());
    const auto* failed = std::get_if<proto::run_event::Failed>(&*seen.last);
    CO_ASSERT_TRUE(failed != nullptr);
    EXPECT_EQ(failed->reason, "stopped: this device lost the exec permission on this machine");

    CO_ASSERT_TRUE(co_await eventually([&] { return answered->done.load(); }, std::chrono::seconds(2)));
    const auto* forbidden = refusal(answered->answer);
    CO_ASSERT_TRUE(forbidden != nullptr);
    EXPECT_EQ(forbidden->code, proto::ErrorCode::Forbidden);
    EXPECT_EQ(forbidden->message, "stopped: this device lost the exec permission on this machine");
    EXPECT_NE(machine.err().find("command stopped: the device lost the exec permission peer=" + hex(o.carol.id())),
              std::string::npos);
    conn->close(0, "done");
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

}  // namespace
}  // namespace quorvel::daemon::testing
