// A machine's state folder copied to another computer (a cloned disk or VM
// image) and run there: two quorveld processes with one key. The control
// plane serves the one it served first, refuses the copy and says so; the
// copy says so and leaves the relays to the original, which keeps the
// network's work and its audit trail whole; once the original is gone the
// copy is served, on the relays again.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/tests/log_capture.hpp"
#include "base/tests/temp_dir.hpp"
#include "control/world/control_watch.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "p2p/relay/server.hpp"
#include "proto/control_stream.hpp"

namespace quorvel::daemon::testing {
namespace {

namespace fs = std::filesystem;
using p2p::testing::run;
using quorvel::testing::ControlWatch;
using quorvel::testing::Office;
using quorvel::testing::office;

proto::AgentRequest stat_of(std::string path) { return proto::agent_request::Stat{std::move(path)}; }

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Reads the watch until its newest list of devices with a key on two
// computers passes `pred`.
template <class Pred>
Task<std::optional<std::vector<proto::watch_event::Twin>>> twins_until(ControlWatch& watch, const Pred& pred) {
  for (;;) {
    auto event = co_await with_timeout(test_guard, watch.next());
    if (!event) co_return std::nullopt;
    if (const auto* twins = std::get_if<proto::watch_event::Twins>(&*event); twins && pred(twins->twins))
      co_return twins->twins;
  }
}

TEST(ClonedMachine, TheCopyIsRefusedAndToldAndTheOriginalKeepsTheNetworkUntilItIsGone) {
  run([](auto ex) -> Task<void> {
    quorvel::testing::LogCapture control_log("quorvel_control", "warn");
    CO_ASSERT_TRUE(control_log.ok());
    World world(ex);
    co_await world.ready();
    Office o = co_await office(world);
    auto original = co_await serve_machine(world, std::move(o.nas));
    CO_ASSERT_TRUE(co_await until_online(world, original));
    auto watch = co_await ControlWatch::open(ex, o.alice, quorvel::testing::info_of("laptop"));
    CO_ASSERT_TRUE(watch.has_value());
    const proto::EndpointId id = original.id();

    quorvel::testing::TempDir elsewhere;
    const fs::path copy_state = elsewhere.path() / "nas";
    copy_state_folder(original.device.state, copy_state);
    const std::map<std::string, std::string> env{{"SPDLOG_LEVEL", "\x01unset"}};
    auto copy = std::make_unique<quorvel::testing::Program>(
        elsewhere.path(), std::vector<std::string>{"--state-dir", copy_state.string(), "run"}, env, "quorveld");

    // The copy is told why it is refused, and what to do.
    const bool told = co_await eventually([&] { return contains(copy->err(), proto::key_in_use_elsewhere_text); });
    EXPECT_TRUE(told) << copy->err();
    CO_ASSERT_TRUE(told);
    EXPECT_TRUE(contains(copy->err(), "join the copy as a machine of its own")) << copy->err();
    EXPECT_FALSE(contains(copy->err(), "online at the control plane")) << copy->err();
    // So are the control plane's log, the network's admins and the original.
    const auto some = [](const auto& twins) { return !twins.empty(); };
    const auto none = [](const auto& twins) { return twins.empty(); };
    const auto listed = co_await twins_until(*watch, some);
    CO_ASSERT_TRUE(listed.has_value());
    CO_ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().device, id);
    EXPECT_NE(listed->front().served, listed->front().refused);
    EXPECT_EQ(control_log.count("the key of nas runs on two computers, at " + listed->front().served + " and at " +
                                listed->front().refused),
              1u);
    EXPECT_TRUE(co_await eventually(
        [&] { return contains(original.err(), "sees this machine's key in use on another computer too"); }))
        << original.err();
    EXPECT_EQ(world.server().inner().presence.count(id), 1u);

    // The copy has left the relay to the original: once the original is back
    // there, nobody takes another's place (the two would, every second or two).
    bool settled = false;
    for (int round = 0; round < 6 && !settled; ++round) {
      const auto admitted = world.relay().stats().devices_admitted;
      co_await sleep_ms(3000);
      settled = world.relay().stats().devices_admitted == admitted;
    }
    EXPECT_TRUE(settled) << "the two push each other out of the relay";
    // ... and what Carol asks of nas reaches the original, each time.
    for (int i = 0; i < 6; ++i) {
      auto conn = co_await admitted_connection(*o.carol.endpoint, id);
      CO_ASSERT_TRUE(conn != nullptr);
      const std::string path = "/twin-" + std::to_string(i);
      auto answer = co_await ask_agent(*conn, stat_of(path));
      EXPECT_TRUE(answer.has_value());
      conn->close(0, "done");
      EXPECT_TRUE(original.has_record(path)) << "request " << i;
    }
    EXPECT_FALSE(contains(quorvel::testing::file_text(copy_state / "audit.log"), "/twin-"));
    // Nothing of the copy's audit trail mixed with the original's.
    EXPECT_EQ(control_log.count("audit records differ from the stored copies"), 0u);
    EXPECT_EQ(control_log.count("the key of nas runs on two computers"), 1u) << "said once";

    // Once the original is gone the copy is served, on the relays again.
    EXPECT_EQ(co_await original.stop(), 0) << original.err();
    const auto cleared = co_await twins_until(*watch, none);
    EXPECT_TRUE(cleared.has_value());
    const bool served = co_await eventually([&] {
      return contains(copy->err(), "online at the control plane") && world.server().inner().presence.count(id) == 1;
    });
    EXPECT_TRUE(served) << copy->err();
    auto conn = co_await admitted_connection(*o.carol.endpoint, id);
    CO_ASSERT_TRUE(conn != nullptr);
    auto answer = co_await ask_agent(*conn, stat_of("/twin-copy"));
    EXPECT_TRUE(answer.has_value());
    conn->close(0, "done");
    EXPECT_TRUE(contains(quorvel::testing::file_text(copy_state / "audit.log"), "/twin-copy"));

    watch->end();
    copy->signal(SIGTERM);
    EXPECT_EQ(copy->wait(), 0) << copy->err();
    co_await world.stop();
  });
}

// A machine whose daemon was killed (a crash, a power cut) comes back from
// another port while its last watch is still open at the control plane: the
// same computer, not a copy. That watch does not answer, so it is closed,
// and the machine is served with no word of a copy.
TEST(ClonedMachine, AMachineBackAfterItsDaemonWasKilledIsServedAndNotTakenForACopy) {
  run([](auto ex) -> Task<void> {
    quorvel::testing::LogCapture control_log("quorvel_control", "warn");
    World world(ex);
    co_await world.ready();
    auto machine = co_await serve_machine(world, co_await world.join_machine("nas"));
    CO_ASSERT_TRUE(co_await until_online(world, machine));
    (void)co_await machine.stop(SIGKILL);
    EXPECT_EQ(world.server().inner().presence.count(machine.id()), 1u) << "the killed daemon's watch is still open";
    machine.start_again();
    const bool served = co_await eventually([&] {
      return contains(machine.err(), "online at the control plane") &&
             world.server().inner().presence.count(machine.id()) == 1;
    });
    EXPECT_TRUE(served) << machine.err();
    EXPECT_FALSE(contains(machine.err(), proto::key_in_use_elsewhere_text)) << machine.err();
    EXPECT_EQ(control_log.count("runs on two computers"), 0u);
    EXPECT_EQ(co_await machine.stop(), 0) << machine.err();
    co_await world.stop();
  });
}

}  // namespace
}  // namespace quorvel::daemon::testing
