// When the relay address-discovery keeper turns discovery off and on.

#include <gtest/gtest.h>

#include "mesh/control/relay_discovery.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "p2p/relay/server.hpp"
#include "p2p/tests/harness.hpp"

namespace quorvel::mesh {
namespace {

// For literals known to parse: the result is dereferenced without a check.
proto::IpAddr ip(std::string_view text) { return *proto::IpAddr::parse(text); }

TEST(RelayDiscovery, OffAfterTwoStillPassesWithoutUdpAndBackEveryHour) {
  DiscoveryCounter c;
  const std::vector<proto::IpAddr> home{ip("192.168.1.5"), ip("fd00::5")};
  std::vector<DiscoveryStep> steps;
  // `steps[n]` holds the result of pass n + 1, so index 2 is the third pass and index 121 the
  // 122nd.
  for (int pass = 1; pass <= 122; ++pass) steps.push_back(c.pass(home, false));
  EXPECT_EQ(steps[0], DiscoveryStep::none) << "the first pass sees new addresses";
  EXPECT_EQ(steps[2], DiscoveryStep::off) << "two unchanged passes";
  EXPECT_EQ(steps[121], DiscoveryStep::on) << "the count falls back after an hour";
  // A step is reported only when something changes: the passes between the third and the 122nd
  // stay without UDP and must not repeat `off`.
  EXPECT_EQ(std::count(steps.begin(), steps.end(), DiscoveryStep::off), 1);
  EXPECT_EQ(c.pass(home, false), DiscoveryStep::none);
  EXPECT_EQ(c.pass(home, false), DiscoveryStep::off) << "and off again two passes later";

  // Repeats and order do not count as a change; another address does.
  EXPECT_EQ(c.pass({ip("fd00::5"), ip("192.168.1.5"), ip("fd00::5")}, false), DiscoveryStep::none);
  // Discovery is off at this point, and a changed address turns it on at once, without waiting for
  // the hour to pass.
  EXPECT_EQ(c.pass({ip("192.168.1.6")}, false), DiscoveryStep::on);

  DiscoveryCounter working;
  // The addresses stay the same for ten passes, far more than the two that lead to `off` above,
  // but working UDP keeps the count at 0.
  for (int pass = 0; pass < 10; ++pass) EXPECT_EQ(working.pass(home, true), DiscoveryStep::none);
  EXPECT_EQ(working.count(), 0u);
}

// The keeper on a real endpoint, its passes driven by a test clock.
Task<void> next_pass(TestClock& clock) {
  while (clock.sleepers() == 0) co_await p2p::testing::sleep_ms(1);
  // Time moves only once something sleeps on the clock, so one call drives one pass of the keeper.
  clock.advance(discovery_check_period);
  // The pass is done once the keeper sleeps again.
  while (clock.sleepers() == 0) co_await p2p::testing::sleep_ms(1);
}

// The discovery port is set by hand, so that a test can pick one and recognise it later.
p2p::relay::RelaySetting relay_at(const std::string& url, std::uint16_t discovery) {
  auto s = p2p::testing::must(p2p::relay::parse_relay_address(url));
  s.discovery_port = discovery;
  return s;
}

TEST(RelayDiscovery, StepsChangeOnlyRelaysStillInTheEndpoint) {
  p2p::testing::run([](auto ex) -> Task<void> {
    const auto a = relay_at("http://127.0.0.1:1/", 7842), b = relay_at("http://127.0.0.1:2/", 7842);
    auto opts = p2p::testing::loopback_options();
    // Only `a` goes into the endpoint. `b` is named in both steps below, as a relay that has since
    // been removed would be, and must not be added by either.
    opts.relays = {a};
    auto ep = p2p::testing::must(p2p::Endpoint::bind(ex, p2p::SecretKey::generate(), {}, opts));
    apply_discovery_step(DiscoveryStep::off, {a, b}, *ep);
    auto now = ep->relays();
    CO_ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].url, a.url);
    // Port 0 is how a relay setting says that discovery is off.
    EXPECT_EQ(now[0].discovery_port, 0);
    apply_discovery_step(DiscoveryStep::on, {a, b}, *ep);
    // Compares whole settings: `a` has its port 7842 back, taken from the list passed in, and `b`
    // is still absent.
    EXPECT_EQ(ep->relays(), std::vector<p2p::relay::RelaySetting>{a});
    co_await ep->close();
  });
}

TEST(RelayDiscovery, TheKeeperTurnsTheEndpointsDiscoveryOffWithoutUdpAndBackAfterAnHour) {
  p2p::testing::run([](auto ex) -> Task<void> {
    TestClock clock;
    p2p::relay::RelayServerConfig config;
    // Port 0 lets the system choose a free port; the relay's address below is built from the one
    // it chose.
    config.http_bind = p2p::SocketAddr::loopback_v4(0);
    auto server = p2p::testing::must(p2p::relay::RelayServer::start(ex, config));
    // Nothing answers discovery on port 9: UDP does not count as working.
    const auto relay = relay_at("http://127.0.0.1:" + std::to_string(server->http_addr().port()) + "/", 9);
    auto opts = p2p::testing::loopback_options();
    opts.relays = {relay};
    auto ep = p2p::testing::must(p2p::Endpoint::bind(ex, p2p::SecretKey::generate(), {}, opts));
    auto keeper = relay_discovery_keeper(ep, ep->closing(), clock);
    boost::asio::co_spawn(ex, std::move(keeper), boost::asio::detached);
    std::vector<std::uint16_t> ports;  // the relay's discovery port after each pass
    for (int pass = 1; pass <= 122; ++pass) {
      co_await next_pass(clock);
      // As in the counter's test, index n is the state after pass n + 1: `off` at the third pass
      // shows at index 2, `on` at the 122nd at index 121.
      ports.push_back(ep->relays().at(0).discovery_port);
    }
    EXPECT_EQ(ports[1], 9) << "two passes: the first one sees new addresses";
    EXPECT_EQ(ports[2], 0) << "off at the third pass";
    EXPECT_EQ(ports[120], 0);
    // The endpoint has shown 0 since the third pass, so the keeper must have remembered the
    // relay's own port 9 to put it back.
    EXPECT_EQ(ports[121], 9) << "back on when the count falls back";
    // Closing the endpoint ends the keeper through `closing()`. The wait that follows lets it
    // leave its sleep before `clock`, a local of this coroutine, is destroyed.
    co_await ep->close();
    while (clock.sleepers() > 0) co_await p2p::testing::sleep_ms(1);  // the keeper ended with the endpoint
    p2p::testing::must(co_await server->stop());
  });
}

}  // namespace
}  // namespace quorvel::mesh
