// The shared agent clients against `quorveld run` as a process: a packed
// connection reached by endpoint id, a shell typed into and taken up again,
// a command with collected output and one streamed with its input, and a
// shell cut by a rule change, also one kept detached into a new serving
// round.

#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "control/server/control_server.hpp"
#include "control/store/rules.hpp"
#include "control/store/server_settings.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "mesh/session/agent_connection.hpp"
#include "mesh/session/agent_requests.hpp"

namespace quorvel::daemon::testing {
namespace {

using p2p::testing::run;
using quorvel::testing::Office;
using quorvel::testing::office;
namespace session = mesh::session;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Output of the shell until `wanted` shows, or the end.
Task<std::string> shell_until(session::ShellClient& shell, std::string wanted) {
  std::string seen;
  while (seen.find(wanted) == std::string::npos) {
    auto next = co_await with_timeout(test_guard, shell.next());
    if (!next || !*next) break;
    const auto* data = std::get_if<proto::shell_output::Data>(&**next);
    if (!data) break;
    seen.append(data->bytes.begin(), data->bytes.end());
  }
  co_return seen;
}

std::vector<std::string> echo_words() { return {"echo", "from", "exec"}; }

TEST(AgentClients, APackedConnectionCarriesAShellThatIsTakenUpAgainAndCommands) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    // Admitted once the machine has its trusted peers.
    auto served = co_await serve_and_connect(world);
    auto& peer = served.peer;
    auto& machine = served.machine;
    CO_ASSERT_TRUE(served.conn != nullptr);
    served.conn->close(0, "done");

    auto conn = co_await session::reach_agent(peer.endpoint, machine.id(), std::chrono::seconds(20));
    CO_ASSERT_TRUE(conn.has_value());
    EXPECT_EQ((*conn)->protocol(), session::packed_agent_protocol);

    auto shell = co_await session::ShellClient::open(**conn, 100, 30);
    CO_ASSERT_TRUE(shell.has_value());
    EXPECT_EQ(shell->detach_grace_secs, 300u);
    {
      auto done = co_await shell->type(bytes_of("stty size; echo sum-$((40+2))\n"));
      CO_ASSERT_TRUE(done.has_value());
    }
    const std::string seen = co_await shell_until(*shell, "sum-42");
    EXPECT_NE(seen.find("30 100"), std::string::npos) << seen;
    const std::uint64_t position = shell->position;
    {
      auto done = co_await shell->type(bytes_of("echo next-$((1+2))\n"));
      CO_ASSERT_TRUE(done.has_value());
    }
    // The terminal's echo of the line shows that it reached the machine: a
    // connection closed at once may drop input still on its way.
    co_await shell_until(*shell, "next-$((1+2))");
    (*conn)->close(0, "gone");

    auto again = co_await session::reach_agent(peer.endpoint, machine.id(), std::chrono::seconds(20));
    CO_ASSERT_TRUE(again.has_value());
    // Gone only once the machine has seen the connection end.
    Result<session::ShellClient> resumed = fail("not yet");
    for (int i = 0; i < 200; ++i) {
      resumed = co_await session::ShellClient::resume(**again, *shell->session_id, position, 100, 30);
      if (resumed) break;
      co_await sleep_ms(20);
    }
    CO_ASSERT_TRUE(resumed.has_value());
    EXPECT_EQ(resumed->resumed_from, position);
    EXPECT_EQ(resumed->lost_bytes, 0u);
    const std::string missed = co_await shell_until(*resumed, "next-3");
    EXPECT_NE(missed.find("next-3"), std::string::npos);
    {
      auto done = co_await resumed->close();
      CO_ASSERT_TRUE(done.has_value());
    }

    auto result = co_await session::exec_command(**again, echo_words());
    CO_ASSERT_TRUE(result.has_value());
    EXPECT_EQ(std::string(result->stdout.begin(), result->stdout.end()), "from exec\n");

    auto run = co_await session::RunClient::start(**again, "wc -c");
    CO_ASSERT_TRUE(run.has_value());
    {
      auto done = co_await run->write(bytes_of("12345"));
      CO_ASSERT_TRUE(done.has_value());
    }
    {
      auto done = co_await run->finish_input();
      CO_ASSERT_TRUE(done.has_value());
    }
    std::string out;
    std::optional<proto::RunEvent> last;
    for (;;) {
      auto event = co_await run->next();
      if (!event || !*event) break;
      if (const auto* o = std::get_if<proto::run_event::Stdout>(&**event)) {
        out.append(o->bytes.begin(), o->bytes.end());
        continue;
      }
      last = **event;
      break;
    }
    EXPECT_EQ(out, "5\n");
    CO_ASSERT_TRUE(last.has_value());
    EXPECT_TRUE(std::holds_alternative<proto::run_event::Exit>(*last));

