// The public-address client: reading a trace page, the relays it asks, when
// the control session's report starts a lookup and takes its address, and
// lookups against a real HTTPS server of the test whose authority only the
// test trusts.

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "control/store/server_settings.hpp"
#include "daemon/https/public.hpp"
#include "daemon/https/tests/https_machine.hpp"
#include "daemon/https/tests/trace_server.hpp"
#include "p2p/tests/harness.hpp"
#include "p2p/tests/netns.hpp"

namespace quorvel::daemon::https {
namespace {

using namespace std::chrono_literals;
using daemon::testing::TraceServer;

std::string text_of(const std::optional<proto::Ipv4Addr>& found) { return found ? found->to_string() : "nothing"; }

TEST(PublicAddress, TheFirstAddressLineOfTheAnswerTellsAGloballyRoutableIpv4Address) {
  struct Case {
    std::string answer;
    std::string found;
  };
  const std::vector<Case> cases{
      {"fl=1\nh=relay\nip=45.67.89.10\nts=1\n", "45.67.89.10"},
      {"ip=  45.67.89.10 \r\nts=1", "45.67.89.10"},  // spaces and the carriage return are cut
      {"ip=45.67.89.10\nip=45.67.89.11\n", "45.67.89.10"},
      {"ip=10.0.0.1\nip=45.67.89.10\n", "nothing"},  // later lines are not looked at
      {"ip=203.0.113.5\n", "nothing"},               // documentation networks
      {"ip=198.51.100.1\n", "nothing"},
      {"ip=192.0.2.7", "nothing"},
      {"ip=2606:4700::1111\n", "nothing"},  // IPv6
      {"ip=45.67.89.100000", "nothing"},    // longer than 15 characters
      {"ip=045.067.089.010", "nothing"},    // 15 characters, but not dotted-decimal
      {"ip=45.67.89", "nothing"},
      {"ip=45.67.89.10 x", "nothing"},
      {"ip=", "nothing"},
      {" ip=45.67.89.10", "nothing"},  // the line must begin with it
      {"IP=45.67.89.10", "nothing"},
      {"fl=1\nh=relay\n", "nothing"},
      {"", "nothing"},
      // The edges of the networks that are not on the internet.
      {"ip=100.63.255.255", "100.63.255.255"},
      {"ip=100.64.0.1", "nothing"},
      {"ip=100.127.255.255", "nothing"},
      {"ip=100.128.0.0", "100.128.0.0"},
      {"ip=172.15.255.255", "172.15.255.255"},
      {"ip=172.31.255.255", "nothing"},
      {"ip=172.32.0.0", "172.32.0.0"},
      {"ip=169.254.1.1", "nothing"},
      {"ip=127.0.0.1", "nothing"},
      {"ip=0.1.2.3", "nothing"},
      {"ip=192.0.0.9", "nothing"},
      {"ip=192.0.1.1", "192.0.1.1"},
      {"ip=192.168.4.4", "nothing"},
      {"ip=198.17.255.255", "198.17.255.255"},
      {"ip=198.19.255.255", "nothing"},
      {"ip=198.20.0.0", "198.20.0.0"},
      {"ip=223.255.255.255", "223.255.255.255"},
      {"ip=224.0.0.1", "nothing"},
      {"ip=255.255.255.255", "nothing"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(parse_trace_answer(c.answer)), c.found) << c.answer;
}

TEST(PublicAddress, OnlyHttpsRelaysAreAskedAtTheirTracePageWithoutTheirAccessKey) {
  const std::vector<std::string> relays{
      "https://relay.example.net/#K3YofTheRelay",
      "https://relay.example.net:8443/base/path?x=1#K3Y",
      "http://plain.example.net/",
      "https://[2001:db8::1]:7443/",
      "not a web address",
  };
  const std::vector<std::string> expected{
      "https://relay.example.net/cdn-cgi/trace",
      "https://relay.example.net:8443/cdn-cgi/trace",
      "https://[2001:db8::1]:7443/cdn-cgi/trace",
  };
  EXPECT_EQ(trace_addresses(relays), expected);
  EXPECT_TRUE(trace_addresses({"http://plain.example.net/"}).empty());
}

// The rules of add_public_address, on a clock the test moves; no lookup
// runs (the state has no tasks), so the result is the test's.
TEST(PublicAddress, AReportStartsALookupOncePerChangeOrHalfHourAndTakesTheAddressFirst) {
  TestClock clock;
  const std::vector<std::string> relays{"https://relay.example.net/#K3Y"};
  const proto::Ipv4Addr found{{45, 67, 89, 10}};
  auto details = [](std::vector<std::string> direct) { return proto::DeviceAddrs{{}, std::move(direct)}; };

  // Nothing to ask, or no port to tell: nothing happens.
  for (auto state : {new_public_address({"http://plain.example.net/"}, 7842, nullptr, clock),
                     new_public_address(relays, 0, nullptr, clock)}) {
    state.result->address = found;
    auto d = details({"192.168.1.5:7842"});
    add_public_address(state, d);
    EXPECT_FALSE(state.last_lookup);
    EXPECT_EQ(d.direct, std::vector<std::string>{"192.168.1.5:7842"});
  }

  auto state = new_public_address(relays, 7842, nullptr, clock);
  ASSERT_EQ(state.web_addresses, std::vector<std::string>{"https://relay.example.net/cdn-cgi/trace"});
  // A globally routable IPv4 address is there already: no lookup, the list unchanged.
  state.result->address = found;
  auto global = details({"192.168.1.5:7842", "81.2.69.160:7842"});
  add_public_address(state, global);
  EXPECT_FALSE(state.last_lookup);
  EXPECT_EQ(global.direct, (std::vector<std::string>{"192.168.1.5:7842", "81.2.69.160:7842"}));
  state.result->address.reset();

  // Public IPv6 addresses only (and a text that is no address): a lookup.
  const std::vector<std::string> v6{"[2606:4700::6810:84e5]:7842", "nonsense", "10.1.2.3:7842"};
  auto first = details(v6);
  add_public_address(state, first);
  ASSERT_TRUE(state.last_lookup);
  EXPECT_EQ(state.last_lookup->direct, v6);
  const SteadyTime started = state.last_lookup->at;
  EXPECT_EQ(first.direct, v6) << "nothing found yet";

  // The same list 10 minutes later starts nothing, but takes what the lookup found.
  state.result->address = found;
  clock.advance(10min);
  auto again = details(v6);
  add_public_address(state, again);
  EXPECT_EQ(state.last_lookup->at, started);
  ASSERT_EQ(again.direct.size(), 4u);
  EXPECT_EQ(again.direct.front(), "45.67.89.10:7842");
  EXPECT_EQ(std::vector<std::string>(again.direct.begin() + 1, again.direct.end()), v6);

  // 30 minutes after the lookup still none; 31 minutes after, a new one.
  clock.advance(20min);
  auto at_thirty = details(v6);
  add_public_address(state, at_thirty);
  EXPECT_EQ(state.last_lookup->at, started);
  clock.advance(1min);
  auto later = details(v6);
  add_public_address(state, later);
  EXPECT_EQ(state.last_lookup->at, started + 31min);

  // Another list starts one at once.
  auto changed = details({"10.1.2.4:7842"});
  add_public_address(state, changed);
  EXPECT_EQ(state.last_lookup->direct, std::vector<std::string>{"10.1.2.4:7842"});
  EXPECT_EQ(changed.direct, (std::vector<std::string>{"45.67.89.10:7842", "10.1.2.4:7842"}));
}

// Requests that should succeed get the program's own limit, so that a loaded
// machine cannot make them fail; a short one is for what must time out.
TraceWeb trusting(const TraceServer& server, Duration limit = 10s) {
  TraceWeb web;
  web.roots = server.ca_pem();
  web.limit = limit;
  return web;
}

TEST(PublicAddress, ATracePageTellsTheAddressOrWhyNot) {
  TraceServer server("45.67.89.10");
  struct Case {
    std::string address;
    std::string outcome;
  };
  const std::vector<Case> cases{
      {server.url("/cdn-cgi/trace"), "45.67.89.10"},
      {server.url("/exact"), "45.67.89.10"},  // 16384 bytes are read
      {server.url("/over"), "the answer is too long"},
      {server.url("/none"), "there is no public address in the answer"},
      {server.url("/silent"), "the request takes too long"},
      {"https://127.0.0.1:" + std::to_string(server.port()) + "/missing", "there is no public address in the answer"},
  };
  p2p::testing::run([&](auto) -> Task<void> {
    for (const auto& c : cases) {
      const bool silent = c.address.ends_with("/silent");
      auto asking = ask_trace_page(c.address, silent ? trusting(server, 2s) : trusting(server));
      auto told = co_await std::move(asking);
      EXPECT_EQ(told ? told->to_string() : told.error().text(), c.outcome) << c.address;
    }
    // The system's store does not hold the test's authority.
    const TraceWeb system;
    const std::string trace = server.url("/cdn-cgi/trace");
    auto refusing = ask_trace_page(trace, system);
    auto refused = co_await std::move(refusing);
    CO_ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().text().find("certificate verify failed"), std::string::npos) << refused.error().text();
  });
  EXPECT_NE(server.requests().find("GET /cdn-cgi/trace HTTP/1.1 | host=127.0.0.1:" + std::to_string(server.port()) +
                                   " user-agent=quorvel"),
            std::string::npos)
      << server.requests();
}

TEST(PublicAddress, ALookupTakesTheFirstRelayThatTellsAndOneThatFindsNothingClearsTheAddress) {
  TraceServer server("45.67.89.10");
  p2p::testing::run([&](auto) -> Task<void> {
    auto result = std::make_shared<PublicResult>();
    // The first one never answers, the second one is nobody, the third tells.
    const std::vector<std::string> in_turn{server.url("/silent"), "https://127.0.0.1:1/cdn-cgi/trace",
                                           server.url("/cdn-cgi/trace"), server.url("/exact")};
    auto finding = find_public_address(in_turn, result, trusting(server, 5s));
    co_await std::move(finding);
    EXPECT_EQ(text_of(result->address), "45.67.89.10");
    const std::vector<std::string> failing{server.url("/none"), server.url("/over")};
    auto clearing = find_public_address(failing, result, trusting(server));
    co_await std::move(clearing);
    EXPECT_EQ(text_of(result->address), "nothing");
  });
  EXPECT_EQ(server.requests().find("GET /exact"), std::string::npos) << "asking stops at the first that tells";
}

}  // namespace
}  // namespace quorvel::daemon::https

