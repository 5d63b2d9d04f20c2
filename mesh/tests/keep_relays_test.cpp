// When the relay keepers insert the endpoint's relays again: the count of
// unchanged checks, the home relay reconnecting on a real endpoint, and
// address discovery turned off and on.
#include "mesh/keep_relays.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "p2p/relay/server.hpp"
#include "p2p/tests/harness.hpp"

namespace quorvel::mesh {
namespace {

using p2p::testing::must;
using p2p::testing::sleep_ms;
using Step = StableCount::Step;

proto::IpAddr ip(std::string_view text) { return *proto::IpAddr::parse(text); }

TEST(KeepRelays, CountOfUnchangedChecks) {
  const std::vector<proto::IpAddr> a{ip("198.51.100.7")}, b{ip("198.51.100.8")};
  const std::vector<proto::IpAddr> a_twice{ip("198.51.100.7"), ip("198.51.100.7")};
  struct Check {
    std::vector<proto::IpAddr> addrs;
    bool flag;
    std::uint32_t count;
    Step step;
  };
  const Check checks[] = {
      {a, false, 0, Step::none},        // new addresses
      {a_twice, false, 1, Step::none},  // repeats are no change
      {a, false, 2, Step::reached},
      {a, true, 3, Step::none},         // the flag counts only below 2
      {b, false, 0, Step::fell_back},   // another address
      {b, true, 0, Step::none},         // the flag holds the count at 0
      {b, true, 0, Step::none},
      {b, false, 1, Step::none},
      {{}, false, 0, Step::none},       // no port-mapped address is an address list too
      {{}, false, 1, Step::none},
      {{}, false, 2, Step::reached},
  };
  StableCount count;
  int i = 0;
  for (const auto& c : checks) {
    SCOPED_TRACE("check " + std::to_string(++i));
    EXPECT_EQ(count.pass(c.addrs, c.flag), c.step);
    EXPECT_EQ(count.count(), c.count);
  }
  // From 120 back to 0, once an hour.
  StableCount hour;
  std::vector<Step> steps;
  for (int n = 0; n < 122; ++n) steps.push_back(hour.pass(a, false));
  EXPECT_EQ(steps[2], Step::reached);
  EXPECT_EQ(steps[121], Step::fell_back);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), Step::none), 120);
}

// Drives the keepers' 30-second waits on a test clock.
Task<void> next_check(TestClock& clock) {
  while (clock.sleepers() == 0) co_await sleep_ms(1);
  clock.advance(relay_check_period);
  while (clock.sleepers() == 0) co_await sleep_ms(1);  // the check is done once the keeper sleeps again
}

TEST(KeepRelays, TheHomeRelayIsInsertedAgainAtTheSecondUnchangedCheckAndAfterAnHour) {
  p2p::testing::run([](auto ex) -> Task<void> {
    TestClock clock;
    p2p::relay::RelayServerConfig config;
    config.http_bind = p2p::SocketAddr::loopback_v4(0);
    auto server = must(p2p::relay::RelayServer::start(ex, config));
    // Without discovery there is no report, so UDP does not count as working.
    auto relay = must(p2p::relay::parse_relay_address("http://127.0.0.1:" +
                                                      std::to_string(server->http_addr().port()) + "/"));
    relay.discovery_port = 0;
    auto opts = p2p::testing::loopback_options();
    opts.relays = {relay};
    opts.relay_retry_min = std::chrono::milliseconds(20);
    auto ep = must(p2p::Endpoint::bind(ex, p2p::SecretKey::generate(), {}, opts));
    auto own = ep->own_addresses();
    while (own.relay.empty()) own = must(co_await ep->next_own_addresses(own.version));
    // Each insertion connects to the relay afresh. The endpoint's own addresses would show the relay gone
    // only for a moment, which a watcher of the newest value can miss.
    const auto first = server->stats().devices_admitted;
    auto insertions = [&] { return server->stats().devices_admitted - first; };
    auto keeper = keep_relays(ep, ep->closing(), clock);
    boost::asio::co_spawn(ex, std::move(keeper), boost::asio::detached);

    co_await next_check(clock);
    co_await next_check(clock);
    co_await next_check(clock);
    // The guard only ends a hung test.
    for (int i = 0; i < 2000 && insertions() < 1; ++i) co_await sleep_ms(5);
    EXPECT_EQ(insertions(), 1u) << "inserted again at the third check";
    for (int check = 4; check <= 122; ++check) co_await next_check(clock);
    for (int i = 0; i < 2000 && insertions() < 2; ++i) co_await sleep_ms(5);
    EXPECT_EQ(insertions(), 2u) << "and again when the count falls back";
    EXPECT_EQ(ep->relays(), std::vector<p2p::relay::RelaySetting>{relay});
    co_await ep->close();
    while (clock.sleepers() > 0) co_await sleep_ms(1);  // the keeper ended with the endpoint
    must(co_await server->stop());
  });
}

