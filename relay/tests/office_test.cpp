// An office's devices behind its one NAT, homed on one relay: the relay
// program in a namespace of its own, the office's endpoints in one process
// in a namespace behind a router that masquerades them all as its one
// address, and floods and a client from elsewhere in a third namespace.
// Needs root.
//
//   office 10.78.0.2 -- 10.78.0.1 router 10.77.0.2 -- 10.77.0.1 relay
//                                                      fd10::1 -- fd10::2 elsewhere (all of fd20::/16 its own)
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/tests/programs.hpp"
#include "base/tests/test_authority.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/relay/relay_address.hpp"
#include "p2p/tests/netns.hpp"
#include "relay/tests/reopen_flood.hpp"
#include "relay/tests/running_relay.hpp"

namespace quorvel::relay {
namespace {

using namespace tests;
using Steady = std::chrono::steady_clock;

constexpr const char* relay_ip = "10.77.0.1";

struct OfficeSides {
  OfficeSides() {
    quorvel::testing::require_program("nft", "nftables");
    p2p::testing::link(relay, "qvtorouter", std::string(relay_ip) + "/24", router, "eth0", "10.77.0.2/24");
    p2p::testing::link(router, "in0", "10.78.0.1/24", office, "eth0", "10.78.0.2/24");
    router.forward();
    router.sh(
        "nft add table ip nat && nft add chain ip nat post { type nat hook postrouting priority 100 \\; } && "
        "nft add rule ip nat post oifname eth0 masquerade");
    office.sh("ip route add default via 10.78.0.1");
    p2p::testing::link(relay, "qvtoelse", "fd10::1/64 nodad", elsewhere, "qvtorelay", "fd10::2/64 nodad");
    relay.sh("ip -6 route add fd20::/16 via fd10::2");
    elsewhere.sh("ip -6 route add local fd20::/16 dev lo");
  }
  p2p::testing::Netns relay{"orelay"}, router{"orouter"}, office{"office"}, elsewhere{"oelse"};
};

// The relay program in its namespace, with a certificate for its address
// there, started again as the same relay when asked.
class OfficeRelay {
 public:
  explicit OfficeRelay(const OfficeSides& sides)
      : sides_(sides),
        authority_(quorvel::testing::make_test_authority(dir_.path, relay_ip, std::string("IP:") + relay_ip)),
        port_(free_tcp_port()) {
    start();
  }
  bool start() {
    const p2p::testing::InNamespace inside(sides_.relay);
    if (!inside.entered()) return false;
    running_ = https_relay(dir_, authority_, relay_ip, port_, "[::]");
    return running_ != nullptr;
  }
  int stop() { return running_ ? running_->stop() : -1; }
  bool running() const { return running_ != nullptr; }

  p2p::relay::RelaySetting setting() const {
    auto setting =
        *p2p::relay::parse_relay_address(fmt::format("https://{}:{}/#{}", relay_ip, port_, first_access_key(dir_)));
    setting.discovery_port = 0;  // none asked: the office is here for the relay itself
    return setting;
  }
  std::string ca() const { return authority_.ca.string(); }
  p2p::SocketAddr from_elsewhere() const {
    auto at = *p2p::SocketAddr::parse("[fd10::1]:0");
    at.set_port(port_);
    return at;
  }
  p2p::SocketAddr from_the_office() const {
    auto at = *p2p::SocketAddr::parse(std::string(relay_ip) + ":0");
    at.set_port(port_);
    return at;
  }

 private:
  const OfficeSides& sides_;
  TempDir dir_;
  quorvel::testing::TestAuthority authority_;
  std::uint16_t port_;
  std::unique_ptr<RunningRelay> running_;
};

// The office's devices: endpoints of the project's own in one process in the
// office's namespace, all started at once, each homed on the relay with the
// programs' own pause between its tries.
class OfficeDevices {
 public:
  OfficeDevices(const OfficeSides& sides, const OfficeRelay& relay, int count) : thread_(sides.office) {
    p2p::EndpointOptions options;
    options.bind = *p2p::SocketAddr::parse("0.0.0.0:0");
    options.relays = {relay.setting()};
    options.relay_ca_file = relay.ca();
    thread_.call([&] {
      for (int i = 0; i < count; ++i) {
        auto bound = p2p::Endpoint::bind(thread_.executor(), p2p::SecretKey::generate(), {}, options);
        if (bound) endpoints_.push_back(std::move(*bound));
      }
      return 0;
    });
  }
  ~OfficeDevices() {
    for (auto& endpoint : endpoints_) {
      boost::asio::co_spawn(thread_.executor(), endpoint->close(), boost::asio::use_future).get();
    }
    thread_.call([this] {
      endpoints_.clear();
      return 0;
    });
  }
  OfficeDevices(const OfficeDevices&) = delete;
  OfficeDevices& operator=(const OfficeDevices&) = delete;

