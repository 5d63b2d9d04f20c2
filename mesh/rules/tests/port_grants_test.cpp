// The ports a network's port rules open between people's devices and
// machines, seen from either side.

#include "mesh/rules/port_grants.hpp"

#include <gtest/gtest.h>

namespace quorvel::mesh::rules {
namespace {

namespace sel = proto::selector;
using R = std::vector<proto::PortRange>;

// One byte fills the whole id, so devices made with different numbers have different ids and a
// grant's peer can be compared with them directly.
proto::Device device(std::uint8_t id, std::string name, proto::DeviceKind kind,
                     proto::DeviceStatus status = proto::DeviceStatus::Active) {
  proto::Device d;
  d.id.fill(id);
  d.name = std::move(name);
  d.kind = kind;
  d.status = status;
  return d;
}

// Each inner list becomes one rule from anyone to anyone, so only the ports differ between cases.
// The new entry is built before the list grows, so rule ids count from 1.
std::vector<proto::PortRule> rules_of(std::vector<R> per_rule) {
  std::vector<proto::PortRule> out;
  for (auto& r : per_rule) out.push_back({out.size() + 1, {sel::Any{}, sel::Any{}, proto::Ports{std::move(r)}}});
  return out;
}

// Ranges merge across rules as well as within one. 80-90 and 85-100 overlap, and 80-89 and 90-100
// merely touch, yet both give 80-100. 80-88 and 90-100 stay apart because port 89 is not open.
TEST(PortGrants, TheRulesPortsOfAPairAreSortedMergedAndDeduplicated) {
  const auto laptop = device(1, "laptop", proto::DeviceKind::Client);
  const auto nas = device(2, "nas", proto::DeviceKind::Agent);
  const struct {
    std::vector<R> per_rule;
    R merged;
  } cases[] = {
      {{{{80, 90}}, {{85, 100}}}, {{80, 100}}},           {{{{90, 100}, {80, 89}}}, {{80, 100}}},
      {{{{80, 88}}, {{90, 100}}}, {{80, 88}, {90, 100}}}, {{{{22, 22}}, {{22, 22}}}, {{22, 22}}},
      {{{{1, 65535}}, {{443, 443}}}, {{1, 65535}}},
  };
  // The list holds the asking device too. The single grant expected below shows that a device is
  // not its own peer.
  const std::vector<proto::Device> both{laptop, nas};
  for (const auto& c : cases) {
    const auto rules = rules_of(c.per_rule);
    const auto from_laptop = port_grants_for(laptop, rules, both, 0);
    ASSERT_EQ(from_laptop.size(), 1u);
    EXPECT_EQ(from_laptop[0].peer, nas.id);
    EXPECT_EQ(from_laptop[0].ports.ranges, c.merged);
    const auto at_nas = port_grants_for(nas, rules, both, 0);
    ASSERT_EQ(at_nas.size(), 1u);
    EXPECT_EQ(at_nas[0].peer, laptop.id);
    EXPECT_EQ(at_nas[0].ports.ranges, c.merged);
  }
  // Reversed ranges open nothing, and a pair without ports is left out.
  EXPECT_TRUE(port_grants_for(laptop, rules_of({{{10, 5}}}), both, 0).empty());
}

// The rule lets anyone reach anyone on port 22, so whatever is missing from the results is left
// out because of a device's kind, status or expiry.
TEST(PortGrants, OnlyActivePeoplesDevicesReachMachines) {
  const auto nas = device(2, "nas", proto::DeviceKind::Agent);
  const auto web = device(3, "web", proto::DeviceKind::Agent);
  const auto waiting = device(4, "new", proto::DeviceKind::Client, proto::DeviceStatus::Pending);
  auto aged = device(5, "old", proto::DeviceKind::Client);
  aged.expires_ms = 1000;
  const std::vector<proto::Device> all{nas, web, waiting, aged};
  const auto rules = rules_of({{{22, 22}}});
  // A machine learns of no other machine, nor of people's devices not active now.
  EXPECT_TRUE(port_grants_for(nas, rules, all, 1000).empty());
  // The expiry moment itself already counts as expired: with expires_ms at 1000 the device is gone
  // at 1000 and still there at 999. The pending device is absent at both times.
  const auto earlier = port_grants_for(nas, rules, all, 999);
  ASSERT_EQ(earlier.size(), 1u);
  EXPECT_EQ(earlier[0].peer, aged.id);
}

}  // namespace
}  // namespace quorvel::mesh::rules
