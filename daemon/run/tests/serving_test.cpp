// `quorveld run` as a process against the test world: it comes online at
// the control plane, admits peers in the order permission, count, proof,
// follows the network's access rules and ends on SIGTERM.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/tests/resident.hpp"
#include "control/server/control_server.hpp"
#include "control/store/audit.hpp"
#include "control/store/connection_map.hpp"
#include "control/store/rules.hpp"
#include "control/store/run_as.hpp"
#include "control/store/server_settings.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "daemon/run/updates.hpp"
#include "daemon/state_files.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/control/fleet_updates.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/halves.hpp"
#include "proto/diag.hpp"
#include "mesh/membership.hpp"
#include "mesh/peer_proof.hpp"
#include "mesh/rules/draft.hpp"
#include "mesh/rules/next_version.hpp"
#include "mesh/trust/device_checks.hpp"
#include "p2p/proof.hpp"

namespace quorvel::daemon::testing {
namespace {

using p2p::testing::run;
using quorvel::testing::Office;
using quorvel::testing::office;

// The protocol name on which the peers below open their agent connections. The machine speaks
// version 4 under it: the denial test sends a request of version 3 and expects "agent speaks
// protocol 4, got 3", so that text and this name change together.
constexpr std::string_view plain_agent = "quorvel/agent/4";

// Builds a fresh world and machine for each of the two signals, because a machine that was stopped
// once cannot show the second ending. The time to come online is counted from the return of
// serve_machine. The time to end is counted from just before the signal until stop() has the
// status. stop() gives -1 for a program that outlives its limit, so the comparison with 0 catches
// that case too.
TEST(QuorveldRun, ComesOnlineWithinTwoSecondsAndEndsOnSigtermOrSigintWithStatusZero) {
  for (int signal : {SIGTERM, SIGINT}) {
    run([signal](auto ex) -> Task<void> {
      World world(ex);
      co_await world.ready();
      auto machine = co_await serve_machine(world, co_await world.join_machine("nas"));
      const auto started = std::chrono::steady_clock::now();
      // This wait runs under the 60 second guard, not under two seconds. A machine that needs five
      // seconds passes here and fails on the next line, where its log is printed with the failure.
      CO_ASSERT_TRUE(co_await until_online(world, machine));
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << machine.err();

      const auto stopping = std::chrono::steady_clock::now();
      const int status = co_await machine.stop(signal);
      EXPECT_EQ(status, 0) << machine.err();
      EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2)) << "signal " << signal;
      // Looks at the program's standard output, while the messages print its log from err(). The
      // id in the line ties the process to the key the machine joined with.
      EXPECT_NE(machine.program->out().find("serving as " + hex(machine.id())), std::string::npos);
      co_await world.stop();
    });
  }
}

// A membership without relays has none: no relays are built in to stand in.
TEST(QuorveldRun, AMembershipWithoutRelaysSaysItHasNone) {
  run([](auto ex) -> Task<void> {
    quorvel::testing::WorldOptions options;
    options.relay = false;
    World world(ex, options);
    co_await world.ready();
    auto machine = co_await serve_machine(world, co_await world.join_machine("nas"));
    CO_ASSERT_TRUE(co_await until_online(world, machine));
    EXPECT_EQ(co_await machine.stop(SIGTERM), 0) << machine.err();
    // The newlines on both sides make this a match of a whole line. A longer line that merely
    // contains "relays: none" would not count.
    EXPECT_NE(machine.program->out().find("\nrelays: none\n"), std::string::npos) << machine.program->out();
    co_await world.stop();
  });
}

// Start-up runs far more of the program than serving does: once it is over
// the daemon no longer maps most of its code (the idle daemon's memory).
TEST(QuorveldRun, OnceStartUpIsOverMostOfItsCodeIsNoLongerResident) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    auto machine = co_await serve_machine(world, co_await world.join_machine("nas"));
    CO_ASSERT_TRUE(co_await until_online(world, machine));
    const pid_t pid = machine.program->pid();
    quorvel::testing::CodeResidence code;
    // Read again and again, because the release may come some time after the machine is online.
    // `code` is declared outside the lambda so that the last reading is there for the message
    // below. Less than half must be resident: of 20000 KiB, 9999 pass (19998 < 20000) and 10000 do
    // not.
    const bool released = co_await eventually([&] {
      code = quorvel::testing::program_code(pid);
      return code.size_kib > 0 && code.resident_kib * 2 < code.size_kib;
    });
    EXPECT_TRUE(released) << code.resident_kib << " KiB of " << code.size_kib << " KiB resident\n" << machine.err();
    EXPECT_EQ(co_await machine.stop(), 0) << machine.err();
    co_await world.stop();
  });
}

// The first process must be online before the second starts, or the two would race for the state
// folder and either could be the one that is turned away. The second is a bare Program and not a
// ServedMachine, since it is expected to end by itself with status 1.
TEST(QuorveldRun, ASecondRunOnTheSameStateFolderSaysTheFirstRunsAndLeavesItOnline) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    auto machine = co_await serve_machine(world, co_await world.join_machine("nas"));
    const bool online = co_await until_online(world, machine);
    // The check is made twice on purpose: EXPECT_TRUE prints the machine's log, and CO_ASSERT_TRUE
    // then ends the body, as nothing below means anything for a machine that is not online.
    EXPECT_TRUE(online) << machine.err();
    CO_ASSERT_TRUE(online);
    quorvel::testing::Program second(machine.device.state,
                                     {"--state-dir", machine.device.state.string(), "run"}, {}, "quorveld");
    // Polls running() first, so that wait() is asked only about a program that has ended. If the
    // second run went on serving, the test fails here after the guard's time instead of hanging.
    CO_ASSERT_TRUE(co_await eventually([&] { return !second.running(); }));
    EXPECT_EQ(second.wait(), 1);
    // The compared text stops at "(process ", because the process number that follows differs from
    // run to run.
    EXPECT_NE(second.err().find("quorveld is already running with the state folder " +
                                machine.device.state.string() + " (process "),
              std::string::npos)
        << second.err();
    // The refusal must cost the first process nothing: it still runs, and the control plane still
    // counts its id as present. A second run that took over the machine's key or its place at the
    // control plane would show here.
    EXPECT_TRUE(machine.program->running());
    EXPECT_EQ(world.server().inner().presence.count(machine.id()), 1u);
    EXPECT_EQ(co_await machine.stop(), 0) << machine.err();
    co_await world.stop();
  });
}

