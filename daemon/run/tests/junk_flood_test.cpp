// `quorveld run` under a flood of junk QUIC Initials on loopback, the kind
// anyone can send without a key: what the daemon keeps for them stays
// bounded, and a real peer connects while the flood goes on.

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "base/tests/resident.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "p2p/tests/junk_initials.hpp"

namespace quorvel::daemon::testing {
namespace {

using p2p::testing::run;

constexpr std::size_t junk_count = 20'000;
constexpr long memory_slack_kib = 10 * 1024;

// One round: junk goes to the machine's `port` from `sources` while `peer`
// connects, until the connection is made and the junk is all sent; then the
// memory the machine holds itself is compared with `before` (its code pages,
// let go while it idles, come back with any work and are no holding).
Task<void> flood_round(std::string what, std::vector<std::string> sources, p2p::Endpoint& peer, ServedMachine& machine,
                       std::uint16_t port, long before) {
  std::atomic<bool> stop{false}, done{false};
  std::size_t sent = 0;
  std::thread flood([&] {
    sent = p2p::testing::send_junk_initials(port, sources, junk_count, stop);
    done = true;
  });
  const proto::EndpointId id = machine.id();
  auto conn = co_await admitted_connection(peer, id);
  stop = true;
  const bool ended = co_await eventually([&] { return done.load(); });
  flood.join();
  EXPECT_TRUE(ended) << what;
  EXPECT_TRUE(conn) << what << ": " << machine.fate();
  EXPECT_GE(sent, junk_count) << what;
  if (conn) conn->close(0, "done");
  co_await sleep_ms(500);
  const long after = quorvel::testing::anonymous_kib(machine.program->pid());
  std::cerr << "quorveld, " << what << ": " << sent << " junk Initials, its own memory " << before << " KiB before, "
            << after << " KiB after\n";
  if (quorvel::testing::resident_size_tells_holdings)
    EXPECT_LT(after - before, memory_slack_kib) << what << ": " << before << " KiB before, " << after << " KiB after";
}

TEST(QuorveldRun, AFloodOfJunkInitialsLeavesItsMemoryWhereItWasAndPeersStillGetIn) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    // A peer without a relay: it reaches the machine only by its UDP port,
    // where the junk goes.
    WorldDevice peer;
    peer.endpoint = p2p::testing::must(
        p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {}, p2p::testing::loopback_options()));
    world.adopt(peer.endpoint);
    auto machine = co_await serve_trusting(world, peer);
    const pid_t pid = machine.program->pid();
    std::uint16_t port = 0;
    const bool listening = co_await eventually([&] {
      const auto ports = p2p::testing::udp_ports_of(pid);
      if (ports.size() == 1) port = *ports.begin();
      return port != 0;
    });
    if (!listening) ADD_FAILURE() << machine.err();
    CO_ASSERT_TRUE(listening);
    peer.endpoint->add_addresses(machine.id(), {p2p::SocketAddr::loopback_v4(port)});

    // Where its memory is once it served a connection.
    auto first = co_await admitted_connection(*peer.endpoint, machine.id());
    if (!first) ADD_FAILURE() << machine.fate();
    CO_ASSERT_TRUE(first);
    first->close(0, "done");
    co_await sleep_ms(500);
    const long before = quorvel::testing::anonymous_kib(pid);

    const std::vector<std::string> one{"127.0.0.1"}, several{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    co_await flood_round("one socket", one, *peer.endpoint, machine, port, before);
    co_await flood_round("several sources", several, *peer.endpoint, machine, port, before);
    EXPECT_TRUE(machine.program->running()) << machine.fate();
    const int status = co_await machine.stop();
    EXPECT_EQ(status, 0) << machine.err();
    co_await world.stop();
  });
}

}  // namespace
}  // namespace quorvel::daemon::testing
