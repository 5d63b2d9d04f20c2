// The test world itself: devices join with tickets into state folders of
// their own, by the direct address and through the relay alone; the relay
// lets in only holders of its key, also a program of the build started
// beside the world; and a world that cannot be built fails its test instead
// of hanging it; a world left without its stop is taken apart with its run
// time.

#include "control/world/world.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "base/runtime.hpp"
#include "control/server/control_server.hpp"
#include "control/world/control_watch.hpp"
#include "crypto/encoding.hpp"
#include "mesh/membership.hpp"
#include "p2p/node.hpp"
#include "p2p/relay/server.hpp"
#include "p2p/tests/harness.hpp"
#include "proto/control_answer.hpp"

namespace quorvel::testing {
namespace {

TEST(TestWorld, DevicesJoinWithTicketsIntoStateFoldersOfTheirOwn) {
  run([](auto ex) -> Task<void> {
    World w(ex);
    Office o = co_await office(w);
    const auto devices = w.stored_devices();
    EXPECT_EQ(devices.size(), 3u);
    for (const WorldDevice* d : {&o.alice, &o.carol, &o.nas}) {
      auto membership = mesh::load_membership(d->state);
      CO_ASSERT_TRUE(membership && *membership);
      EXPECT_EQ((*membership)->network, w.network) << d->name;
      EXPECT_EQ((*membership)->name, d->name);
      EXPECT_EQ((*membership)->relays, std::vector<std::string>{w.relay_text()}) << "the server's relay list";
      EXPECT_EQ((*membership)->control_addrs, w.control_addrs());
    }
    EXPECT_EQ(o.alice.name, "alice-laptop");
    EXPECT_EQ(o.nas.name, "nas");
    const auto* alice = [&]() -> const proto::Device* {
      for (const auto& d : devices)
        if (d.id == o.alice.id()) return &d;
      return nullptr;
    }();
    CO_ASSERT_TRUE(alice);
    EXPECT_EQ(alice->role, proto::Role::Admin);
    EXPECT_EQ(alice->kind, proto::DeviceKind::Client);

    // The first version signed by the admin's app: the rules are signed.
    EXPECT_EQ(w.newest_stored(), 0u);
    co_await w.sign(o.alice);
    EXPECT_EQ(w.newest_stored(), 1u);
    co_await w.stop();
  });
}

// A world left without its stop while the control server watches an online
// device (its presence held), the device reads its watch and the world's
// own tasks wait: the world stops as it goes, before its run time, and what
// is left on the io_context is taken apart with it; their clean-ups still
// announce the device gone and wake whoever waited on the same io_context.
// The io_context decides the order of that teardown, so several rounds are
// run.
void tear_down_unstopped_worlds() {
  for (int round = 0; round < 10; ++round) {
    Runtime runtime(RuntimeOptions{2, 2});
    auto ex = runtime.io().get_executor();
    World w(ex);
    runtime.block_on(w.ready());
    Office o = runtime.block_on(office(w));
    auto watch = runtime.block_on(ControlWatch::open(ex, o.nas, proto::DeviceInfo{}));
    if (!watch) throw std::runtime_error(watch.error().text());
    if (auto first = runtime.block_on(watch->next()); !first) throw std::runtime_error(first.error().text());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (w.server().inner().presence.count(o.nas.id()) == 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (w.server().inner().presence.count(o.nas.id()) == 0) throw std::runtime_error("the device is not online");
  }
}

// In a process of its own: a world that was never stopped leaves its
// endpoints open, and the process ends without counting them as leaks.
TEST(TestWorld, AWorldLeftUnstoppedIsTakenApartWithItsRunTime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        tear_down_unstopped_worlds();
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TestWorld, ARelayTicketReachesTheControlPlaneThroughTheRelayAlone) {
  run([](auto ex) -> Task<void> {
    World w(ex);
    JoinAs as;
    as.host = "far-away";
    as.route = Route::relay;
    WorldDevice far = co_await w.join(as);
    EXPECT_TRUE(far.ticket.control_addrs.direct.empty());
    EXPECT_EQ(far.ticket.control_addrs.relays, std::vector<std::string>{w.relay_url()});
    EXPECT_EQ(far.name, "far-away");
    EXPECT_GT(w.relay().stats().datagrams_forwarded, 0u) << "the join went through the relay";
    EXPECT_EQ(w.relay().stats().devices, 2u) << "the control plane and the device";

    // Without the relay's key nobody gets in.
    p2p::EndpointOptions options = p2p::testing::loopback_options();
    auto keyless = must(p2p::endpoint_with_relays(ex, {}, {w.relay_url()}, crypto::SecretKey::generate(), options));
    const auto refused_before = w.relay().stats().devices_refused;
    for (int i = 0; i < 600 && w.relay().stats().devices_refused == refused_before; ++i)
      co_await p2p::testing::sleep_ms(50);
    EXPECT_GT(w.relay().stats().devices_refused, refused_before);
    co_await keyless->close();
    co_await w.stop();
  });
}

TEST(TestWorld, AWorldWithoutRelayOrNetworkIsStillAControlPlane) {
  run([](auto ex) -> Task<void> {
    WorldOptions options;
    options.relay = false;
    options.network.clear();
    World w(ex, options);
    EXPECT_FALSE(w.has_relay());
    EXPECT_TRUE(w.network.empty());
    const std::string home = w.create_network("home");
    JoinAs as;
    as.host = "box";
    as.network = home;
    WorldDevice box = co_await w.join(as);
    EXPECT_EQ(box.network, home);
    EXPECT_TRUE(box.ticket.control_addrs.relays.empty());
    EXPECT_TRUE(box.ticket.relays.empty());
    co_await w.stop();
  });
}

TEST(TestWorld, AProgramBesideTheWorldGetsInToTheRelayOnlyWithItsKey) {
  run([](auto ex) -> Task<void> {
    World w(ex);
    // Its check takes no --state-dir: the folder goes by the environment.
    const std::map<std::string, std::string> env{{"QUORVEL_RELAY_DIR", "{state}"}};
    auto keyed = w.start_program("quorvel-relay", {"check", w.relay_text(), "--wait", "30"}, env);
    EXPECT_TRUE(std::filesystem::is_directory(keyed.state));
    const Ran ok = keyed.wait();
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out.rfind(w.relay_url() + " answers and lets devices in\n", 0), 0u) << ok.out;
    auto keyless = w.start_program("quorvel-relay", {"check", w.relay_url(), "--wait", "1"}, env);
    const Ran refused = keyless.wait();
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Error: relay " + w.relay_url() + " does not answer, or wants a key (waited 1s)\n");
    co_await w.stop();
  });
}

// What the world's stop looks for in what the programs wrote: a secret on
// any line of a program's output or of a log file of its state folder, the
// program's own device key among them, and anything shaped like a join key
// or ticket, unless a command printed it as its answer.
TEST(TestWorld, SecretsAreFoundOnEveryOutputButNotInAnAnswer) {
  TempDir dir;
  const auto state = dir.path() / "state";
  std::filesystem::create_directories(state / "logs");
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  std::ofstream(state / "device.key", std::ios::binary).write(reinterpret_cast<const char*>(seed.data()), 32);
  const std::string record = "2027-01-01T12:00:00.000Z info quorveld: ";
  const std::string key_hex = crypto::to_hex(seed);
  const std::string ticket = "qvjabcdefghijklmnopqrstuvwxyzabcdefghijklmnop";
  const std::string other = "qvjzyxwvutsrqponmlkjihgfedcbazyxwvutsrqponmlk";
  const struct {
    const char* name;
    std::string out, err, log;
    std::size_t found;
  } cases[] = {
      {"nothing secret", record + "serving\n", record + "online\n", record + "fine\n", 0},
      {"the relay key on a log line", "", record + "relays=http://r/#RELAYKEY0123456789\n", "", 1},
      {"the relay key on a start-up line", "relays: http://r/#RELAYKEY0123456789\n", "", "", 1},
      {"the relay key in a text for its operator",
       "use it with:  quorvel-control relay set 'http://r/#RELAYKEY0123456789'\n", "", "", 1},
      {"the program's own key in its log file", "", "", "a line " + key_hex + "\n", 1},
      {"a join key nobody told the world of", "", record + "joining with qvk-abcdefghijklmnopqrstu\n", "", 1},
      {"a ticket printed as an answer, and where to use it", ticket + "\n",
       "On each machine:  quorveld join " + ticket + "\n", "", 0},
      {"a ticket that is no answer", "joining with " + ticket + "\n", "", "", 1},
      {"another ticket beside an answer", ticket + "\n", "On each machine:  quorveld join " + other + "\n", "", 1},
  };
  for (const auto& c : cases) {
    std::ofstream(dir.path() / "out") << c.out;
    std::ofstream(dir.path() / "err") << c.err;
    std::ofstream(state / "logs" / "agent.log") << c.log;
    const StartedProgram program{{"--state-dir", state.string(), "run"}, {}, dir.path() / "out", dir.path() / "err"};
    const auto found = secrets_in_logs({program}, {{"the relay key", "RELAYKEY0123456789"}});
    EXPECT_EQ(found.size(), c.found) << c.name << ": " << ::testing::PrintToString(found);
  }
}

TEST(TestWorld, AStartedProgramEndsOnSigtermWithItsOutput) {
  run([](auto ex) -> Task<void> {
    World w(ex);
    auto relay = w.start_program("quorvel-relay", {"--dev", "--http-bind", "127.0.0.1:0"});
    EXPECT_TRUE(relay.program->wait_for_lines(3));
    EXPECT_TRUE(relay.program->running());
    const Ran ran = relay.stop();
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.out.find("dev mode: plain HTTP"), std::string::npos) << ran.out;
    EXPECT_FALSE(relay.program->running());
    co_await w.stop();
  });
}

TEST(TestWorld, AKeyTheStoreRefusesFailsTheTestInsteadOfHangingIt) {
  std::string failure;
  try {
    run([](auto ex) -> Task<void> {
      World w(ex);
      (void)w.ticket(proto::DeviceKind::Client, proto::Role::Admin, true);
      co_await w.stop();
    });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  EXPECT_NE(failure.find("keys that make admins cannot be reusable"), std::string::npos) << failure;
}

}  // namespace
}  // namespace quorvel::testing