// The machine is served without a prepare step, so the test gives it no trusted peers, and the
// stranger has nothing but a key of its own. That makes permission the check that fails, before
// connections are counted or a proof is asked for.
TEST(QuorveldRun, APeerWithoutPermissionIsClosedWith403AndRecordedAsRejected) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    auto machine = co_await serve_machine(world, co_await world.join_machine("nas"));
    CO_ASSERT_TRUE(co_await until_online(world, machine));

    WorldDevice stranger = world.device();
    EXPECT_EQ(co_await refusal_of(*stranger.endpoint, machine.id(), std::string(plain_agent)),
              "closed by peer: unauthorized (code 403)");
    // Waited for, since the peer can see the close before the record is in the log. Both texts
    // have to stand in one line of the log, so a rejection of some other device does not satisfy
    // it.
    EXPECT_TRUE(co_await eventually([&] { return machine.has_record("\"Rejected\"", hex(stranger.id())); }))
        << machine.err();
    EXPECT_NE(machine.err().find("rejected untrusted peer"), std::string::npos);
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

// The peer is in the machine's trusted peers, so the permission check passes and the count
// decides. The test fills all 96 places, sees the next connection turned away, ends one and
// expects the freed place to be given out again. With a changed limit, the loop, the messages and
// the test's name all have to follow.
TEST(QuorveldRun, The97thConnectionOfAPeerIsRefusedWith429AndOneMoreFitsAfterOneEnds) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    WorldDevice peer = world.device();
    auto machine = co_await serve_trusting(world, peer);

    // Every wait below is bounded and says what it waited for: a daemon
    // that died would otherwise leave the test waiting without a word.
    std::vector<std::shared_ptr<p2p::Connection>> open;
    // Opened one after another and kept in `open`, so that the connections stay up until the test
    // closes them. The failure text counts from 1: i = 95 is "connection 96 of 96".
    for (int i = 0; i < 96; ++i) {
      auto conn = co_await peer.endpoint->connect(machine.id(), std::string(plain_agent));
      // The error text has to be reported before the assertion, which ends the body without saying
      // why the connection failed. The same pair of lines appears wherever a bare assertion would
      // hide the reason.
      if (!conn) ADD_FAILURE() << "connection " << i + 1 << " of 96: " << conn.error().text() << "; " << machine.fate();
      CO_ASSERT_TRUE(conn.has_value());
      open.push_back(*conn);
    }
    // Each of them is served: the last one answers a question.
    auto asking = ask_agent(*open.back(), proto::agent_request::Info{});
    // A finished connect only shows that the handshake went through, and a refusal can still come
    // after it. An answer on the 96th connection shows that the machine admitted it.
    auto info = co_await with_timeout(test_guard, std::move(asking));
    if (!info) ADD_FAILURE() << "the 96th connection's question: " << info.error().text() << "; " << machine.fate();
    CO_ASSERT_TRUE(info.has_value());
    const auto* about = std::get_if<proto::agent_answer::Info>(&*info);
    CO_ASSERT_TRUE(about != nullptr);
    // The machine runs beside the test, so its way to the internet is the test's.
    const auto internet = mesh::internet_adapter();
    // Both sides may be empty: on a host without a way to the internet the two optionals are equal
    // and the test still passes. The name is looked at only when there is an adapter.
    EXPECT_EQ(about->info.internet, internet);
    if (internet) {
      EXPECT_FALSE(internet->name.empty());
    }

    EXPECT_EQ(co_await refusal_of(*peer.endpoint, machine.id(), std::string(plain_agent)),
              "closed by peer: too many connections (code 429)")
        << machine.fate();
    // The refused connection must be the new one. A machine that made room by dropping the oldest
    // would have a close reason here.
    EXPECT_FALSE(open.front()->close_reason()) << "the first 96 stay open";

    open.front()->close(0, "done");
    // Waits until the close is through before the pointer is erased, since the wait needs the
    // connection itself. From here on 95 connections are left in `open`.
    const auto first_closed = co_await closed_within(*open.front());
    EXPECT_TRUE(first_closed.has_value()) << "the close of the first connection never ended; " << machine.fate();
    open.erase(open.begin());
    // The daemon counts the closed one down when it sees the close.
    auto again = co_await admitted_connection(*peer.endpoint, machine.id());
    EXPECT_TRUE(again != nullptr) << "no connection let in after one of the 96 ended; " << machine.fate();
    if (again) open.push_back(again);
    for (auto& c : open) c->close(0, "done");
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

// Shows that access is checked during a connection's life and not only at its start. Carol gets in
// under the network's first rule, the rule is removed behind the open connection, and the machine
// has to close it by itself. Code and reason are those of a refused stranger, but the record says
// "Revoked" instead of "Rejected".
TEST(QuorveldRun, APeerThatLosesItsAccessAtTheControlPlaneIsDisconnectedAndRecordedAsRevoked) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    Office o = co_await office(world);
    // The machine's device is moved out of the office here, so from now on it is reached through
    // `machine` and no longer through o.nas. Names or ids needed from o.nas have to be taken
    // before this line.
    auto machine = co_await serve_machine(world, std::move(o.nas));
    CO_ASSERT_TRUE(co_await until_online(world, machine));

    // Carol's laptop may do everything here while the network allows all.
    auto conn = co_await admitted_connection(*o.carol.endpoint, machine.id());
    CO_ASSERT_TRUE(conn != nullptr);

    // The network's one rule goes: nobody may do anything here any more.
    {
      // The store's lock lives only as long as this block. No co_await stands inside it, so the
      // coroutine is not suspended with the lock held, and the lock is gone before the change is
      // announced.
      auto locked = world.server().lock_store();
      // The rules are read into a list of their own first and then removed by id, so the removals
      // do not disturb the loop.
      const auto rules = store::store_rules(locked, world.network);
      CO_ASSERT_TRUE(rules.has_value());
      for (const auto& rule : *rules)
        CO_ASSERT_TRUE(store::store_remove_rule(locked, world.network, rule.id).has_value());
    }
    // The rules were changed directly in the store and not by a request to the server, so the test
    // has to announce the change itself. The machine is expected to act on it while it runs.
    server::announce_change(world.server(), world.network);
    auto reason = co_await closed_within(*conn);
    CO_ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(reason->code, 403u);
    EXPECT_EQ(reason->reason, "unauthorized");
    EXPECT_TRUE(co_await eventually([&] { return machine.has_record("\"Revoked\"", hex(o.carol.id())); }))
        << machine.err();
    EXPECT_NE(machine.err().find("access revoked; disconnecting"), std::string::npos);
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

