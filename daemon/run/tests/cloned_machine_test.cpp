// A machine's state folder copied to another computer (a cloned disk or VM
// image) and run there: two quorveld processes with one key, each in a
// network namespace of its own ("home" and "away", two computers with
// addresses of their own), the test's world in a third one between them.
// The control plane serves the one it served first and refuses the other
// while both run; both say where the other runs and what to do, and the
// network's watches list the key until one of them is gone. The refused
// one leaves the relays to the one served, which keeps the network's work
// and its audit trail whole, and is served once the other is gone, by
// itself, also where its ticket names the control plane by a relay alone
// and it is the original, refused for a copy that was started first. Needs
// root.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/tests/log_capture.hpp"
#include "base/tests/temp_dir.hpp"
#include "control/server/twin_keys.hpp"
#include "control/world/control_watch.hpp"
#include "mesh/control/control_client.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "daemon/run/tests/two_computers.hpp"
#include "p2p/relay/server.hpp"
#include "proto/control_stream.hpp"

namespace quorvel::daemon::testing {
namespace {

namespace fs = std::filesystem;
using p2p::testing::run;
using quorvel::testing::ControlWatch;
using quorvel::testing::Office;
using quorvel::testing::office;
using Steady = std::chrono::steady_clock;

#define NEEDS_ROOT() \
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root, for network namespaces"

proto::AgentRequest stat_of(std::string path) { return proto::agent_request::Stat{std::move(path)}; }

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

double secs(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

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

// Whether the watch's list of keys on two computers stays non-empty for
// `span`: no empty list comes meanwhile.
Task<bool> twins_stay_listed(ControlWatch& watch, std::chrono::milliseconds span) {
  auto next_empty = [](ControlWatch& w) -> Task<bool> {
    for (;;) {
      auto event = co_await w.next();
      if (!event) co_return true;
      if (const auto* twins = std::get_if<proto::watch_event::Twins>(&*event); twins && twins->twins.empty())
        co_return true;
    }
  };
  auto emptied = co_await with_timeout(span, next_empty(watch));
  co_return !emptied;
}

const auto some = [](const auto& twins) { return !twins.empty(); };
const auto none = [](const auto& twins) { return twins.empty(); };

TEST(ClonedMachine, TheCopyIsRefusedAndToldAndTheOriginalKeepsTheNetworkUntilItIsGone) {
  NEEDS_ROOT();
  TwoComputers computers;
  p2p::testing::InNamespace in_world(computers.world);
  ASSERT_TRUE(in_world.entered());
  run([&](auto ex) -> Task<void> {
    quorvel::testing::LogCapture control_log("quorvel_control", "warn");
    CO_ASSERT_TRUE(control_log.ok());
    World world(ex, TwoComputers::world_options());
    co_await world.ready();
    Office o = co_await office(world);
    auto original = co_await serve_machine(world, std::move(o.nas), {}, {}, TwoComputers::on(computers.home));
    CO_ASSERT_TRUE(co_await until_online(world, original));
    auto watch = co_await ControlWatch::open(ex, o.alice, quorvel::testing::info_of("laptop"));
    CO_ASSERT_TRUE(watch.has_value());
    const proto::EndpointId id = original.id();

    quorvel::testing::TempDir elsewhere;
    const fs::path copy_state = elsewhere.path() / "nas";
    copy_state_folder(original.device.state, copy_state);
    auto copy = TwoComputers::run_quorveld(copy_state, computers.away);

    // The copy is told why it is refused, where both run, and what to do.
    const bool told = co_await eventually([&] { return contains(copy->err(), proto::key_in_use_elsewhere_text); });
    EXPECT_TRUE(told) << copy->err();
    CO_ASSERT_TRUE(told);
    const auto listed = co_await twins_until(*watch, some);
    CO_ASSERT_TRUE(listed.has_value());
    CO_ASSERT_EQ(listed->size(), 1u);
    const auto& twin = listed->front();
    EXPECT_EQ(twin.device, id);
    EXPECT_TRUE(twin.served.starts_with("10.61.1.2:")) << twin.served;
    EXPECT_TRUE(twin.refused.starts_with("10.61.2.2:")) << twin.refused;
    const std::string advice = proto::join_copy_advice(proto::DeviceKind::Agent, "nas", "office");
    EXPECT_TRUE(contains(copy->err(), std::string(proto::key_in_use_elsewhere_text) + ", at " + twin.served +
                                          ", which the control plane serves; this computer, at " + twin.refused +
                                          ", is refused while that one runs and is served again once it is gone; " +
                                          advice))
        << copy->err();
    EXPECT_FALSE(contains(copy->err(), "online at the control plane")) << copy->err();
    // So are the control plane's log, the network's admins and the original.
    EXPECT_EQ(control_log.count("the key of nas runs on two computers, at " + twin.served + " and at " +
                                twin.refused + ": the control plane serves the one at " + twin.served +
                                " and refuses the one at " + twin.refused + " while both run; " + advice),
              1u);
    EXPECT_TRUE(co_await eventually([&] {
      return contains(original.err(), "this machine's key is in use on another computer too, at " + twin.refused +
                                          ": the control plane serves this machine, at " + twin.served +
                                          ", and refuses the other one while both run; " + advice);
    })) << original.err();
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

// The one that ran first is not always the original: with bravo stopped, a
// copy of its state folder starts on another computer and is served, then
// bravo starts and is refused. Its ticket names the control plane by the
// relay alone, which it leaves to the copy. Both are told where the other
// runs, the network's watches list the key for as long as both run (longer
// than a refusal's note lives), and once the copy stops bravo is served
// again by itself; also when its direct way to the control plane closed
// meanwhile, which it then leaves for the relays.
TEST(ClonedMachine, TheOriginalRefusedForACopyThatRanFirstIsToldAndServedByItselfOnceTheCopyStops) {
  NEEDS_ROOT();
  for (const bool direct_way_shut : {false, true}) {
    SCOPED_TRACE(direct_way_shut ? "the direct way shut" : "the direct way open");
    TwoComputers computers;
    p2p::testing::InNamespace in_world(computers.world);
    ASSERT_TRUE(in_world.entered());
    run([&](auto ex) -> Task<void> {
      World world(ex, TwoComputers::world_options());
      co_await world.ready();
      world.add_person("alice@example.com", proto::Role::Admin, "Alice");
      auto alice = co_await world.join_app("alice@example.com", "alice-laptop");
      const quorvel::testing::JoinAs by_relay{proto::DeviceKind::Agent, proto::Role::Member, "bravo", std::nullopt,
                                              {}, quorvel::testing::Route::relay};
      const auto home = TwoComputers::on(computers.home);
      auto bravo = co_await serve_machine(world, co_await world.join(by_relay), {}, {}, home);
      CO_ASSERT_TRUE(co_await until_online(world, bravo));
      EXPECT_EQ(co_await bravo.stop(), 0) << bravo.err();
      const proto::EndpointId id = bravo.id();

      quorvel::testing::TempDir elsewhere;
      const fs::path copy_state = elsewhere.path() / "bravo";
      copy_state_folder(bravo.device.state, copy_state);
      auto copy = TwoComputers::run_quorveld(copy_state, computers.away);
      const bool copy_served =
          co_await eventually([&] { return contains(copy->err(), "online at the control plane"); });
      EXPECT_TRUE(copy_served) << copy->err();
      CO_ASSERT_TRUE(copy_served);
      auto watch = co_await ControlWatch::open(ex, alice, quorvel::testing::info_of("alice-laptop"));
      CO_ASSERT_TRUE(watch.has_value());
      // Kept alive as the app keeps its own through the long wait below.
      watch->conn->set_keep_alive(mesh::watch_keep_alive);

      bravo.start_again({}, home);
      const bool refused =
          co_await eventually([&] { return contains(bravo.err(), proto::key_in_use_elsewhere_text); });
      EXPECT_TRUE(refused) << bravo.err();
      CO_ASSERT_TRUE(refused);
      const auto listed = co_await twins_until(*watch, some);
      CO_ASSERT_TRUE(listed.has_value());
      CO_ASSERT_EQ(listed->size(), 1u);
      const auto& twin = listed->front();
      EXPECT_TRUE(twin.served.starts_with("10.61.2.2:")) << twin.served;
      EXPECT_TRUE(twin.refused.starts_with("10.61.1.2:")) << twin.refused;
      // Bravo is not told it is the copy, only where the other one runs and
      // that either of them may be.
      const std::string advice = proto::join_copy_advice(proto::DeviceKind::Agent, "bravo", "office");
      EXPECT_TRUE(contains(bravo.err(), ", at " + twin.served +
                                            ", which the control plane serves; this computer, at " + twin.refused +
                                            ", is refused while that one runs and is served again once it is gone; " +
                                            advice))
          << bravo.err();
      EXPECT_TRUE(contains(advice, "the one served first is not always the original: keep the computer that should "
                                   "be bravo and join the other one as a machine of its own"))
          << advice;
      EXPECT_TRUE(co_await eventually([&] {
        return contains(copy->err(), "this machine's key is in use on another computer too, at " + twin.refused);
      })) << copy->err();

      if (direct_way_shut) {
        computers.home.sh("nft add table inet shut && nft add chain inet shut out { type filter hook output priority "
                          "0 \\; } && nft add rule inet shut out ip daddr 10.61.1.1 meta l4proto udp drop");
      } else {
        // Listed while both run, past the life of one refusal's note.
        const bool stayed =
            co_await twins_stay_listed(*watch, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   quorvel::server::twin_note_life + std::chrono::seconds(10)));
        EXPECT_TRUE(stayed) << bravo.err();
        EXPECT_EQ(world.server().inner().presence.count(id), 1u);
      }

      copy->signal(SIGTERM);
      EXPECT_EQ(copy->wait(), 0) << copy->err();
      const auto stopped = Steady::now();
      // Without its direct way the machine's ask fails only at its time
      // limit (30 s), and the relays take it in after that.
      const bool back = co_await eventually(
          [&] {
            return contains(bravo.err(), "online at the control plane") &&
                   world.server().inner().presence.count(id) == 1;
          },
          std::chrono::seconds(120));
      std::printf("%s: bravo was served again %.1f s after the copy stopped\n",
                  direct_way_shut ? "the direct way shut" : "the direct way open", secs(Steady::now() - stopped));
      EXPECT_TRUE(back) << bravo.err();
      EXPECT_EQ(contains(bravo.err(), "cannot ask the control plane off the relays"), direct_way_shut) << bravo.err();
      if (!direct_way_shut) {
        const auto cleared = co_await twins_until(*watch, none);
        EXPECT_TRUE(cleared.has_value());
      }

      watch->end();
      EXPECT_EQ(co_await bravo.stop(), 0) << bravo.err();
      co_await world.stop();
    });
  }
}

// A machine whose daemon was killed (a crash, a power cut) comes back at
// another address (its computer moved to another network meanwhile) while
// its last watch is still open at the control plane: the same machine, not
// a copy. That watch does not answer, so it is closed, and the machine is
// served with no word of a copy.
TEST(ClonedMachine, AMachineBackAfterItsDaemonWasKilledIsServedAndNotTakenForACopy) {
  NEEDS_ROOT();
  TwoComputers computers;
  p2p::testing::InNamespace in_world(computers.world);
  ASSERT_TRUE(in_world.entered());
  run([&](auto ex) -> Task<void> {
    quorvel::testing::LogCapture control_log("quorvel_control", "warn");
    World world(ex, TwoComputers::world_options());
    co_await world.ready();
    auto machine =
        co_await serve_machine(world, co_await world.join_machine("nas"), {}, {}, TwoComputers::on(computers.home));
    CO_ASSERT_TRUE(co_await until_online(world, machine));
    (void)co_await machine.stop(SIGKILL);
    EXPECT_EQ(world.server().inner().presence.count(machine.id()), 1u) << "the killed daemon's watch is still open";
    machine.start_again({}, TwoComputers::on(computers.away));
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
