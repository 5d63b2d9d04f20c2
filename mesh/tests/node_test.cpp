#include "mesh/node.hpp"

#include <gtest/gtest.h>

#include "crypto/endpoint_id.hpp"
#include "p2p/node.hpp"
#include "p2p/tests/harness.hpp"

namespace quorvel::mesh {
namespace {

using p2p::testing::loopback_options;
using p2p::testing::must;
using p2p::testing::run;
using Texts = std::vector<std::string>;

Texts urls(const std::vector<p2p::relay::RelaySetting>& relays) {
  Texts out;
  for (const auto& r : relays) out.push_back(r.url);
  return out;
}

// The control plane is tried at the relays where the membership's rules put
// it first, then at every other relay the membership names it at: its
// ticket's, the network's and the fallback ones (those only while the
// endpoint may move to them). A network that moved to
// other relays since the ticket leaves it at the ticket's one, and the
// device finds it there when it stays there. With the network's own relays
// only, at those alone.
TEST(NodeMain, TheControlPlaneIsKnownAtEveryRelayTheMembershipNamesItAt) {
  const std::string a = "http://127.0.0.1:9/", b = "http://127.0.0.2:9/", c = "http://127.0.0.3:9/";
  struct Case {
    const char* what;
    Texts relays, control, fallback;
    bool own_routes;
    Texts known;
  };
  const Case cases[] = {
      {"the network's relays are its control plane's", {a, b}, {a}, {}, false, {a, b}},
      {"the network moved on from the ticket's relay", {b + "#K3y"}, {a}, {}, false, {b, a}},
      {"own relays only", {b}, {a}, {c}, true, {b}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    run([&](boost::asio::any_io_executor ex) -> Task<void> {
      p2p::forget_pq_only();
      Membership m;
      m.control = crypto::format_endpoint_id(p2p::SecretKey::generate().public_key());
      m.relays = k.relays;
      m.control_addrs.relays = k.control;
      m.fallback = k.fallback;
      m.own_routes = k.own_routes;
      const auto control = must(crypto::parse_endpoint_id(m.control));
      auto node = must(co_await node_main(ex, {}, p2p::SecretKey::generate(), &m, loopback_options()));
      EXPECT_EQ(urls(node.endpoint->known_relays(control)), k.known);
      co_await node.endpoint->close();
    });
  }
  p2p::forget_pq_only();
}

}  // namespace
}  // namespace quorvel::mesh