// Leaving is done by a second process on the same state folder while the first one serves. Unlike
// a second `run`, the `leave` command must succeed, and the serving process has to notice it and
// go on without a network instead of ending.
TEST(QuorveldRun, LeavingTheNetworkWhileTheMachineRunsTakesItOfflineAndShutsTheNetworksDevicesOut) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    Office o = co_await office(world);
    auto machine = co_await serve_machine(world, std::move(o.nas));
    CO_ASSERT_TRUE(co_await until_online(world, machine));
    auto conn = co_await admitted_connection(*o.carol.endpoint, machine.id());
    CO_ASSERT_TRUE(conn != nullptr);

    // The serving round after the leave has an endpoint of its own, on the
    // default relays: Carol's connection ends, and the control plane no
    // longer sees the machine.
    const auto left = quorvel::testing::run(machine.device.state,
                                            {"--state-dir", machine.device.state.string(), "leave"}, {}, "quorveld");
    if (left.status != 0) ADD_FAILURE() << left.err;
    CO_ASSERT_EQ(left.status, 0);
    EXPECT_TRUE(co_await eventually([&] { return world.server().inner().presence.count(machine.id()) == 0; }))
        << "still online at the control plane; " << machine.fate();
    EXPECT_TRUE(co_await closed_within(*conn)) << machine.fate();
    // Printed by the serving round that follows the leave, so it marks the point at which the
    // machine has finished the change. The checks after it look at that new state.
    EXPECT_TRUE(co_await eventually([&] {
      const std::string out = machine.program->out();
      return out.find("network: none") != std::string::npos;
    })) << machine.program->out();
    EXPECT_NE(machine.err().find("this machine left its network"), std::string::npos) << machine.err();
    EXPECT_TRUE(machine.program->running());
    // Asked a second time, now that the new round has begun: the first wait showed that the
    // machine went offline, this shows that the new round did not bring it back to the old control
    // plane.
    EXPECT_EQ(world.server().inner().presence.count(machine.id()), 0u);
    EXPECT_EQ(co_await machine.stop(), 0) << machine.err();
    co_await world.stop();
  });
}

TEST(QuorveldRun, TheHalfOfAnAdmittedConnectionReachesTheConnectionMapWhileTheNetworkKeepsReports) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    Office o = co_await office(world);
    // Only the reports setting is filled in. It is switched on before the machine starts, so the
    // machine serves in a network that keeps reports from the beginning and Carol's connection
    // cannot come too early to be reported.
    proto::control_request::ChangeSettings reports_on;
    reports_on.reports = true;
    CO_ASSERT_TRUE(co_await mesh::send_settings(real_clock(), *o.alice.endpoint, world.control_id(),
                                                mesh::control_answer_wait, reports_on));
    auto machine = co_await serve_machine(world, std::move(o.nas));
    CO_ASSERT_TRUE(co_await until_online(world, machine));

    auto conn = co_await admitted_connection(*o.carol.endpoint, machine.id());
    CO_ASSERT_TRUE(conn != nullptr);
    // Only the machine reports: the half of its side of Carol's connection.
    const proto::EndpointId carol = o.carol.id(), nas = machine.id();
    // Finds the half that the machine itself reported on its connection with Carol. The map may
    // hold the pair in either order, so both are tried: with nas as `a` the machine's half is
    // from_a, with Carol as `a` it is from_b. Entries whose other end is not a device are passed
    // over. A failed read and a missing half both give nothing, which the waits below take as "not
    // yet".
    auto machine_half = [&]() -> std::optional<proto::KeptHalf> {
      auto locked = world.server().lock_store();
      auto halves = store::store_list_halves(locked, world.network);
      if (!halves) return std::nullopt;
      for (const auto& c : *halves) {
        const auto* b = std::get_if<proto::other_end::Device>(&c.b);
        if (!b) continue;
        if (c.a == nas && b->id == carol && c.from_a) return c.from_a;
        if (c.a == carol && b->id == nas && c.from_b) return c.from_b;
      }
      return std::nullopt;
    };
    // The open state has to be seen before the connection is closed. If the close came first, the
    // map might go straight to Closed and this wait would run into its limit.
    EXPECT_TRUE(co_await eventually([&] {
      auto half = machine_half();
      return half && half->half.state == proto::HalfState::Open;
    })) << machine.err();
    // Its close is reported too.
    conn->close(0, "done");
    EXPECT_TRUE(co_await eventually([&] {
      auto half = machine_half();
      return half && half->half.state == proto::HalfState::Closed;
    })) << machine.err();
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

// Made outside a coroutine: g++ 12 cannot take a braced list of string
// literals inside one.
proto::AgentRequest remove_everything() {
  // The machine's record shows these three words joined, as "exec rm -rf /". Send this only where
  // the rules withhold exec or the request cannot be read, as in the test below: quorveld is a
  // real process on the host that runs the tests.
  return proto::agent_request::Exec{{"rm", "-rf", "/"}, std::nullopt, 0, 0};
}

proto::AgentRequest stat_of(std::string path) { return proto::agent_request::Stat{std::move(path)}; }

// An AsAccount request holds another request, which is why the inner one sits behind a pointer of
// its own. Applying this twice builds the nested form that the machine does not read.
proto::AgentRequest as_account(std::string account, proto::AgentRequest inner) {
  return proto::agent_request::AsAccount{std::move(account), std::make_unique<proto::AgentRequest>(std::move(inner))};
}