namespace quorvel::daemon::https {
namespace {

using daemon::testing::eventually;
using daemon::testing::serve_machine;
using daemon::testing::until_online;
using quorvel::testing::World;

// The port of the UDP socket that quorveld's process bound to every address
// (its endpoint's), as `ss` shows it; 0 when there is none.
std::uint16_t endpoint_port_of(pid_t pid) {
  std::istringstream lines(net::testing::command_output("ss -Huanp"));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("pid=" + std::to_string(pid) + ",") == std::string::npos) continue;
    std::istringstream words(line);
    std::string state, received, sent, local;
    words >> state >> received >> sent >> local;
    for (const std::string every : {"*:", "[::]:"})
      if (local.starts_with(every)) return static_cast<std::uint16_t>(std::stoi(local.substr(every.size())));
  }
  return 0;
}

// Needs root: the test world runs in a network namespace of its own, whose
// only addresses are loopback ones, and quorveld in a mount namespace where
// the system's certificate bundle holds nothing but the test's authority.
TEST(QuorveldPublicAddress, TheControlPlaneHoldsTheAddressTheNetworksHttpsRelayTellsFirst) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for a network namespace and a mount namespace";
  quorvel::testing::require_program("unshare", "util-linux");
  p2p::testing::Netns ns("public");
  daemon::testing::run_in(ns, [](auto ex) -> Task<void> {
    TraceServer server("45.67.89.10");
    const std::string key = "TraceRelayKey7";
    World world(ex);
    co_await world.ready();
    {
      auto locked = world.server().lock_store();
      const std::vector<std::string> relays{world.relay_text(), server.url("/#" + key)};
      CO_ASSERT_TRUE(store::store_set_network_relays(locked, world.network, relays, false).has_value());
    }
    auto joined = co_await world.join_machine("nas");
    const std::string script = "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt && exec \"$@\"";
    const std::vector<std::string> launcher{"/usr/bin/unshare", "-m", "sh", "-c", script, server.ca().string()};
    auto machine = co_await serve_machine(world, std::move(joined), {}, {}, launcher);
    const bool online = co_await until_online(world, machine);
    EXPECT_TRUE(online) << machine.err();
    CO_ASSERT_TRUE(online);
    std::optional<proto::DeviceAddrs> held;
    const bool told = co_await eventually([&] {
      held = world.server().inner().addrs.get(machine.id());
      return held && !held->direct.empty() && held->direct.front().starts_with("45.67.89.10:");
    });
    EXPECT_TRUE(told) << (held ? fmt::format("{}", fmt::join(held->direct, " ")) : "no addresses") << "\n"
                      << machine.err();
    CO_ASSERT_TRUE(told);
    const std::uint16_t port = endpoint_port_of(machine.program->pid());
    EXPECT_NE(port, 0);
    EXPECT_EQ(held->direct.front(), "45.67.89.10:" + std::to_string(port));
    // The relay's page alone was asked, and never with the relay's access key.
    const std::string requests = server.requests();
    EXPECT_TRUE(requests.starts_with("GET /cdn-cgi/trace HTTP/1.1 |")) << requests;
    std::istringstream lines(requests);
    for (std::string line; std::getline(lines, line);)
      EXPECT_TRUE(line.starts_with("GET /cdn-cgi/trace HTTP/1.1 | host=127.0.0.1:")) << line;
    EXPECT_EQ(requests.find(key), std::string::npos) << requests;
    EXPECT_EQ(co_await machine.stop(), 0) << machine.err();
    co_await world.stop();
  });
}

}  // namespace
}  // namespace quorvel::daemon::https
