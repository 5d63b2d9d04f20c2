// The control plane's endpoint as `run` binds it: through the shared builder
// that every program uses.

#include "control/cli/control_endpoint.hpp"

#include <gtest/gtest.h>

#include "mesh/address_keeper.hpp"
#include "p2p/relay/server.hpp"
#include "p2p/tests/harness.hpp"

namespace quorvel::control {
namespace {

using p2p::testing::loopback_options;
using p2p::testing::must;

TEST(ControlEndpoint, RelayNamesResolveThroughTheKeepingResolver) {
  p2p::testing::run([](boost::asio::any_io_executor ex) -> Task<void> {
    p2p::relay::RelayServerConfig config;
    config.http_bind = p2p::SocketAddr::loopback_v4(0);
    auto relay = must(p2p::relay::RelayServer::start(ex, std::move(config)));
    // A name, so that the resolver has something to keep.
    const std::string url = "http://localhost:" + std::to_string(relay->http_addr().port()) + "/";
    // Named values: coroutine arguments are not passed as temporaries.
    std::vector<std::string> protocols, relays{url};
    auto bound = co_await build_endpoint(ex, protocols, relays, crypto::SecretKey::generate(), loopback_options());
    CO_ASSERT_TRUE(bound);
    EXPECT_EQ(bound->relays, std::vector<std::string>{url});
    EXPECT_TRUE(co_await bound->wait_for_relay(std::chrono::seconds(20)));
    // What the name resolved to is kept for when name resolution fails.
    EXPECT_FALSE(mesh::address_keeper().kept_ipv4("localhost").empty());
    co_await bound->endpoint->close();

    std::vector<std::string> unreadable{"ftp://relay.example/"};
    auto refused =
        co_await build_endpoint(ex, protocols, unreadable, crypto::SecretKey::generate(), loopback_options());
    CO_ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "binding endpoint: invalid relay URL ftp://relay.example/: the scheme must be http or https");
    (void)co_await relay->stop();
  });
}

}  // namespace
}  // namespace quorvel::control