    // An agent's refusal reads as its message, with its code.
    auto resume_gone = co_await session::ShellClient::resume(**again, *shell->session_id, 0, 80, 24);
    CO_ASSERT_TRUE(!resume_gone.has_value());
    EXPECT_EQ(resume_gone.error().text(), "unknown or expired session");
    const auto* body = session::refusal_of(resume_gone.error());
    CO_ASSERT_TRUE(body != nullptr);
    EXPECT_EQ(body->code, proto::ErrorCode::InvalidRequest);

    // A device the machine does not know is not reached.
    WorldDevice stranger = world.device();
    const WorldDevice nobody = world.device();
    auto refused = co_await session::reach_agent(stranger.endpoint, nobody.id(), std::chrono::seconds(2));
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_EQ(refused.error().text().rfind("connecting to ", 0) == 0 ||
                  refused.error().text().rfind("timed out connecting to ", 0) == 0,
              true)
        << refused.error().text();
    (*again)->close(0, "done");
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

// A flood of output that does not compress (the connection packs what
// does, and the window counts packed bytes) in a shell whose client reads
// at 1 MiB/s, slower than it comes, on a connection with the desktop
// terminal's window: the machine reads the terminal no further ahead of
// what went out than a little, so the prompt after Ctrl+C comes behind
// about the window's output, not behind megabytes that waited on the machine.
constexpr std::uint64_t terminal_window_bytes = 512 << 10;
constexpr std::uint64_t reader_bytes_per_s = 1 << 20;
TEST(AgentClients, CtrlCInAFloodReadSlowerThanItComesBringsThePromptBehindLittleMoreThanTheWindow) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    auto served = co_await serve_and_connect(world);
    auto& machine = served.machine;
    CO_ASSERT_TRUE(served.conn != nullptr);
    served.conn->close(0, "done");
    auto conn = co_await session::reach_agent(served.peer.endpoint, machine.id(), std::chrono::seconds(20),
                                            terminal_window_bytes);
    CO_ASSERT_TRUE(conn.has_value());
    auto shell = co_await session::ShellClient::open(**conn, 80, 24);
    CO_ASSERT_TRUE(shell.has_value());
    // The prompt as the shell prints it, which its echo of the line is not.
    const std::string prompt = "42-ready> ";
    {
      auto done = co_await shell->type(bytes_of("PS1='$((6*7))-ready> '\n"));
      CO_ASSERT_TRUE(done.has_value());
    }
    const std::string started = co_await shell_until(*shell, prompt);
    CO_ASSERT_TRUE(started.find(prompt) != std::string::npos);
    {
      auto done = co_await shell->type(bytes_of("base64 /dev/urandom\n"));
      CO_ASSERT_TRUE(done.has_value());
    }
    // The bytes and the text's last part; each frame is taken when the pace
    // allows.
    std::uint64_t bytes = 0;
    std::string tail;
    const auto begun = std::chrono::steady_clock::now();
    auto read_slowly = [&]() -> Task<bool> {
      auto next = co_await with_timeout(test_guard, shell->next());
      if (!next || !*next) co_return false;
      const auto* data = std::get_if<proto::shell_output::Data>(&**next);
      if (!data) co_return false;
      bytes += data->bytes.size();
      tail.append(data->bytes.begin(), data->bytes.end());
      if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
      const auto due = begun + std::chrono::microseconds(bytes * 1'000'000 / reader_bytes_per_s);
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
      if (wait.count() > 0) co_await sleep_ms(static_cast<int>(wait.count()));
      co_return true;
    };
    for (const auto flooded = begun + std::chrono::seconds(3); std::chrono::steady_clock::now() < flooded;)
      CO_ASSERT_TRUE(co_await read_slowly());
    CO_ASSERT_TRUE(bytes > reader_bytes_per_s * 2);
    const std::uint64_t at_ctrl_c = bytes;
    const auto sent = std::chrono::steady_clock::now();
    {
      auto done = co_await shell->type(bytes_of("\x03"));
      CO_ASSERT_TRUE(done.has_value());
    }
    tail.clear();
    // Long enough for a flood held on the machine to show as a late prompt
    // rather than as a test that hangs.
    const auto given_up = sent + std::chrono::seconds(20);
    while (tail.find(prompt) == std::string::npos && std::chrono::steady_clock::now() < given_up)
      CO_ASSERT_TRUE(co_await read_slowly());
    const auto behind = bytes - at_ctrl_c;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    // The window's packed bytes hold a little more output than that; then
    // what the machine read ahead and what the terminal itself holds.
    EXPECT_LT(behind, terminal_window_bytes * 3 / 2 + (512 << 10))
        << behind << " bytes came after the Ctrl+C, in " << took.count() << " ms";
    {
      auto done = co_await shell->close();
      CO_ASSERT_TRUE(done.has_value());
    }
    (*conn)->close(0, "done");
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

// A shell that its peer may no longer have (the rules kept other rights
// but not this one) is stopped, and its stream reset with 403: the peer
// learns that its access ended, not that the shell ended with some code.
TEST(AgentClients, AShellWhosePeerLostTheShellPermissionEndsRefusedNotWithAnExitCode) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    Office o = co_await office(world);
    auto machine = co_await serve_machine(world, std::move(o.nas));
    CO_ASSERT_TRUE(co_await until_online(world, machine));
    auto conn = co_await admitted_connection(*o.carol.endpoint, machine.id());
    CO_ASSERT_TRUE(conn != nullptr);
    auto shell = co_await session::ShellClient::open(*conn, 80, 24);
    CO_ASSERT_TRUE(shell.has_value());
    {
      auto done = co_await shell->type(bytes_of("echo up-$((40+2))\n"));
      CO_ASSERT_TRUE(done.has_value());
    }
    const std::string up = co_await shell_until(*shell, "up-42");
    EXPECT_NE(up.find("up-42"), std::string::npos) << up;
    {
      auto locked = world.server().lock_store();
      const auto rules = store::store_rules(locked, world.network);
      CO_ASSERT_TRUE(rules.has_value());
      for (const auto& rule : *rules)
        CO_ASSERT_TRUE(store::store_remove_rule(locked, world.network, rule.id).has_value());
      auto added = store::store_add_rule(
          locked, world.network,
          proto::RuleSpec{proto::selector::Device{o.carol.name}, proto::selector::Device{machine.device.name},
                          proto::Permissions{proto::Permissions::read}});
      CO_ASSERT_TRUE(added.has_value());
    }
    server::announce_change(world.server(), world.network);
    std::optional<proto::ShellOutput> last;
    Result<std::optional<proto::ShellOutput>> next = fail("nothing yet");
    for (;;) {
      next = co_await with_timeout(test_guard, shell->next());
      if (!next || !*next) break;
      last = **next;
    }
    EXPECT_FALSE(last && std::holds_alternative<proto::shell_output::Exit>(*last)) << "the shell told an exit code";
    CO_ASSERT_FALSE(next.has_value());
    EXPECT_NE(next.error().text().find("reset by peer (code 403)"), std::string::npos) << next.error().text();
    EXPECT_TRUE(co_await eventually([&] { return machine.has_record("\"Revoked\"", hex(o.carol.id())); }));
    conn->close(0, "done");
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

// A shell kept detached across a change of the network's relays (a new
// serving round) is still watched: its peer losing the shell permission
// before any connection of the new round ends it, with its record.
TEST(AgentClients, ADetachedShellKeptIntoANewServingRoundEndsWhenItsPeerLosesTheShellPermission) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    Office o = co_await office(world);
    auto machine = co_await serve_machine(world, std::move(o.nas));
    CO_ASSERT_TRUE(co_await until_online(world, machine));
    auto conn = co_await admitted_connection(*o.carol.endpoint, machine.id());
    CO_ASSERT_TRUE(conn != nullptr);
    auto shell = co_await session::ShellClient::open(*conn, 80, 24);
    CO_ASSERT_TRUE(shell.has_value());
    {
      auto done = co_await shell->type(bytes_of("echo pid-$$-$((6*7))\n"));
      CO_ASSERT_TRUE(done.has_value());
    }
    const std::string seen = co_await shell_until(*shell, "-42\r\n");
    const auto at = seen.rfind("pid-");
    CO_ASSERT_TRUE(at != std::string::npos);
    const pid_t pid = std::stoi(seen.substr(at + 4));
    conn->close(0, "detached");

    {
      auto locked = world.server().lock_store();
      CO_ASSERT_TRUE(store::store_set_network_relays(locked, world.network, {world.relay_text()}, true).has_value());
    }
    server::announce_change(world.server(), world.network);
    CO_ASSERT_TRUE(co_await eventually([&] {
      return machine.err().find("serving again on the network's new relays") != std::string::npos;
    }));
    CO_ASSERT_TRUE(co_await until_online(world, machine));
    EXPECT_EQ(::kill(pid, 0), 0) << "the shell is kept into the new round";

    allow_only(world, o.carol, machine.device, proto::Permissions::read);
    EXPECT_TRUE(co_await eventually([&] { return machine.has_record("\"Revoked\"", hex(o.carol.id())); }))
        << machine.err();
    EXPECT_TRUE(co_await eventually([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(1)))
        << "the shell still runs";
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

}  // namespace
}  // namespace quorvel::daemon::testing