  std::size_t count() const { return endpoints_.size(); }
  // Those with a connection to their relay now.
  std::size_t in() const {
    return static_cast<std::size_t>(std::count_if(endpoints_.begin(), endpoints_.end(),
                                                  [](const auto& e) { return !e->own_addresses().relay.empty(); }));
  }
  // Why those that are not in failed last time, and how many of each.
  std::map<std::string, int> failures() const {
    std::map<std::string, int> out;
    for (const auto& e : endpoints_)
      if (e->own_addresses().relay.empty())
        ++out[e->last_relay_failure() ? e->last_relay_failure()->text() : "none yet"];
    return out;
  }
  // How long it took from `since` until every one was in, or none when
  // they were not by `limit` after it; the counts along the way, every 5 s.
  std::optional<double> all_in(Steady::time_point since, Steady::duration limit, const char* what) const {
    auto next_report = since + std::chrono::seconds(5);
    for (;;) {
      const auto now = Steady::now();
      const auto n = in();
      if (n == count()) return std::chrono::duration<double>(now - since).count();
      if (now - since > limit) return std::nullopt;
      if (now >= next_report) {
        std::printf("%s: %zu of %zu in after %.0f s\n", what, n, count(),
                    std::chrono::duration<double>(now - since).count());
        for (const auto& [why, k] : failures()) std::printf("  %d: %s\n", k, why.c_str());
        next_report += std::chrono::seconds(5);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  mutable p2p::testing::NsThread thread_;
  std::vector<std::shared_ptr<p2p::Endpoint>> endpoints_;
};

constexpr int office_devices = 300;
// The bound the office is back within: far above what it takes, a few
// seconds after the longest pause between a device's tries (30 s).
constexpr auto within = std::chrono::seconds(60);

// The office's first start, and the relay stopped, away for 20 s (long
// enough for the devices' pauses between their tries to grow to half their
// bound and more) and started again: every device is back within a minute
// of each start.
TEST(RelayOffice, AnOfficeBehindOneNatIsBackSoonAfterItsRelayRestarts) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  ::signal(SIGPIPE, SIG_IGN);
  ASSERT_TRUE(allow_descriptors(4 * office_devices + 200));
  const OfficeSides sides;
  OfficeRelay relay(sides);
  ASSERT_TRUE(relay.running());
  const auto started = Steady::now();
  OfficeDevices office(sides, relay, office_devices);
  ASSERT_EQ(office.count(), static_cast<std::size_t>(office_devices));
  const auto first = office.all_in(started, within, "first start");
  std::printf("first start: %s\n", first ? fmt::format("all in after {:.1f} s", *first).c_str() : "not all in");
  ASSERT_TRUE(first) << office.in() << " of " << office.count() << " in";

  EXPECT_EQ(relay.stop(), 0);
  std::this_thread::sleep_for(std::chrono::seconds(20));
  const auto restarted = Steady::now();
  ASSERT_TRUE(relay.start());
  const auto back = office.all_in(restarted, within, "after the restart");
  std::printf("after the restart: %s\n", back ? fmt::format("all back after {:.1f} s", *back).c_str() : "not all back");
  EXPECT_TRUE(back) << office.in() << " of " << office.count() << " back";
  EXPECT_EQ(relay.stop(), 0);
}

// A flood of 5,000 IPv6 sites (/48s) that reopen their connections every
// 5 s each, too rarely for any of them to count as reopening, or as soon as
// they can: the office's devices, starting meanwhile, all come in, and a
// real client from the office and one from elsewhere are answered.
TEST(RelayOffice, AnOfficeBehindOneNatComesInDuringAFloodFromThousandsOfSites) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  ::signal(SIGPIPE, SIG_IGN);
  ASSERT_TRUE(allow_descriptors(10'400 + 4 * office_devices));
  const struct {
    const char* name;
    std::chrono::seconds gap;
  } floods[] = {{"5,000 /48s, each every 5 s", std::chrono::seconds(5)},
                {"5,000 /48s, each at once", std::chrono::seconds(0)}};
  for (const auto& f : floods) {
    const OfficeSides sides;
    OfficeRelay relay(sides);
    ASSERT_TRUE(relay.running()) << f.name;
    std::vector<p2p::SocketAddr> from;
    for (int a = 0; a < 5'000; ++a) from.push_back(*p2p::SocketAddr::parse(fmt::format("[fd20:{:x}::2]:0", a + 1)));
    std::optional<ReopenFlood> flood;
    {
      const p2p::testing::InNamespace inside(sides.elsewhere);
      ASSERT_TRUE(inside.entered());
      flood.emplace(std::move(from), relay.from_elsewhere(), f.gap);
    }
    // Past the first rounds of the flood: the office comes into a relay that
    // has been flooded for a while.
    std::this_thread::sleep_for(std::chrono::seconds(8));
    const auto started = Steady::now();
    OfficeDevices office(sides, relay, office_devices);
    const auto in = office.all_in(started, within, f.name);
    HttpsAnswer from_office, from_elsewhere;
    {
      const p2p::testing::InNamespace inside(sides.office);
      from_office = https_get(relay.from_the_office());
    }
    {
      const p2p::testing::InNamespace inside(sides.elsewhere);
      from_elsewhere = https_get(relay.from_elsewhere());
    }
    std::printf("%s: %s; a client of the office took %.3f s, one from elsewhere %.3f s\n", f.name,
                in ? fmt::format("the office all in after {:.1f} s", *in).c_str() : "the office not all in",
                from_office.seconds, from_elsewhere.seconds);
    EXPECT_TRUE(in) << f.name << ": " << office.in() << " of " << office.count() << " in";
    EXPECT_TRUE(from_office.text.ends_with("\r\n\r\nquorvel-relay\n")) << f.name << ": " << from_office.text;
    EXPECT_TRUE(from_elsewhere.text.ends_with("\r\n\r\nquorvel-relay\n")) << f.name << ": " << from_elsewhere.text;
    flood.reset();
    EXPECT_EQ(relay.stop(), 0) << f.name;
  }
}

}  // namespace
}  // namespace quorvel::relay
