// `quorvel-control run` under a flood of junk QUIC Initials on loopback, the
// kind anyone can send without a key: what the server keeps for them stays
// bounded, and devices join while the flood goes on.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <thread>

#include "base/tests/program.hpp"
#include "base/tests/resident.hpp"
#include "control/cli/tests/running_server.hpp"
#include "control/world/world.hpp"
#include "mesh/join_ticket.hpp"
#include "p2p/tests/junk_initials.hpp"

namespace quorvel::control {
namespace {

using quorvel::testing::Program;
using quorvel::testing::World;
using quorvel::testing::WorldDevice;
using quorvel::testing::direct_device;
using quorvel::testing::eventually;

// Both rounds send this many, and both are held against the same starting size, so the second
// round's memory check covers some 40,000 Initials.
constexpr std::size_t junk_count = 20'000;
// 10 MiB over 20,000 Initials is about 524 bytes each: a server that kept more than that for every
// one would go past the bound in the first round.
constexpr long memory_slack_kib = 10 * 1024;

// One round: junk goes to the server's `port` from `sources` while a device
// joins, until it joined and the junk is all sent; then the server's
// resident memory is compared with `before`.
Task<void> flood_round(std::string what, std::vector<std::string> sources, std::function<Task<Result<void>>()> join,
                       const Program& server, std::uint16_t port, long before) {
  // The thread holds references to these locals and to the parameters, so it has to be joined
  // before this coroutine ends.
  std::atomic<bool> stop{false}, done{false};
  // Needs no atomic: the thread writes it, and it is read only after flood.join().
  std::size_t sent = 0;
  std::thread flood([&] {
    sent = p2p::testing::send_junk_initials(port, sources, junk_count, stop);
    done = true;
  });
  auto joining = co_await join();
  // Set as soon as the join returns, however fast that was; the check of sent below still asks for
  // the full count.
  stop = true;
  // Waits by suspending, so the executor keeps running; flood.join() alone would block it for as
  // long as the junk takes.
  const bool ended = co_await eventually([&] { return done.load(); });
  flood.join();
  EXPECT_TRUE(ended) << what;
  if (!joining) ADD_FAILURE() << what << ": " << joining.error().text() << "\n" << server.err();
  EXPECT_GE(sent, junk_count) << what;
  // The same pause as before the first measurement, so that both sizes are taken after the server
  // had a moment to settle.
  co_await p2p::testing::sleep_ms(500);
  const long after = quorvel::testing::resident_kib(server.pid());
  std::cerr << "quorvel-control, " << what << ": " << sent << " junk Initials, resident " << before << " KiB before, "
            << after << " KiB after\n";
  if (quorvel::testing::resident_size_tells_holdings)
    EXPECT_LT(after - before, memory_slack_kib) << what << ": " << before << " KiB before, " << after << " KiB after";
}

TEST(ControlRun, AFloodOfJunkInitialsLeavesItsMemoryWhereItWasAndDevicesStillJoin) {
  quorvel::testing::TempDir dir;
  quorvel::testing::run([&](auto ex) -> Task<void> {
    quorvel::testing::WorldOptions options;
    options.network = "";  // the program makes its own
    World world(ex, options);
    co_await world.ready();
    const auto state = dir / "state";
    auto control = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"--state-dir", state.string()});
      return quorvel::testing::run(dir.path(), std::move(args), {{"SPDLOG_LEVEL", "\x01unset"}});
    };
    CO_ASSERT_EQ(control({"network", "create", "office"}).status, 0);
    // Stored before the server starts, since a running one takes up a new relay list only after a
    // restart.
    CO_ASSERT_EQ(control({"relay", "set", world.relay_text()}).status, 0);
    // Reusable, because three devices join with this one ticket: one before the flood and one in
    // each round.
    const auto key = control({"key", "create", "office", "--reusable"});
    if (key.status != 0) ADD_FAILURE() << key.err;
    CO_ASSERT_EQ(key.status, 0);
    auto ticket = mesh::decode_join_ticket(key.out.substr(0, key.out.find('\n')));
    CO_ASSERT_TRUE(ticket);

    Program server(dir.path(), {"--state-dir", state.string(), "run"}, {{"SPDLOG_LEVEL", "\x01unset"}});
    // With a relay that answers, the banner has three lines: the identity, the registry and the
    // relays.
    if (!server.wait_for_lines(3)) ADD_FAILURE() << server.out() << server.err();
    CO_ASSERT_TRUE(server.running());
    const std::uint16_t port = co_await quorvel::testing::udp_port_of(server);
    CO_ASSERT_TRUE(port != 0);
    // No relays and only the loopback address: each join has to go through the very port that the
    // junk is sent to.
    ticket->control_addrs = {{}, {p2p::SocketAddr::loopback_v4(port).text()}};

    int joined = 0;
    auto join = [&]() -> Task<Result<void>> {
      // The count gives each join a new folder and name (device-1 as laptop-1, then device-2), so
      // no round meets a device that is already a member.
      auto device = direct_device(world, dir / ("device-" + std::to_string(++joined)));
      co_return co_await world.join_with(device, *ticket, "laptop-" + std::to_string(joined));
    };
    // Where its memory is once a device joined.
    auto first = co_await join();
    if (!first) ADD_FAILURE() << first.error().text() << "\n" << server.err();
    CO_ASSERT_TRUE(first);
    co_await p2p::testing::sleep_ms(500);
    // Measured after a first join, so what the server sets up once for joining does not count as
    // growth.
    const long before = quorvel::testing::resident_kib(server.pid());

    // Four more loopback addresses, so that the bound does not rest on the junk sharing one source
    // address.
    const std::vector<std::string> one{"127.0.0.1"}, several{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    co_await flood_round("one socket", one, join, server, port, before);
    co_await flood_round("several sources", several, join, server, port, before);
    EXPECT_TRUE(server.running()) << server.err();
    server.signal(SIGTERM);
    // Polled first, so that the executor with the test's world runs on while the server stops;
    // wait() then collects its status.
    const bool ended = co_await eventually([&] { return !server.running(); });
    EXPECT_TRUE(ended);
    EXPECT_EQ(server.wait(), 0) << server.err();
    co_await world.stop();
  });
}

}  // namespace
}  // namespace quorvel::control
