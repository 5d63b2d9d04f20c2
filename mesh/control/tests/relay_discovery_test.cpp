// When the relay address-discovery keeper turns discovery off and on.

#include <gtest/gtest.h>

#include "mesh/control/relay_discovery.hpp"

namespace quorvel::mesh {
namespace {

proto::IpAddr ip(std::string_view text) { return *proto::IpAddr::parse(text); }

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

TEST(RelayDiscovery, StepsChangeOnlyRelaysStillInTheMap) {
  p2p::relay::RelaySetting a, b;
  a.url = "https://a.example";
  b.url = "https://b.example";
  a.discovery_port = b.discovery_port = 7842;
  std::vector<p2p::relay::RelaySetting> map{a};
  DiscoveryHooks hooks;
  hooks.relays = [&] { return map; };
  hooks.remove = [&](const std::string& url) {
    std::erase_if(map, [&](const auto& r) { return r.url == url; });
  };
  hooks.insert = [&](p2p::relay::RelaySetting r) { map.push_back(std::move(r)); };
  apply_discovery_step(DiscoveryStep::off, {a, b}, hooks);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map[0].discovery_port, 0);
  apply_discovery_step(DiscoveryStep::on, {a, b}, hooks);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map[0], a);
}

}  // namespace
}  // namespace quorvel::mesh
