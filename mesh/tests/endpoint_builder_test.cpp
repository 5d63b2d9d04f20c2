/*
 * Builds endpoints from settings and checks which relays they use, which errors come back, and
 * whether one endpoint reaches another through a relay by its id alone. The last test covers the
 * memory lookup that comes with a built node: what is added there must show up in the endpoint.
 * Each test runs its coroutine through the harness and closes the endpoints it built before it
 * ends.
 */
#include "mesh/endpoint_builder.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "p2p/relay/server.hpp"
#include "p2p/tests/harness.hpp"

namespace quorvel::mesh {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using p2p::testing::loopback_options;
using p2p::testing::must;
using p2p::testing::run;
using B = p2p::RelayModeByte;
using Texts = std::vector<std::string>;

// Each call generates a new key, so two endpoints built from it have different ids. There is no
// control server and no protocol; a test that needs one sets it on the returned value.
EndpointSettings settings_with(Texts relays, Texts fallback, bool own_only) {
  return EndpointSettings{.protocols = {},
                          .control = std::nullopt,
                          .relays = std::move(relays),
                          .fallback = std::move(fallback),
                          .secret_key = p2p::SecretKey::generate(),
                          .own_relays_only = own_only,
                          .options = loopback_options(),
                          // The follower ends at its first check after the close.
                          .follow = {.check_interval = std::chrono::milliseconds(20)}};
}

TEST(BuildEndpoint, RelayDecision) {
  // No relay is started at these addresses: the test looks at the decision and the lists, not at
  // traffic.
  const std::string own = "http://127.0.0.1:9/", spare = "http://127.0.0.2:9/";
  // The settings given, then the mode byte and the relay list expected from them.
  struct Case {
    Texts relays, fallback;
    bool own_only;
    B byte;
    Texts in_use;
  };
  const Case cases[] = {
      {{}, {spare}, false, B::defaults, {}},  // the fallback is ignored
      {{}, {spare}, true, B::none, {}},
      {{own}, {spare}, true, B::own, {own}},
      {{own}, {}, false, B::own, {own}},
      {{own}, {spare}, false, B::own_with_fallback, {own, spare}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "relays " << c.relays.size() << " fallback " << c.fallback.size()
                                    << " own only " << c.own_only);
    // The decision depends on whether each list is empty, not on what it holds.
    EXPECT_EQ(relay_mode_byte(!c.relays.empty(), !c.fallback.empty(), c.own_only), c.byte);
    run([&](boost::asio::any_io_executor ex) -> Task<void> {
      auto node = must(co_await build_endpoint(ex, settings_with(c.relays, c.fallback, c.own_only)));
      EXPECT_EQ(*node.relays, c.in_use);
      // The endpoint itself is given just the configured relays. In the last case it has one,
      // while the list in use has two because the fallback is counted there.
      EXPECT_EQ(node.endpoint->relays().size(), c.relays.size());
      co_await node.endpoint->close();
    });
  }
}

TEST(BuildEndpoint, ControlPlaneRelaysAreInUse) {
  run([](boost::asio::any_io_executor ex) -> Task<void> {
    auto s = settings_with({"http://127.0.0.1:9/"}, {}, true);
    // The relay comes with the control server's address and has to join the list after the
    // configured one, even though own_relays_only is set.
    s.control = p2p::ControlAddress{p2p::SecretKey::generate().public_key(), {{"http://127.0.0.3:9/"}, {}}};
    auto node = must(co_await build_endpoint(ex, std::move(s)));
    EXPECT_EQ(*node.relays, (Texts{"http://127.0.0.1:9/", "http://127.0.0.3:9/"}));
    co_await node.endpoint->close();
  });
}

TEST(BuildEndpoint, Errors) {
  run([](boost::asio::any_io_executor ex) -> Task<void> {
    // A bad text in either list, before anything is bound.
    for (auto s : {settings_with({"ftp://relay.example/"}, {}, false),
                   settings_with({"http://127.0.0.1:9/"}, {"ftp://relay.example/"}, false)}) {
      auto r = co_await build_endpoint(ex, std::move(s));
      CO_ASSERT_FALSE(r);
      // The text names the offending URL and is the same for both lists, so a bad fallback is
      // refused even when the relays are fine.
      EXPECT_EQ(r.error().text(), "invalid relay URL ftp://relay.example/: the scheme must be http or https");
    }
    auto first = must(co_await build_endpoint(ex, settings_with({}, {}, true)));
    auto taken = settings_with({}, {}, true);
    // The first endpoint stays open until the end of the test, so its address is taken and the
    // second bind has to fail.
    taken.options.bind = first.endpoint->local_addr();
    auto r = co_await build_endpoint(ex, std::move(taken));
    CO_ASSERT_FALSE(r);
    // What follows the prefix depends on the system, so just the prefix is compared; the next
    // check makes sure that it was not added twice.
    EXPECT_TRUE(r.error().text().starts_with("binding endpoint: ")) << r.error().text();
    EXPECT_FALSE(r.error().text().starts_with("binding endpoint: binding endpoint")) << r.error().text();
    co_await first.endpoint->close();
  });
}

TEST(BuildEndpoint, ReachesAnotherByIdThroughItsRelay) {
  run([](boost::asio::any_io_executor ex) -> Task<void> {
    p2p::relay::RelayServerConfig config;
    config.http_bind = p2p::SocketAddr::loopback_v4(0);
    auto server = must(p2p::relay::RelayServer::start(ex, std::move(config)));
    const auto url = "http://127.0.0.1:" + std::to_string(server->http_addr().port()) + "/";
    auto a_settings = settings_with({url}, {}, true);
    // With direct paths off on both sides, the connection has to go through the relay.
    a_settings.options.direct_paths = false;
    auto b_settings = settings_with({url}, {}, true);
    b_settings.options.direct_paths = false;
    // Goes to b alone, the side that accepts; a names the protocol when it connects.
    b_settings.protocols = {"quorvel/test/1"};
    auto a = must(co_await build_endpoint(ex, std::move(a_settings)));
    auto b = must(co_await build_endpoint(ex, std::move(b_settings)));
    // Shows that a starts without an address for b, so the id and the shared relay are what it has
    // to go on.
    EXPECT_TRUE(a.endpoint->known_addresses(b.endpoint->id()).empty());

    // Connecting and accepting run at the same time, and && resumes when both have finished.
    auto [out, in] = co_await (a.endpoint->connect(b.endpoint->id(), "quorvel/test/1") && b.endpoint->accept());
    if (!out || !in) {
      // Reports the connecting side's error if there is one, otherwise the accepting side's.
      ADD_FAILURE() << (out ? in.error().text() : out.error().text());
      co_return;
    }
    EXPECT_EQ((*in)->remote_id(), a.endpoint->id());
    co_await a.endpoint->close();
    co_await b.endpoint->close();
  });
}

TEST(MemoryLookup, DirectAddressesAndTheHomeRelayReachTheEndpoint) {
  run([](boost::asio::any_io_executor ex) -> Task<void> {
    auto node = must(co_await build_endpoint(ex, settings_with({}, {}, true)));
    const auto peer = p2p::SecretKey::generate().public_key();
    // One of the two direct texts cannot be read; it is left out without spoiling the entry.
    node.memory_lookup->add(peer, {{"http://127.0.0.1:9/"}, {"127.0.0.1:4000", "not an address"}});
    EXPECT_EQ(node.endpoint->known_addresses(peer),
              std::vector<p2p::SocketAddr>{must(p2p::SocketAddr::parse("127.0.0.1:4000"))});
    // The lookup gives back the relay text it was handed, while the endpoint holds the parsed
    // form.
    EXPECT_EQ(node.memory_lookup->get(peer)->relays, Texts{"http://127.0.0.1:9/"});
    EXPECT_EQ(node.endpoint->known_relay(peer)->url, "http://127.0.0.1:9/");
    // A key goes with the relay it was written for; a text whose key cannot
    // be used still names the relay.
    node.memory_lookup->add(peer, {{"http://127.0.0.1:9/#K3y"}, {}});
    EXPECT_EQ(node.endpoint->known_relay(peer)->access_key, std::optional<std::string>("K3y"));
    // Same scheme and key as before, but the host is no longer loopback: the relay is kept and the
    // key is not.
    node.memory_lookup->add(peer, {{"http://relay.example/#K3y"}, {}});
    EXPECT_EQ(node.endpoint->known_relay(peer)->url, "http://relay.example/");
    EXPECT_FALSE(node.endpoint->known_relay(peer)->access_key);
    // A server reached at several relays is known at each, in order, each
    // once and with the key that one of its texts gives it.
    node.memory_lookup->add(
        peer, {{"http://127.0.0.2:9/", "http://127.0.0.1:9/", "no relay", "http://127.0.0.2:9/#K3y"}, {}});
    const auto known = node.endpoint->known_relays(peer);
    CO_ASSERT_EQ(known.size(), 2u);
    EXPECT_EQ(known[0].url, "http://127.0.0.2:9/");
    EXPECT_EQ(known[0].access_key, std::optional<std::string>("K3y"));
    EXPECT_EQ(known[1].url, "http://127.0.0.1:9/");
    co_await node.endpoint->close();
  });
}

}  // namespace
}  // namespace quorvel::mesh
