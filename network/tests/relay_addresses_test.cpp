// The relays' addresses and the keep-outside list, with the system's own
// resolver for names and a real endpoint for an exit machine's addresses.

#include <gtest/gtest.h>

#include "base/timeout.hpp"
#include "control/world/world.hpp"
#include "crypto/ed25519.hpp"
#include "mesh/control/topic.hpp"
#include "network/relay_addresses.hpp"
#include "p2p/tests/harness.hpp"

namespace quorvel::network {
namespace {

using proto::IpAddr;
using quorvel::testing::run;

IpAddr ip(std::string_view text) { return *IpAddr::parse(text); }

std::vector<IpAddr> ips(std::initializer_list<std::string_view> texts) {
  std::vector<IpAddr> out;
  for (auto t : texts) out.push_back(ip(t));
  return out;
}

TEST(RelayAddresses, HostsResolveToTheirAddresses) {
  run([](boost::asio::any_io_executor) -> Task<void> {
    auto resolver = p2p::ResolverHandle::build();
    struct Case {
      std::string host;
      std::vector<IpAddr> want;
    };
    const std::vector<Case> cases{
        {"192.0.2.7", ips({"192.0.2.7"})},
        {"[2001:db8::5]", ips({"2001:db8::5"})},
        {"2001:db8::5", ips({"2001:db8::5"})},
    };
    for (const auto& c : cases) {
      auto resolved = co_await resolve_relay_host(c.host, *resolver);
      EXPECT_TRUE(resolved && *resolved == c.want) << c.host;
    }
    // A name goes to the system's resolver, both families.
    auto local = co_await resolve_relay_host("localhost", *resolver);
    EXPECT_TRUE(local && std::find(local->begin(), local->end(), ip("127.0.0.1")) != local->end());
    // A name without any address fails with both causes.
    auto none = co_await resolve_relay_host("no-such-relay.invalid", *resolver);
    EXPECT_FALSE(none);
    if (!none) {
      EXPECT_NE(none.error().text().find("IPv4: "), std::string::npos) << none.error().text();
      EXPECT_NE(none.error().text().find("IPv6: "), std::string::npos) << none.error().text();
    }
  });
}

TEST(RelayAddresses, PublishedSortedOnceEachAndHeldBackWhileAHostIsMissing) {
  run([](boost::asio::any_io_executor) -> Task<void> {
    auto resolver = p2p::ResolverHandle::build();
    {
      // Two relays on the same host, and an IPv6 relay written first.
      Watch<RelayAddresses> published;
      auto changes = published.reader();
      auto tasks = co_await mesh::task_group_here();
      tasks->spawn(keep_relay_addresses({"[2001:db8::5]", "192.0.2.7", "", "192.0.2.7"}, published, resolver));
      auto waiting = changes.wait_for([](const RelayAddresses& r) { return r.has_value(); });
      auto got = co_await with_timeout(std::chrono::seconds(30), std::move(waiting));
      EXPECT_TRUE(got && *got == std::optional<RelayAddresses>(ips({"192.0.2.7", "2001:db8::5"})));
    }
    {
      // During the first minute a host without an address holds the list back.
      Watch<RelayAddresses> published;
      auto tasks = co_await mesh::task_group_here();
      tasks->spawn(keep_relay_addresses({"192.0.2.7", "no-such-relay.invalid"}, published, resolver));
      co_await real_clock().sleep(std::chrono::seconds(2));
      EXPECT_FALSE(published.get().has_value());
    }
  });
}

TEST(RelayAddresses, KeepOutsideTakesUsableRelaysFirstThenTheExitsDirectAddresses) {
  run([](boost::asio::any_io_executor ex) -> Task<void> {
    auto endpoint = p2p::testing::must(
        p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {}, p2p::testing::loopback_options()));
    const auto exit_machine = crypto::SecretKey::generate().public_key();
    endpoint->add_addresses(exit_machine, {*p2p::SocketAddr::parse("198.51.100.9:4000"),
                                           *p2p::SocketAddr::parse("127.0.0.1:4000"),
                                           *p2p::SocketAddr::parse("[ff02::1]:4000"),
                                           *p2p::SocketAddr::parse("192.0.2.7:4000")});
    const auto relays = ips({"192.0.2.7", "0.0.0.0", "2001:db8::5", "::1"});
    EXPECT_EQ(find_keep_outside_addresses(relays, std::nullopt, *endpoint), ips({"192.0.2.7", "2001:db8::5"}));
    EXPECT_EQ(find_keep_outside_addresses(relays, exit_machine, *endpoint),
              ips({"192.0.2.7", "198.51.100.9", "2001:db8::5"}));
    // An exit the endpoint does not know adds nothing.
    EXPECT_EQ(find_keep_outside_addresses({}, crypto::SecretKey::generate().public_key(), *endpoint),
              std::vector<IpAddr>{});
    // With 70 relays the first 64 stay and none of the machine's.
    std::vector<IpAddr> many;
    for (std::uint8_t i = 1; i <= 70; ++i) many.push_back(IpAddr::v4({10, 0, 0, i}));
    const auto kept = find_keep_outside_addresses(many, exit_machine, *endpoint);
    EXPECT_EQ(kept.size(), max_keep_outside);
    EXPECT_TRUE(!kept.empty() && kept.front() == ip("10.0.0.1") && kept.back() == ip("10.0.0.64"));
    co_await endpoint->close();
  });
}

}  // namespace
}  // namespace quorvel::network