// Like shell_and_read in the header, but with the read bit alone, so that an exec request falls
// outside the rule. The devices are selected by name, not by id.
proto::RuleSpec read_rule(const std::string& from, const std::string& to) {
  return proto::RuleSpec{proto::selector::Device{from}, proto::selector::Device{to},
                         proto::Permissions{proto::Permissions::read}};
}

// One connection carries four requests that go differently: one the rules forbid, one they allow,
// one that cannot be read and one of an older protocol version. Each answer after the first also
// shows that the request before it did not end the connection. At the end the denial has to appear
// in the control plane's store as well as in the machine's own log.
TEST(QuorveldRun, ARequestThePeerMayNotMakeIsDeniedAndRecordedAndTheRecordsReachTheControlPlane) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    Office o = co_await office(world);
    {
      // Carol's laptop may only read on nas.
      auto locked = world.server().lock_store();
      // The rules are replaced before the machine starts, so no change has to be announced. It
      // also has to happen while o.nas is still in place, since the new rule takes its name.
      const auto rules = store::store_rules(locked, world.network);
      CO_ASSERT_TRUE(rules.has_value());
      for (const auto& rule : *rules)
        CO_ASSERT_TRUE(store::store_remove_rule(locked, world.network, rule.id).has_value());
      CO_ASSERT_TRUE(store::store_add_rule(locked, world.network, read_rule(o.carol.name, o.nas.name)).has_value());
    }
    auto machine = co_await serve_machine(world, std::move(o.nas));
    CO_ASSERT_TRUE(co_await until_online(world, machine));
    auto conn = co_await admitted_connection(*o.carol.endpoint, machine.id());
    CO_ASSERT_TRUE(conn != nullptr);

    auto denied = co_await ask_agent(*conn, remove_everything());
    CO_ASSERT_TRUE(denied.has_value());
    // A denial comes back as an answer holding an Error, not as a failed request. That is why
    // `denied` has a value here, while the nested request below has none.
    const auto* error = std::get_if<proto::agent_answer::Error>(&*denied);
    CO_ASSERT_TRUE(error != nullptr);
    EXPECT_EQ(error->body.code, proto::ErrorCode::Forbidden);
    EXPECT_EQ(error->body.message,
              "the network's access rules do not give this device the exec permission on this machine");
    // Looked for at once and without waiting: the test holds the machine to having the record in
    // its log by the time the peer has the answer.
    EXPECT_TRUE(
        machine.has_record("\"Denied\":{\"needed\":\"Exec\",\"request\":\"exec rm -rf /\"}", hex(o.carol.id())));

    // What the rules give is served, and its record says so.
    auto stat = co_await ask_agent(*conn, stat_of("/etc"));
    CO_ASSERT_TRUE(stat.has_value());
    const auto* answered = std::get_if<proto::agent_answer::Stat>(&*stat);
    CO_ASSERT_TRUE(answered != nullptr);
    EXPECT_EQ(answered->stat.kind, proto::FileKind::Dir);
    // The text stops after "Ok", so only the success is compared and not what the outcome holds.
    EXPECT_TRUE(machine.has_record("\"Stat\":{\"path\":\"/etc\",\"outcome\":{\"Ok\":", hex(o.carol.id())));
    // Accounts nested in each other do not read: the request ends without an
    // answer, and the connection goes on.
    auto nested = co_await ask_agent(*conn, as_account("ops", as_account("sql", remove_everything())));
    EXPECT_FALSE(nested.has_value());
    // An old client is told which protocol the agent speaks.
    auto old = co_await ask_agent(*conn, proto::agent_request::Info{}, 3);
    CO_ASSERT_TRUE(old.has_value());
    const auto* version = std::get_if<proto::agent_answer::Error>(&*old);
    CO_ASSERT_TRUE(version != nullptr);
    EXPECT_EQ(version->body.message, "agent speaks protocol 4, got 3");

    // The control plane asks for the machine's records on its watch and gets them.
    const bool shipped = co_await eventually([&] {
      auto locked = world.server().lock_store();
      // Only entries that came from this machine are asked for, and one denial among them is
      // enough. A failed query counts as "not yet". The lock is taken anew on each check, so the
      // server can store the records in between.
      store::AuditQuery query;
      query.source = machine.device.name;
      auto entries = store::store_query_audit(locked, world.network, query);
      if (!entries) return false;
      for (const auto& e : *entries)
        if (std::holds_alternative<proto::audit_event::Denied>(e.signed_.record.event)) return true;
      return false;
    });
    EXPECT_TRUE(shipped) << machine.err();
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

TEST(QuorveldRun, AConnectionIsServedAtMost32RequestsAtOnce) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    WorldDevice peer = world.device();
    auto machine = co_await serve_trusting(world, peer);
    auto conn = co_await peer.endpoint->connect(machine.id(), std::string(plain_agent));
    CO_ASSERT_TRUE(conn.has_value());
    // 32 requests that have sent only the length of their frame.
    const std::vector<std::uint8_t> length{0, 0, 0, 2}, info{4, 0};
    std::vector<p2p::QuicBiStream> waiting;
    for (int i = 0; i < 32; ++i) {
      auto stream = co_await (*conn)->open_bi_stream();
      CO_ASSERT_TRUE(stream.has_value());
      auto wrote = co_await write_all(*stream->send, length);
      CO_ASSERT_TRUE(wrote.has_value());
      // The streams are kept so that the unfinished requests stay open. The first of them is also
      // the one that is completed further down.
      waiting.push_back(std::move(*stream));
    }
    // Gives the machine time to take up all 32 requests. Without the pause the next question might
    // be read before they fill the places, and it would be answered too early.
    co_await sleep_ms(200);
    // The 33rd is not read while they wait...
    struct Asked {
      std::atomic<bool> done{false};
      bool info = false;
    };
    auto asked = std::make_shared<Asked>();
    // The coroutine gets the connection and the shared result as parameters and captures nothing.
    // It runs detached, so it can outlive this body when an assertion ends it early, and captures
    // or locals of the body would then be gone.
    auto asking = [](std::shared_ptr<p2p::Connection> c, std::shared_ptr<Asked> out) -> Task<void> {
      auto answer = co_await ask_agent(*c, proto::agent_request::Info{});
      // `info` is set before `done`, and `done` is atomic: whoever sees it true can read `info`.
      // Swapping the two lines would let the test read the result too early.
      out->info = answer && std::holds_alternative<proto::agent_answer::Info>(*answer);
      out->done.store(true);
    };
    boost::asio::co_spawn(ex, asking(*conn, asked), boost::asio::detached);
    // Nothing signals that a question is being held back, so the test gives it a full second in
    // which an answer would show up.
    co_await sleep_ms(1000);
    EXPECT_FALSE(asked->done.load());
    // ... and is once one of them is complete and answered.
    auto completed = co_await write_all(*waiting.front().send, info);
    CO_ASSERT_TRUE(completed.has_value());
    CO_ASSERT_TRUE(co_await eventually([&] { return asked->done.load(); }));
    EXPECT_TRUE(asked->info);
    (*conn)->close(0, "done");
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

