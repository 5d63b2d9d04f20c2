// What an admin's device reads from its own verified rules, against a real
// control server: the access rules and port rules name people by address as
// the control server does, and a member's device (or any device of a network
// whose rules are not signed) asks the control server.

#include <gtest/gtest.h>

#include "mesh/control/admin_view.hpp"
#include "control/server/frames.hpp"
#include "control/services/network_server.hpp"
#include "control/services/topic_connection.hpp"
#include "proto/frame.hpp"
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
  const proto::PortRuleSpec carols_db{sel::User{"carol@example.com"}, sel::Device{"nas"},
                                      proto::Ports{{proto::PortRange{5432, 5432}}}};
  must(store::store_add_port_rule(locked, n.network, carols_db));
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
    // Without signed rules the control server lists the port rules.
    auto plain_ports = co_await list_port_rules(o.alice.client, n.net);
    CO_ASSERT_TRUE(plain_ports);
    EXPECT_EQ(plain_ports->size(), 2u);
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

    // The member's device asks the control server, whose list names Carol
    // by address as the admin's draft does (the signed document says "#n").
    auto admin_ports = co_await list_port_rules(o.alice.client, n.net);
    auto member_ports = co_await list_port_rules(o.carol.client, n.net);
    CO_ASSERT_TRUE(admin_ports && member_ports);
    CO_ASSERT_EQ(admin_ports->size(), 2u);
    EXPECT_EQ(texts(*admin_ports), texts(*member_ports));
    EXPECT_EQ(texts(*admin_ports), texts(*plain_ports));
    EXPECT_EQ((*member_ports)[1].spec.from, proto::Selector{sel::User{"carol@example.com"}});
    EXPECT_EQ((*admin_ports)[0].spec.to, proto::Selector{sel::Device{"nas"}});
    co_await n.stop();
  });
}

// quorvel/network/1 that answers every question with PortRuleAdded.
class AddedToEverything final : public p2p::ProtocolHandler {
 public:
  explicit AddedToEverything(server::ControlServer server) : server_(std::move(server)) {}
  Task<void> accept(std::shared_ptr<p2p::Connection> conn) override {
    static const services::TopicService service{
        "network", "test", "network stream ended", services::network_request_max_bytes,
        [](server::ControlServer server, proto::EndpointId, std::vector<std::uint8_t>,
           SendStream& send) -> Task<Result<void>> {
          const proto::PortRulesAnswer answer = proto::port_rules_answer::PortRuleAdded{proto::PortRule{7, {}}};
          auto wrote = co_await proto::write_frame(send, proto::encode_body(answer));
          if (!wrote) co_return fail(wrote.error().to_error());
          co_return co_await server::finish_answer(server.clock(), send);
        }};
    co_await services::serve_topic_connection(server_, std::move(conn), service);
  }

 private:
  server::ControlServer server_;
};

TEST(AdminView, AWrongAnswerToTheListOfPortRulesIsAnError) {
  run([](auto ex) -> Task<void> {
    WorldOptions options;
    options.handlers.emplace_back(std::string(services::network_protocol),
                                  [](World& w) { return std::make_shared<AddedToEverything>(w.server()); });
    World n(ex, options);
    Office o = co_await office(n);
    auto listed = co_await list_port_rules(o.carol.client, n.net);
    CO_ASSERT_FALSE(listed);
    const proto::PortRulesAnswer answer = proto::port_rules_answer::PortRuleAdded{proto::PortRule{7, {}}};
    EXPECT_EQ(listed.error().text(), "unexpected response: " + proto::diag_text(answer));
    co_await n.stop();
  });
}

}  // namespace
}  // namespace quorvel::mesh
