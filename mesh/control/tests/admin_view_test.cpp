// What an admin's device reads from its own verified rules, against a real
// control server: the access rules name people by address as the control
// server does, the port rules never need a request, and a member's device
// reads what the control server or its kept rules say.

#include <gtest/gtest.h>

#include "mesh/control/admin_view.hpp"
#include "control/store/rules.hpp"
#include "control/world/world.hpp"
#include "proto/diag.hpp"

namespace quorvel::mesh {
namespace {

using namespace quorvel::testing;
namespace sel = proto::selector;

// The rules the network starts with besides its initial policy.
void add_rules(World& n) {
  auto locked = n.server().lock_store();
  const proto::RuleSpec carol_on_web{sel::User{"carol@example.com"}, sel::Tag{"web"},
                                     proto::Permissions{proto::Permissions::exec}};
  must(store::store_add_rule(locked, n.network, carol_on_web));
  const proto::PortRuleSpec ssh{sel::Any{}, sel::Device{"nas"}, proto::Ports{{proto::PortRange{22, 22}}}};
  must(store::store_add_port_rule(locked, n.network, ssh));
}

template <class T>
std::vector<std::string> texts(const std::vector<T>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(proto::diag_text(r.spec));
  return out;
}

TEST(AdminView, AccessAndPortRulesOnEachRoad) {
  run([](auto ex) -> Task<void> {
    World n(ex);
    Office o = co_await office(n);
    add_rules(n);
    auto plain = co_await list_rules(o.alice.client, n.net);
    CO_ASSERT_TRUE(plain);
    auto no_ports = co_await list_port_rules(o.alice.client, n.net);
    CO_ASSERT_TRUE(no_ports);
    EXPECT_TRUE(no_ports->empty());
    auto view = co_await admin_view(o.alice.client, n.net);
    CO_ASSERT_TRUE(view);
    EXPECT_FALSE(view->has_value());

    co_await n.sign(o.alice);
    view = co_await admin_view(o.alice.client, n.net);
    CO_ASSERT_TRUE(view && view->has_value());
    auto member_view = co_await admin_view(o.carol.client, n.net);
    CO_ASSERT_TRUE(member_view);
    EXPECT_FALSE(member_view->has_value());

    // The admin's draft and the control server (asked by the member's
    // device) give the same access rules, people by address.
    auto from_rules = co_await list_rules(o.alice.client, n.net);
    CO_ASSERT_TRUE(from_rules);
    auto asked = co_await list_rules(o.carol.client, n.net);
    if (!asked) ADD_FAILURE() << asked.error().text();
    CO_ASSERT_TRUE(asked);
    EXPECT_EQ(texts(*from_rules), texts(*plain));
    EXPECT_EQ(texts(*from_rules), texts(*asked));
    const auto shown = texts(*from_rules);
    const std::string carols = proto::diag_text(
        proto::RuleSpec{sel::User{"carol@example.com"}, sel::Tag{"web"}, proto::Permissions{proto::Permissions::exec}});
    EXPECT_NE(std::find(shown.begin(), shown.end(), carols), shown.end());

    auto admin_ports = co_await list_port_rules(o.alice.client, n.net);
    auto member_ports = co_await list_port_rules(o.carol.client, n.net);
    CO_ASSERT_TRUE(admin_ports && member_ports);
    CO_ASSERT_EQ(admin_ports->size(), 1u);
    EXPECT_EQ(texts(*admin_ports), texts(*member_ports));
    EXPECT_EQ((*admin_ports)[0].spec.to, proto::Selector{sel::Device{"nas"}});
    co_await n.stop();
  });
}

}  // namespace
}  // namespace quorvel::mesh