// The network's relays change under a running machine. The same process has to begin a new serving
// round on the new relays, write them to its state folder and come online again, without being
// started anew.
TEST(QuorveldRun, WhenTheNetworkChangesItsRelaysTheMachineServesAgainOnTheNewOnes) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    auto machine = co_await serve_machine(world, co_await world.join_machine("nas"));
    CO_ASSERT_TRUE(co_await until_online(world, machine));
    {
      auto locked = world.server().lock_store();
      CO_ASSERT_TRUE(store::store_set_network_relays(locked, world.network, {world.relay_text()}, true).has_value());
    }
    server::announce_change(world.server(), world.network);
    // Two signs from two places are needed together: the log tells that a new round began, and the
    // standard output names the relays to use when the others do not answer.
    const bool again = co_await eventually([&] {
      return machine.err().find("serving again on the network's new relays") != std::string::npos &&
             machine.program->out().find("while none of them answers: ") != std::string::npos;
    });
    EXPECT_TRUE(again) << machine.err();
    auto membership = mesh::load_membership(machine.device.state);
    // Two questions in one: whether the file could be loaded, and whether it holds a membership at
    // all.
    CO_ASSERT_TRUE(membership && *membership);
    EXPECT_FALSE((*membership)->fallback.empty()) << "control.toml holds the new lists";
    CO_ASSERT_TRUE(co_await until_online(world, machine));
    EXPECT_EQ(co_await machine.stop(), 0) << machine.err();
    co_await world.stop();
  });
}

// Signed rules in which the network's admin recorded `device`'s post-quantum
// key: the first version, then one that binds the key.
Task<void> sign_with_pq_key_of(World& world, const WorldDevice& admin, const WorldDevice& device) {
  co_await world.sign(admin);
  auto keeper = world.keeper(admin);
  auto first = co_await mesh::sync_signed_rules(admin.client, *keeper);
  // This helper throws instead of asserting. An assertion would end only the helper, and the
  // calling test would go on with rules that were never signed; an exception ends the test's body
  // too.
  if (!first) throw std::runtime_error(first.error().text());
  auto draft = mesh::rules::begin_draft(**first, admin.id(), mesh::rules::unix_now_ms());
  if (!draft) throw std::runtime_error(draft.error().text());
  // Puts the device's own binding, made from its secret key, into the draft, which the admin's key
  // then signs as the next version. The test below also counts on this step having recorded the
  // key of the admin's own device.
  mesh::rules::record_pq_keys(*draft, admin.endpoint->secret_key(), true,
                              std::vector<proto::Binding>{mesh::own_binding(device.endpoint->secret_key())});
  auto next = mesh::rules::make_next_version(std::move(*draft), first->get(), admin.endpoint->secret_key());
  // Fails on an error as well as on an empty result, which would mean that the draft led to no new
  // version. The proposal below has the same two layers.
  if (!next || !*next) throw std::runtime_error("no second version");
  auto taken = co_await mesh::propose_rules(admin.client, *keeper, **first, **next);
  if (!taken || !*taken) throw std::runtime_error("the second version was not taken");
}

TEST(QuorveldRun, APeerWhoseRulesRecordAPostQuantumKeyAndThatDoesNotProveItIsClosedWith4033After10Seconds) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    Office o = co_await office(world);
    co_await sign_with_pq_key_of(world, o.alice, o.carol);
    auto machine = co_await serve_machine(world, std::move(o.nas));
    // Being online is not enough here: the machine might not have applied the second version yet,
    // and only that one records Carol's key. Connecting earlier would test a machine that asks her
    // for no proof.
    const bool applied = co_await eventually([&] {
      return machine.err().find("rules of the network checked and applied version=2") != std::string::npos;
    });
    CO_ASSERT_TRUE(applied);

    // Carol's laptop may do everything here, but sends no proof.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(co_await refusal_of(*o.carol.endpoint, machine.id(), std::string(plain_agent)),
              "closed by peer: no post-quantum proof (code 4033)");
    const auto waited = std::chrono::steady_clock::now() - started;
    // The clock starts before the connection is made, so the handshake is part of the time. The
    // lower bound fails a machine that refuses without waiting for a proof, the upper one a
    // machine that lets an unproven device linger.
    EXPECT_GE(waited, std::chrono::milliseconds(9500));
    EXPECT_LT(waited, std::chrono::seconds(20));
    // The machine writes its line once the connection is closed: it may come a little after the close.
    const std::string refused_line =
        "refused a device that did not prove its post-quantum key: the other device did not "
        "prove that it has its post-quantum key peer=" + hex(o.carol.id());
    EXPECT_TRUE(co_await eventually([&] { return machine.err().find(refused_line) != std::string::npos; }))
        << machine.err();
    // The event is the same one that a peer without permission gets. The line in the machine's log
    // is what tells the two refusals apart.
    EXPECT_TRUE(co_await eventually([&] { return machine.has_record("\"Rejected\"", hex(o.carol.id())); }));

    // Alice's laptop, whose key the admin's version recorded as well, proves it and is served.
    auto conn = co_await o.alice.endpoint->connect(machine.id(), std::string(plain_agent));
    CO_ASSERT_TRUE(conn.has_value());
    // The proof has to go out before the first question. Without it this connection would end the
    // way Carol's did.
    auto proved = co_await p2p::exchange_pq_proof(o.alice.endpoint->secret_key(), *conn, std::nullopt);
    CO_ASSERT_TRUE(proved.has_value());
    auto info = co_await ask_agent(**conn, proto::agent_request::Info{});
    EXPECT_TRUE(info.has_value() && std::holds_alternative<proto::agent_answer::Info>(*info));
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

