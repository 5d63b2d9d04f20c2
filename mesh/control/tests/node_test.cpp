// Node start-up from a membership, against a real control server.

#include <gtest/gtest.h>

#include "control/world/world.hpp"
#include "crypto/encoding.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/node.hpp"
#include "p2p/node.hpp"

namespace quorvel::mesh {
namespace {

using quorvel::testing::World;

// The starts share one Membership that is changed along the way, so their order matters:
// `own_routes` and the emptied address list set for the second start still apply in the loop over
// bad ids at the end.
TEST(NodeMain, WithAMembershipItReachesTheControlPlaneWithoutOneItUsesTheGivenRelays) {
  quorvel::testing::run([](auto ex) -> Task<void> {
    World s(ex);
    p2p::forget_pq_only();

    Membership m;
    m.control = crypto::to_hex(s.control_id());
    m.network = s.network;
    m.name = "desk";
    // The same address is given twice on purpose: the lookup entry checked below must hold it
    // once, so duplicates have to be dropped on the way in.
    m.control_addrs.direct = {s.control_addr().text(), s.control_addr().text()};
    auto node = co_await node_main(ex, {}, crypto::SecretKey::generate(), &m, p2p::testing::loopback_options());
    CO_ASSERT_TRUE(node);
    s.adopt(node->endpoint);
    const auto known = node->memory_lookup->get(s.control_id());
    CO_ASSERT_TRUE(known);
    EXPECT_EQ(known->direct, std::vector<std::string>{s.control_addr().text()});
    // Not enrolled yet, but the control plane itself answers that.
    const proto::ControlRequestKind whoami = proto::control_request::Whoami{};
    auto answer = co_await control_request(real_clock(), *node->endpoint, s.control_id(), control_answer_wait, whoami);
    CO_ASSERT_FALSE(answer);
    // An unreachable server would also leave no answer, so the failure above proves little by
    // itself. `control_refusal` tells a refusal sent by the control plane from an error on the way
    // to it.
    EXPECT_TRUE(control_refusal(answer.error())) << answer.error().text();

    // Own relays only without a relay of its own: no relay at all, and the warning's state.
    m.own_routes = true;
    // With no direct address left, the node has nothing to store for the control plane, so the
    // lookup by its id below must come back empty.
    m.control_addrs.direct.clear();
    auto lone = co_await node_main(ex, {}, crypto::SecretKey::generate(), &m, p2p::testing::loopback_options());
    CO_ASSERT_TRUE(lone);
    s.adopt(lone->endpoint);
    EXPECT_EQ(p2p::no_own_relay_state(), 2);
    EXPECT_FALSE(lone->memory_lookup->get(s.control_id()));

    const std::vector<std::string> relays = {"http://127.0.0.1:9/"};
    auto given = co_await node_with_relays(ex, {}, relays, crypto::SecretKey::generate(),
                                           p2p::testing::loopback_options());
    CO_ASSERT_TRUE(given);
    s.adopt(given->endpoint);
    EXPECT_EQ(*given->relays, relays);
    EXPECT_EQ(p2p::no_own_relay_state(), 2);  // only node_main notes the relay mode

    // A null membership is a valid input: the node still has to start.
    auto none = co_await node_main(ex, {}, crypto::SecretKey::generate(), nullptr, p2p::testing::loopback_options());
    CO_ASSERT_TRUE(none);
    s.adopt(none->endpoint);

    for (const std::string control : {"", "zz"}) {
      m.control = control;
      auto bad = co_await node_main(ex, {}, crypto::SecretKey::generate(), &m, p2p::testing::loopback_options());
      CO_ASSERT_FALSE(bad);
      // `rfind(text, 0) == 0` tests for a prefix. For "zz" the message goes on after the colon
      // with a detail that the test leaves open.
      EXPECT_EQ(bad.error().text().rfind(control.empty() ? "empty endpoint id" : "invalid endpoint id zz: ", 0), 0u)
          << bad.error().text();
    }
    co_await s.stop();
  });
}

}  // namespace
}  // namespace quorvel::mesh
