// Relay settings, switching an endpoint's relays, the post-quantum-only
// state and the move between own and fallback relays on a scaled clock.
#include <gtest/gtest.h>

#include <mutex>

#include "base/tests/log_capture.hpp"
#include "base/log.hpp"
#include "p2p/node.hpp"
#include "p2p/relay/server.hpp"
#include "p2p/tests/harness.hpp"

namespace quorvel::p2p {
namespace {

using testing::must;
using testing::run;
using testing::sleep_ms;

std::vector<std::string> urls(const std::vector<relay::RelaySetting>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.url);
  return out;
}

TEST(RelaySettings, ModesConfigAndControlLookup) {
  const std::string a = "https://a.example.net/", b = "https://b.example.net/", c = "https://c.example.net/";
  auto map = relay_map(must(relay::collect_relays({a})));
  EXPECT_EQ(must(relay_config(map, {a, b}, std::vector<std::string>{b + "#K3y", "no url", c})),
            (std::vector<std::string>{a, b, c}));
  EXPECT_EQ(relay_config(map, {"https://x.example.net/#"}, std::nullopt).error().text(),
            "the access key after # is missing in the relay https://x.example.net/");

  EXPECT_TRUE(must(relay_mode(2, {"::bad::"})).defaults);
  EXPECT_TRUE(must(relay_mode(4, {a})).map.empty());
  EXPECT_EQ(must(relay_mode(1, {b, a, b})).map.size(), 2u);
  EXPECT_EQ(relay_mode(0, {a, "http://h.example.net/#k-y", "::bad::"}).error().text(),
            "the access key of relay http://h.example.net/ may hold only letters and digits");

  struct Case {
    std::vector<std::string> control_relays;
    std::vector<std::string> want_relays;
    bool want_direct;
  };
  const std::string r = "https://r.example.net", s = "https://s.example.net/";
  for (const auto& k : {Case{{r + "/"}, {r + "/"}, true}, Case{{r, s}, {r}, false}}) {
    proto::Membership m;
    m.relays = {r + "#K3y"};
    m.control_addrs.relays = k.control_relays;
    m.control_addrs.direct = {"192.0.2.1:7842"};
    auto got = control_lookup_addrs(m);
    EXPECT_EQ(got.relays, k.want_relays);
    EXPECT_EQ(got.direct.empty(), !k.want_direct);
  }

  auto at = [](const char* text, AddrKind kind) { return DirectAddr{must(SocketAddr::parse(text)), kind}; };
  const std::vector<DirectAddr> snapshot{
      at("198.51.100.9:4000", AddrKind::portmapped), at("192.168.1.2:4000", AddrKind::local),
      at("198.51.100.9:4001", AddrKind::portmapped), at("198.51.100.3:4000", AddrKind::portmapped),
      at("[2001:db8::1]:4000", AddrKind::portmapped), at("203.0.113.5:4000", AddrKind::discovered)};
  EXPECT_EQ(portmapped_ipv4_addrs(snapshot),
            (std::vector<proto::IpAddr>{*proto::IpAddr::parse("198.51.100.3"), *proto::IpAddr::parse("198.51.100.9")}));
}

TEST(Node, SwitchRelaysHoldsTheNewBeforeDroppingTheOld) {
  run([](auto ex) -> Task<void> {
    auto ep = must(endpoint_with_relays(ex, {}, {"http://127.0.0.1:1/a", "http://127.0.0.1:1/shared"},
                                        SecretKey::generate(), testing::loopback_options()));
    EXPECT_EQ(urls(ep->relays()), (std::vector<std::string>{"http://127.0.0.1:1/a", "http://127.0.0.1:1/shared"}));
    auto from = ep->relays();
    auto to = must(relay::collect_relays({"http://127.0.0.1:1/shared", "http://127.0.0.1:1/b"}));
    switch_relays(*ep, from, to);
    EXPECT_EQ(urls(ep->relays()), (std::vector<std::string>{"http://127.0.0.1:1/shared", "http://127.0.0.1:1/b"}));
    co_await close_endpoint_on_exit(ep);
    EXPECT_TRUE(ep->is_closed());
    co_await close_endpoint_on_exit(ep);  // already closed: at once
  });
}

TEST(Node, PostQuantumOnlyStateAndItsWarning) {
  quorvel::testing::LogCapture log{std::string(net_log_target), "info"};
  forget_pq_only();
  set_pq_only(true);
  set_pq_only(true);
  EXPECT_EQ(log.count("post-quantum-only routing on=true"), 1u);
  EXPECT_EQ(pq_only_state(), 2);

  forget_pq_only();
  note_relay_mode(4);
  set_pq_only(true);
  EXPECT_EQ(log.count(no_own_relay_warning), 2u);
  EXPECT_EQ(no_own_relay_state(), 2);

  forget_pq_only();
  note_relay_mode(2);
  set_pq_only(true);
  EXPECT_EQ(log.count(no_own_relay_warning), 2u);
  forget_pq_only();
}

// Made outside the coroutine: g++ 12 leaves a default member initializer of
// a local in a coroutine frame unapplied.
relay::RelayServerConfig loopback_relay() {
  relay::RelayServerConfig rc;
  rc.http_bind = SocketAddr::loopback_v4(0);
  return rc;
}

TEST(Node, SilentOwnRelaysGiveWayToTheFallbackAndComeBackAfterTwoAnswersInARow) {
  quorvel::testing::LogCapture log{std::string(net_log_target), "info"};
  forget_pq_only();
  run([&](auto ex) -> Task<void> {
    auto fallback_relay = must(relay::RelayServer::start(ex, loopback_relay()));
    // The own relay listens nowhere: it never answers the endpoint.
    const std::string own_url = "http://127.0.0.1:1/";
    const std::string fallback_url = "http://127.0.0.1:" + std::to_string(fallback_relay->http_addr().port()) + "/";
    auto opts = testing::loopback_options();
    opts.relay_retry_min = std::chrono::milliseconds(20);
    auto ep = must(endpoint_with_relays(ex, {}, {own_url}, SecretKey::generate(), opts));
    // Probe passes answer: yes, no, yes, yes.
    auto passes = std::make_shared<std::vector<bool>>();
    RelayProbe probe = [passes](relay::RelaySetting, std::chrono::milliseconds) -> Task<bool> {
      const bool answers[] = {true, false, true, true};
      const bool a = passes->size() < 4 ? answers[passes->size()] : true;
      passes->push_back(a);
      co_return a;
    };
    FollowTiming timing{std::chrono::milliseconds(20), std::chrono::milliseconds(60), std::chrono::milliseconds(100),
                        2};
    auto own = relay_map(ep->relays());
    auto fallback = relay_map(must(relay::collect_relays({fallback_url})));
    boost::asio::co_spawn(ex, follow_own_relays(ep, own, fallback, std::nullopt, probe, timing), boost::asio::detached);

    auto seen = ep->own_addresses();
    while (seen.relay != fallback_url) seen = must(co_await ep->next_own_addresses(seen.version));
    // The endpoint may take the fallback relay home between the switch's
    // insert and its removal of the own relay.
    while (urls(ep->relays()) != std::vector<std::string>{fallback_url}) co_await sleep_ms(5);
    EXPECT_EQ(log.count("the network's own relays do not answer; moving to the control plane's relays own=" + own_url), 1u);
    while (urls(ep->relays()) != std::vector<std::string>{own_url}) co_await sleep_ms(5);
    EXPECT_EQ(passes->size(), 4u);
    EXPECT_EQ(log.count("the network's own relays answer again; moving back to them"), 1u);
    co_await ep->close();
    co_await sleep_ms(50);  // the task ends at its next check
    must(co_await fallback_relay->stop());
  });
}

}  // namespace
}  // namespace quorvel::p2p