TEST(QuorveldRun, AMemberComparesSignedRulesWithTheMachineAndAStrangerIsRefused) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    Office o = co_await office(world);
    auto served = co_await serve_signed_machine(world, o, {}, "quorveld");
    CO_ASSERT_TRUE(served.has_value());
    ServedMachine& machine = *served;

    // One question on a connection of its own: connect, prove the device's key, ask, close. The
    // answer is kept before the close and returned after it, so the connection is also closed when
    // the question failed. An error on the way comes back as the result instead of ending the
    // test.
    auto ask = [&](const WorldDevice& asker, proto::TrustRequest request) -> Task<Result<proto::TrustAnswer>> {
      auto conn = co_await asker.endpoint->connect(machine.id(), std::string(mesh::trust_protocol_name));
      if (!conn) co_return fail(std::move(conn).error());
      if (auto proved = co_await p2p::exchange_pq_proof(asker.endpoint->secret_key(), *conn, std::nullopt); !proved)
        co_return fail(std::move(proved).error());
      auto answer = co_await mesh::trust::ask_on_connection(**conn, request);
      (*conn)->close(0, "done");
      co_return answer;
    };
    auto state = co_await ask(o.carol, proto::trust_request::Versions{std::nullopt});
    CO_ASSERT_TRUE(state.has_value());
    const auto* versions = std::get_if<proto::trust_answer::State>(&*state);
    CO_ASSERT_TRUE(versions != nullptr);
    // The machine serves under the network's first signed version, so a member who names no
    // version of its own gets exactly one header.
    EXPECT_EQ(versions->state.headers.size(), 1u);
    EXPECT_TRUE(versions->state.directory.empty()) << "the list of people stays on the machine";
    EXPECT_FALSE(versions->state.more);

    // A stranger's two questions go on one connection: the machine compares
    // with one device at a time, and a second connection that comes before it
    // has seen the first one close is refused with 429.
    WorldDevice stranger = world.device();
    auto stranger_conn = co_await stranger.endpoint->connect(machine.id(), std::string(mesh::trust_protocol_name));
    CO_ASSERT_TRUE(stranger_conn.has_value());
    auto stranger_proved =
        co_await p2p::exchange_pq_proof(stranger.endpoint->secret_key(), *stranger_conn, std::nullopt);
    CO_ASSERT_TRUE(stranger_proved.has_value());
    auto refused =
        co_await mesh::trust::ask_on_connection(**stranger_conn, proto::trust_request::Versions{std::nullopt});
    // The refusal is an answer on the stream and not a close of the connection, which leaves the
    // connection usable for the stranger's second question.
    CO_ASSERT_TRUE(refused.has_value());
    const auto* no = std::get_if<proto::trust_answer::Refused>(&*refused);
    CO_ASSERT_TRUE(no != nullptr);
    EXPECT_EQ(no->error.code, proto::ControlErrorCode::Forbidden);
    EXPECT_EQ(no->error.message, "this device is not in the network");
    // The asker claims version 7 while the machine holds the first, so the machine answers that it
    // is behind. A stranger gets this answer too, although the question before it was refused.
    auto ahead =
        co_await mesh::trust::ask_on_connection(**stranger_conn, proto::trust_request::Versions{std::uint64_t{7}});
    (*stranger_conn)->close(0, "done");
    CO_ASSERT_TRUE(ahead.has_value());
    EXPECT_TRUE(std::holds_alternative<proto::trust_answer::Behind>(*ahead));
    // The watch, a refusal of a waiting device and the ticket are the
    // control plane's to answer; one connection carries the three (the
    // machine compares with one device at a time).
    auto member_conn = co_await o.carol.endpoint->connect(machine.id(), std::string(mesh::trust_protocol_name));
    CO_ASSERT_TRUE(member_conn.has_value());
    auto member_proved = co_await p2p::exchange_pq_proof(o.carol.endpoint->secret_key(), *member_conn, std::nullopt);
    CO_ASSERT_TRUE(member_proved.has_value());
    for (proto::TrustRequest request : {proto::TrustRequest{proto::trust_request::Watch{std::nullopt}},
                                        proto::TrustRequest{proto::trust_request::Refuse{o.carol.id()}},
                                        proto::TrustRequest{proto::trust_request::NewTicket{}}}) {
      // Used in the failure messages only. It is the position of the request's type within
      // TrustRequest, not its place in this list.
      const std::size_t index = request.index();
      auto other = co_await mesh::trust::ask_on_connection(**member_conn, request);
      if (!other) ADD_FAILURE() << index << ": " << other.error().text();
      CO_ASSERT_TRUE(other.has_value());
      const auto* only = std::get_if<proto::trust_answer::Refused>(&*other);
      if (!only) ADD_FAILURE() << index << ": " << proto::diag_text(*other);
      CO_ASSERT_TRUE(only != nullptr);
      // Carol is a member, so the code is Invalid and not Forbidden: the question is turned away
      // because of where it was asked, not because of who asks.
      EXPECT_EQ(only->error.code, proto::ControlErrorCode::Invalid) << index;
      EXPECT_EQ(only->error.message, "only the control plane answers this") << index;
    }
    (*member_conn)->close(0, "done");
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