TEST(RelayDiscovery, OffAfterTwoStillPassesWithoutUdpAndBackEveryHour) {
  DiscoveryCounter c;
  const std::vector<proto::IpAddr> home{ip("192.168.1.5"), ip("fd00::5")};
  std::vector<DiscoveryStep> steps;
  for (int pass = 1; pass <= 122; ++pass) steps.push_back(c.pass(home, false));
  EXPECT_EQ(steps[0], DiscoveryStep::none) << "the first pass sees new addresses";
  EXPECT_EQ(steps[2], DiscoveryStep::off) << "two unchanged passes";
  EXPECT_EQ(steps[121], DiscoveryStep::on) << "the count falls back after an hour";
  EXPECT_EQ(std::count(steps.begin(), steps.end(), DiscoveryStep::off), 1);
  EXPECT_EQ(c.pass(home, false), DiscoveryStep::none);
  EXPECT_EQ(c.pass(home, false), DiscoveryStep::off) << "and off again two passes later";

  // Repeats and order do not count as a change; another address does.
  EXPECT_EQ(c.pass({ip("fd00::5"), ip("192.168.1.5"), ip("fd00::5")}, false), DiscoveryStep::none);
  EXPECT_EQ(c.pass({ip("192.168.1.6")}, false), DiscoveryStep::on);

  DiscoveryCounter working;
  for (int pass = 0; pass < 10; ++pass) EXPECT_EQ(working.pass(home, true), DiscoveryStep::none);
  EXPECT_EQ(working.count(), 0u);
}

p2p::relay::RelaySetting relay_at(const std::string& url, std::uint16_t discovery) {
  auto s = p2p::testing::must(p2p::relay::parse_relay_address(url));
  s.discovery_port = discovery;
  return s;
}

TEST(RelayDiscovery, StepsChangeOnlyRelaysStillInTheEndpoint) {
  p2p::testing::run([](auto ex) -> Task<void> {
    const auto a = relay_at("http://127.0.0.1:1/", 7842), b = relay_at("http://127.0.0.1:2/", 7842);
    auto opts = p2p::testing::loopback_options();
    opts.relays = {a};
    auto ep = p2p::testing::must(p2p::Endpoint::bind(ex, p2p::SecretKey::generate(), {}, opts));
    apply_discovery_step(DiscoveryStep::off, {a, b}, *ep);
    auto now = ep->relays();
    CO_ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].url, a.url);
    EXPECT_EQ(now[0].discovery_port, 0);
    apply_discovery_step(DiscoveryStep::on, {a, b}, *ep);
    EXPECT_EQ(ep->relays(), std::vector<p2p::relay::RelaySetting>{a});
    co_await ep->close();
  });
}

TEST(RelayDiscovery, TheKeeperTurnsTheEndpointsDiscoveryOffWithoutUdpAndBackAfterAnHour) {
  p2p::testing::run([](auto ex) -> Task<void> {
    TestClock clock;
    p2p::relay::RelayServerConfig config;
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
      co_await next_check(clock);
      ports.push_back(ep->relays().at(0).discovery_port);
    }
    EXPECT_EQ(ports[1], 9) << "two passes: the first one sees new addresses";
    EXPECT_EQ(ports[2], 0) << "off at the third pass";
    EXPECT_EQ(ports[120], 0);
    EXPECT_EQ(ports[121], 9) << "back on when the count falls back";
    co_await ep->close();
    while (clock.sleepers() > 0) co_await p2p::testing::sleep_ms(1);  // the keeper ended with the endpoint
    p2p::testing::must(co_await server->stop());
  });
}

}  // namespace
}  // namespace quorvel::mesh
