// Keep-awake and the log requests of `quorveld run` as a process, with a
// stand-in `systemd-inhibit` first on its PATH that records how it was
// called and holds the lock as long as its `cat` runs.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <string>

#include "daemon/run/keep_awake.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "mesh/session/agent_connection.hpp"
#include "mesh/session/agent_requests.hpp"

namespace quorvel::daemon::testing {
namespace {

using p2p::testing::run;
namespace session = mesh::session;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A folder with the stand-in; it fails with "no logind here" while the file
// "refuse" lies beside it.
std::filesystem::path stand_in_folder() {
  const auto dir = std::filesystem::temp_directory_path() / ("qv-inhibit-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream script(dir / "systemd-inhibit");
  script << "#!/bin/sh\n"
         << "dir=$(dirname \"$0\")\n"
         << "if [ -e \"$dir/refuse\" ]; then echo '  no logind here  ' >&2; exit 1; fi\n"
         << "printf '%s\\n' \"$@\" > \"$dir/args\"\n"
         << "echo $$ > \"$dir/pid\"\n"
         << "exec \"$5\"\n";
  script.close();
  std::filesystem::permissions(dir / "systemd-inhibit", std::filesystem::perms::owner_all);
  return dir;
}

std::map<std::string, std::string> path_with(const std::filesystem::path& dir) {
  return {{"PATH", dir.string() + ":" + std::getenv("PATH")}};
}

TEST(KeepAwake, OnHoldsTheLockAndIsRememberedOffEndsItAndAStoppedHoldOrAFailedOneIsTold) {
  run([](auto ex) -> Task<void> {
    const auto dir = stand_in_folder();
    World world(ex);
    co_await world.ready();
    auto served = co_await serve_and_connect(world, {}, path_with(dir));
    auto& peer = served.peer;
    auto& machine = served.machine;
    CO_ASSERT_TRUE(served.conn != nullptr);
    served.conn->close(0, "done");
    auto conn = co_await session::reach_agent(peer.endpoint, machine.id(), std::chrono::seconds(20));
    CO_ASSERT_TRUE(conn.has_value());

    auto asked = co_await session::keep_awake(**conn, std::nullopt);
    CO_ASSERT_TRUE(asked.has_value());
    EXPECT_FALSE(asked->on);
    EXPECT_FALSE(asked->problem.has_value());

    auto on = co_await session::keep_awake(**conn, true);
    CO_ASSERT_TRUE(on.has_value());
    EXPECT_TRUE(on->on);
    EXPECT_FALSE(on->problem.has_value()) << *on->problem;
    EXPECT_EQ(read_text(dir / "args"),
              "--what=idle:sleep:handle-lid-switch\n--who=Quorvel\n--why=Stay reachable\n--mode=block\ncat\n");
    EXPECT_TRUE(std::filesystem::exists(machine.device.state / "keep_awake"));
    EXPECT_TRUE(machine.has_record("\"Exec\""));

    // The system ends the hold: the next question tells so.
    const int held = std::atoi(read_text(dir / "pid").c_str());
    CO_ASSERT_TRUE(held > 0);
    ::kill(held, SIGKILL);
    // Its end reaches the daemon as soon as the kernel has it.
    co_await sleep_ms(200);
    auto stopped = co_await session::keep_awake(**conn, std::nullopt);
    CO_ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(stopped->on);
    EXPECT_EQ(stopped->problem, std::optional<std::string>("the system stopped it"));

    // A lock that cannot be taken leaves the reason of the last try.
    std::ofstream(dir / "refuse").close();
    auto refused = co_await session::keep_awake(**conn, true);
    CO_ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(refused->on);
    EXPECT_EQ(refused->problem, std::optional<std::string>("systemd-inhibit ended: no logind here"));
    EXPECT_NE(machine.err().find("the machine may go to sleep: systemd-inhibit ended: no logind here"),
              std::string::npos);
    std::filesystem::remove(dir / "refuse");

    auto off = co_await session::keep_awake(**conn, false);
    CO_ASSERT_TRUE(off.has_value());
    EXPECT_FALSE(off->on);
    EXPECT_FALSE(off->problem.has_value());
    EXPECT_FALSE(std::filesystem::exists(machine.device.state / "keep_awake"));

    // The choice is taken up again when the daemon starts.
    auto again = co_await session::keep_awake(**conn, true);
    CO_ASSERT_TRUE(again.has_value());
    std::filesystem::remove(dir / "args");
    (*conn)->close(0, "done");
    const int first_status = co_await machine.stop();
    EXPECT_EQ(first_status, 0) << machine.err();
    machine.program = std::make_unique<quorvel::testing::Program>(
        machine.device.state,
        std::vector<std::string>{"--state-dir", machine.device.state.string(), "run"}, path_with(dir), "quorveld");
    EXPECT_TRUE(co_await eventually([&] { return std::filesystem::exists(dir / "args"); })) << machine.err();
    // Stopped once it follows its network again: a daemon stopped while it
    // opens its watch at the control plane may crash on the way out (see the
    // daemon's control session), which is not what this test is about.
    EXPECT_TRUE(
        co_await eventually([&] { return machine.err().find("online at the control plane") != std::string::npos; }));

    std::filesystem::remove_all(dir);
    const int last_status = co_await machine.stop();
    EXPECT_EQ(last_status, 0) << machine.err();
    co_await world.stop();
  });
}

TEST(KeepAwake, AChoiceThatCannotBeRememberedSaysWhy) {
  const auto dir = std::filesystem::temp_directory_path() / ("qv-awake-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "keep_awake");
  // The marker's place is a folder, or lies in a folder that is not there.
  Awake folder(dir / "keep_awake");
  auto set = folder.set(true);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text(), "remembering the choice: Is a directory");
  Awake missing(dir / "gone" / "keep_awake");
  set = missing.set(true);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text(), "remembering the choice: No such file or directory");
  EXPECT_FALSE(missing.status().on);
  std::filesystem::remove_all(dir);
}

TEST(AgentLogs, TheDaemonsLogIsReadAndEmptied) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    auto served = co_await serve_and_connect(world);
    auto& machine = served.machine;
    auto& conn = served.conn;
    CO_ASSERT_TRUE(conn != nullptr);

    auto logs = co_await session::read_logs(*conn);
    CO_ASSERT_TRUE(logs.has_value());
    CO_ASSERT_TRUE(!logs->empty());
    const auto& own = logs->front();
    EXPECT_EQ(std::filesystem::path(own.path).filename(), "agent.log");
    EXPECT_GT(own.size, 0u);
    EXPECT_TRUE(own.modified.has_value());

    auto cleared = co_await session::clear_logs(*conn);
    CO_ASSERT_TRUE(cleared.has_value());
    CO_ASSERT_TRUE(!cleared->cleared.empty());
    EXPECT_TRUE(cleared->failed.empty());
    EXPECT_TRUE(co_await eventually(
        [&] { return machine.err().find("logs cleared: " + cleared->cleared.front()) != std::string::npos; }));
    EXPECT_LT(std::filesystem::file_size(own.path), own.size);
    conn->close(0, "done");
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

}  // namespace
}  // namespace quorvel::daemon::testing