// An asker may stop a question's stream as soon as it sent the question,
// or once it read the answer and before the answer's end arrived: that
// question is done, and the next one on the connection is answered, for a
// stranger within its two questions as for a member.
TEST(QuorveldRun, AQuestionWhoseStreamTheAskerStopsLeavesTheNextAnswered) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    Office o = co_await office(world);
    auto served = co_await serve_signed_machine(world, o, {}, "quorveld");
    CO_ASSERT_TRUE(served.has_value());
    ServedMachine& machine = *served;
    WorldDevice stranger = world.device();
    // Takes the stranger first and the member second, each on a connection of its own. The
    // stranger's case is the tighter one, since the stopped question and the one after it use up
    // its two questions.
    for (const WorldDevice* asker : {&stranger, &o.carol}) {
      const bool member = asker == &o.carol;
      auto conn = co_await asker->endpoint->connect(machine.id(), std::string(mesh::trust_protocol_name));
      CO_ASSERT_TRUE(conn.has_value());
      CO_ASSERT_TRUE(co_await p2p::exchange_pq_proof(asker->endpoint->secret_key(), *conn, std::nullopt));
      // The question, and the stream stopped at once.
      auto stream = co_await (*conn)->open_bi_stream();
      CO_ASSERT_TRUE(stream.has_value());
      const proto::TrustRequest first = proto::trust_request::Versions{std::nullopt};
      // Written by hand, because ask_on_connection would wait for the answer and gives no hold on
      // the stream. The question is sent whole and its sending side finished before the receiving
      // side is stopped, so the machine has a complete question and meets the stop only when it
      // answers.
      CO_ASSERT_TRUE(co_await proto::write_frame(*stream->send, proto::encode_body(first)));
      CO_ASSERT_TRUE(co_await stream->send->finish());
      CO_ASSERT_TRUE(stream->recv->stop(0));
      auto next = co_await mesh::trust::ask_on_connection(**conn, proto::trust_request::Versions{std::uint64_t{7}});
      if (!next) ADD_FAILURE() << (member ? "member: " : "stranger: ") << next.error().text() << "\n" << machine.err();
      CO_ASSERT_TRUE(next.has_value());
      EXPECT_TRUE(std::holds_alternative<proto::trust_answer::Behind>(*next));
      (*conn)->close(0, "done");
    }
    // Looked at after both askers have had their second answer, when the machine has long passed
    // the stopped streams. A stopped stream must not be logged as a failed comparison.
    EXPECT_EQ(machine.err().find("comparing rules failed"), std::string::npos) << machine.err();
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

TEST(QuorveldRun, TheMachineReportsItsAccountsForCommandsToTheControlPlane) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    auto machine = co_await serve_machine(world, co_await world.join_machine("nas"));
    // Exactly one report is expected, and it must carry this machine's id. A store that cannot be
    // read counts as "not yet" and is read again.
    const bool reported = co_await eventually([&] {
      auto locked = world.server().lock_store();
      auto reports = store::store_run_as_reports(locked, world.network);
      return reports && reports->size() == 1 && reports->front().first == machine.id();
    });
    EXPECT_TRUE(reported) << machine.err();
    EXPECT_EQ(machine.err().find("did not take what commands run as here"), std::string::npos) << machine.err();
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

TEST(QuorveldRun, AnAdminsDeviceLearnsTheVersionAndUpdateStateAndAMemberIsRefusedWith403) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    Office o = co_await office(world);
    auto served = co_await serve_signed_machine(world, o, {}, "quorveld");
    CO_ASSERT_TRUE(served.has_value());
    ServedMachine& machine = *served;
    // Only the id is filled in, which is enough for the question to find the machine.
    proto::Device device;
    device.id = machine.id();

    // The test's program was not put there by the system package: it can
    // tell its state, and "update now" starts nothing.
    const proto::UpdateState cannot = proto::update_state::CannotUpdate{std::string(no_installer_text)};
    for (const bool now : {false, true}) {
      auto answer = co_await mesh::ask_device_upgrade(o.alice.client, device, now);
      if (!answer) ADD_FAILURE() << answer.error().text();
      CO_ASSERT_TRUE(answer.has_value());
      const auto* status = std::get_if<proto::upgrade_answer::Status>(&*answer);
      CO_ASSERT_TRUE(status != nullptr);
      // The number inside the version text and the separate build field have to agree, here both
      // 314.
      EXPECT_EQ(status->version, "0.5.0-beta (build 314)");
      EXPECT_EQ(status->build, 314u);
      EXPECT_EQ(status->state, cannot) << now;
    }
    // Checked after the loop, so it covers the question with `now` set: on a machine that cannot
    // update, even that one must leave no trace of an update being started.
    EXPECT_EQ(machine.err().find("asked to update"), std::string::npos);

    // Carol's device holds permissions on the machine but is no admin's device.
    auto refused = co_await mesh::ask_device_upgrade(o.carol.client, device, false);
    CO_ASSERT_FALSE(refused.has_value());
    // The refusal reaches the caller as an error with a fixed text of the mesh library, not as an
    // answer with a status.
    EXPECT_EQ(refused.error().text(), mesh::takes_no_updates_text);
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

// The office's machine under its signed rules, logging what becomes of
// the questions about updates (the info level of their door).
Task<std::optional<ServedMachine>> serve_logging_update_questions(World& world, Office& o) {
  // Sets the door's own log to info and keeps the rest quieter. Tests look here both for a line
  // and for its absence; at a higher level the absence would prove nothing, because the line could
  // not appear at all.
  const std::map<std::string, std::string> env{
      {"SPDLOG_LEVEL", "error,quorveld=info,quorvel_mesh=warn,quorvel_mesh::upgrade=info"}};
  co_return co_await serve_signed_machine(world, o, env, "quorveld");
}

TEST(QuorveldRun, AQuestionAboutUpdatesThatFailsIsLoggedWithItsPeer) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    Office o = co_await office(world);
    auto served = co_await serve_logging_update_questions(world, o);
    CO_ASSERT_TRUE(served.has_value());
    ServedMachine& machine = *served;
    // An admin's device that proves itself and then asks nothing readable.
    auto endpoint = o.alice.client.endpoint;
    auto conn = co_await endpoint->connect(machine.id(), std::string(mesh::upgrade_protocol));
    CO_ASSERT_TRUE(conn.has_value());
    auto proved = co_await mesh::prove_connection(endpoint, *conn);
    CO_ASSERT_TRUE(proved.has_value());
    auto stream = co_await (*conn)->open_bi_stream();
    CO_ASSERT_TRUE(stream.has_value());
    // write_frame puts these bytes into a proper frame, so the machine receives a whole message
    // and fails on its content, not on a stream that breaks off.
    const std::vector<std::uint8_t> junk{0x7f, 0x7f};
    auto written = co_await proto::write_frame(*stream->send, junk);
    CO_ASSERT_TRUE(written.has_value());
    (void)co_await stream->send->finish();
    const std::string line = "a question about updates failed: ";
    const std::string peer = "peer=" + crypto::format_endpoint_id(endpoint->id());
    // Works on one copy of the log, because the log grows between two calls and a position from
    // one copy means nothing in another. The peer has to stand on the same line as the failure:
    // with the line's end at 230, a peer found at 160 passes and one at 300, on a later line, does
    // not. A peer that is missing gives npos, which is never less than the end.
    EXPECT_TRUE(co_await eventually([&] {
      const std::string err = machine.err();
      const auto at = err.find(line);
      return at != std::string::npos && err.find(peer, at) < err.find('\n', at);
    })) << machine.err();
    (*conn)->close(0, "done");
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

// The door of quorvel/upgrade/1 answers 16 conversations at once: a 17th
// connection is closed at once with 429, and each conversation ends 15
// seconds after its place was taken, however it stands (408 "idle"); neither
// is logged, and the places are free again afterwards.
TEST(QuorveldRun, TheUpdateDoorAnswers16ConversationsAtOnceAndEndsEachAfter15Seconds) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    Office o = co_await office(world);
    auto served = co_await serve_logging_update_questions(world, o);
    CO_ASSERT_TRUE(served.has_value());
    ServedMachine& machine = *served;
    auto endpoint = o.alice.client.endpoint;
    using steady = std::chrono::steady_clock;

    // An admin's device that proves itself and then asks nothing. The
    // machine's own proof comes once it took a place for the connection.
    struct Held {
      std::shared_ptr<p2p::Connection> conn;
      // The test cannot see the moment when the machine takes a place, so it brackets it: `asked`
      // is read before the connection is made, `placed` after the machine's proof arrived. The
      // earliest allowed end is measured from `asked` and the latest from `placed`.
      steady::time_point asked, placed;
    };
    std::vector<Held> held;
    for (int i = 0; i < 16; ++i) {
      Held h;
      h.asked = steady::now();
      auto conn = co_await endpoint->connect(machine.id(), std::string(mesh::upgrade_protocol));
      if (!conn) ADD_FAILURE() << "connection " << i + 1 << ": " << conn.error().text() << "; " << machine.fate();
      CO_ASSERT_TRUE(conn.has_value());
      h.conn = *conn;
      auto proved = co_await p2p::exchange_pq_proof(endpoint->secret_key(), h.conn, std::nullopt);
      CO_ASSERT_TRUE(proved.has_value());
      auto machines_proof = co_await with_timeout(test_guard, p2p::read_pq_proof(*h.conn));
      if (!machines_proof) ADD_FAILURE() << "connection " << i + 1 << ": " << machines_proof.error().text();
      CO_ASSERT_TRUE(machines_proof.has_value());
      h.placed = steady::now();
      held.push_back(std::move(h));
    }
    // Has to come while all 16 places are taken, that is, before the first of them reaches its 15
    // seconds. If opening the connections took longer than that, a place would be free again and
    // this one would be let in.
    const std::string refused = co_await refusal_of(*endpoint, machine.id(), std::string(mesh::upgrade_protocol));

    std::vector<std::string> ends;
    for (auto& h : held) {
      auto reason = co_await closed_within(*h.conn);
      // The connections are awaited in the order in which they were opened, so the time for a
      // later one is read only once the earlier ones have ended. The upper bound of 25 seconds
      // leaves room for that.
      const auto at = steady::now();
      ends.push_back(reason ? reason->text() : "still open");
      EXPECT_GE(at - h.asked, std::chrono::milliseconds(14'900)) << "closed before its 15 seconds";
      EXPECT_LE(at - h.placed, std::chrono::seconds(25)) << "closed long after its 15 seconds";
    }
    // Places free again: a question is answered.
    proto::Device device;
    device.id = machine.id();
    auto answer = co_await mesh::ask_device_upgrade(o.alice.client, device, false);
    // Turns the three possible results into text, so that this outcome can stand in the same table
    // as the close reasons.
    const std::string after = !answer                                                          ? answer.error().text()
                              : std::holds_alternative<proto::upgrade_answer::Status>(*answer) ? "answered"
                                                                                               : "another answer";
    struct Outcome {
      const char* what;
      std::string got, expected;
    };
    // The outcomes are collected first and compared together, so one failed run shows all of them
    // and whether the refusal, the idle ends or the freed places went wrong.
    const Outcome outcomes[] = {
        {"a 17th connection while 16 are answered", refused, "closed by peer: too many connections (code 429)"},
        {"the first of the 16, after 15 seconds", ends.front(), "closed by peer: idle (code 408)"},
        {"the last of the 16, after 15 seconds", ends.back(), "closed by peer: idle (code 408)"},
        {"a question once they ended", after, "answered"},
    };
    for (const auto& each : outcomes) EXPECT_EQ(each.got, each.expected) << each.what << "; " << machine.fate();
    for (const auto& e : ends) EXPECT_EQ(e, "closed by peer: idle (code 408)");
    EXPECT_EQ(machine.err().find("a question about updates failed"), std::string::npos) << machine.err();
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

// A body that fails before world.stop() while quorveld is online: the test
// fails with the body's error, and what the world leaves behind (the
// machine's watch, holding it online) ends with the run time.
TEST(QuorveldRun, ABodyThatFailsBeforeTheWorldStopsFailsItsTestWhileTheMachineIsOnline) {
  // The whole run is wrapped, because the exception has to travel out of the coroutine and through
  // `run` before EXPECT_THROW can see it. If the machine does not come online, the body ends
  // without throwing and the test fails as well.
  const auto failing = [] {
    run([](auto ex) -> Task<void> {
      World world(ex);
      co_await world.ready();
      auto machine = co_await serve_machine(world, co_await world.join_machine("nas"));
      CO_ASSERT_TRUE(co_await until_online(world, machine));
      // Thrown with the machine online and neither machine.stop() nor world.stop() called. The
      // locals go in reverse order, the machine before the world, and nothing left running may
      // hang the run or replace this error.
      throw std::runtime_error("the body failed early");
    });
  };
  EXPECT_THROW(failing(), std::runtime_error);
}

}  // namespace
}  // namespace quorvel::daemon::testing
