// quorvel/network/1 and quorvel/subnet/1 from real peers on loopback: port
// rules reach watching machines at once, refusals keep their texts, one
// connection carries a watch and questions beside it, and requests that do
// not decode are refused in the form the peer reads.

#include <gtest/gtest.h>

#include "control/services/tests/frames.hpp"
#include <fmt/format.h>

#include "control/services/port_grants.hpp"
#include "control/store/devices.hpp"

namespace quorvel::services {
namespace {

using namespace quorvel::services::testing;
namespace nreq = proto::network_request;
namespace pra = proto::port_rules_answer;
using proto::ControlErrorCode;

// Runs the port rule, map and subnet services against real peers, each test in a world of its own
// that allows nothing at first. The usual course is to open a watch, read its starting state,
// change something over another connection and read the change from the watch. Refusals are
// checked both for readable requests and for raw bytes that do not decode. The rule built here
// lets devices tagged web reach every device on port 443 and on 8000 to 8100.
proto::PortRuleSpec web_rule() {
  proto::PortRuleSpec spec;
  spec.from = proto::selector::Tag{"web"};
  spec.to = proto::selector::Any{};
  spec.ports.ranges = {{443, 443}, {8000, 8100}};
  return spec;
}

// Finds the error in any answer variant whose refusing alternatives have a member named error, and
// gives null for the others. The pointer leads into the answer itself, so the answer has to be a
// variable that outlives it, not a temporary.
template <class A>
const proto::ControlError* refusal(const A& answer) {
  return std::visit(
      [](const auto& v) -> const proto::ControlError* {
        // Decided while compiling, for each alternative separately, so one without an error member
        // needs no code of its own.
        if constexpr (requires { v.error; }) {
          return &v.error;
        } else {
          return nullptr;
        }
      },
      answer);
}

// Follows a rule from the moment it is added to its removal, as seen by a machine that only
// watches.
TEST(NetworkService, PortRulesReachWatchingMachinesAtOnce) {
  run([](auto ex) -> Task<void> {
    World w(ex, deny_all());
    auto admin = co_await join_peer(w, proto::DeviceKind::Client, proto::Role::Admin);
    auto person = co_await join_peer(w, proto::DeviceKind::Client);
    auto machine = co_await join_peer(w, proto::DeviceKind::Agent);
    // Tags are set by device name, so the name is looked up by id and not assumed.
    const std::string person_name = w.name_of(person.id());
    {
      // The tag must be there before the rule is added, since the rule picks its devices by it. By
      // itself it opens nothing, which the empty first answer below confirms. The lock ends with
      // the braces, before the next suspension.
      auto s = w.server().lock_store();
      EXPECT_TRUE(store::store_set_device_tag(s, w.network, person_name, {"web"}, {}));
    }
    auto mc = co_await w.connect(machine, network_protocol);
    const proto::NetworkRequest request1 = proto::NetworkRequest(nreq::Watch{});
    auto watch = co_await open_watch(*mc, request1);
    // Read before the rule is added, so that the next answer on this stream can only be a later
    // state.
    auto first = co_await next_as<proto::PortsWatchAnswer>(watch);
    CO_ASSERT_TRUE(std::holds_alternative<proto::ports_watch_answer::Allowed>(first));
    EXPECT_TRUE(std::get<proto::ports_watch_answer::Allowed>(first).peers.empty());

    auto ac = co_await w.connect(admin, network_protocol);
    const proto::NetworkRequest request2 = proto::NetworkRequest(nreq::AddPortRule{web_rule()});
    auto added = co_await ask_as<proto::PortRulesAnswer>(*ac, request2);
    CO_ASSERT_TRUE(std::holds_alternative<pra::PortRuleAdded>(added));
    const auto id = std::get<pra::PortRuleAdded>(added).rule.id;

    // The machine does not get the rule but its result. The tag is resolved to the one device that
    // carries it, listed by id with the ports it may use, and the rule's target, any device,
    // includes this machine.
    auto next = co_await next_as<proto::PortsWatchAnswer>(watch);
    CO_ASSERT_TRUE(std::holds_alternative<proto::ports_watch_answer::Allowed>(next));
    const auto& peers = std::get<proto::ports_watch_answer::Allowed>(next).peers;
    CO_ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].peer, person.id());
    EXPECT_EQ(peers[0].ports.ranges, (std::vector<proto::PortRange>{{443, 443}, {8000, 8100}}));
    // A range of one port is written as a single number, so {443, 443} appears as 443.
    EXPECT_EQ(port_rule_text(web_rule()), "tag:web -> *: ports 443,8000-8100");

    // The same connection serves questions beside the watch.
    const proto::NetworkRequest request3 = proto::NetworkRequest(nreq::ListPortRules{});
    auto listed = co_await ask_as<proto::PortRulesAnswer>(*ac, request3);
    CO_ASSERT_TRUE(std::holds_alternative<pra::PortRules>(listed));
    EXPECT_EQ(std::get<pra::PortRules>(listed).rules.size(), 1u);
    const proto::NetworkRequest request4 = proto::NetworkRequest(nreq::RemovePortRule{id});
    auto removed = co_await ask_as<proto::PortRulesAnswer>(*ac, request4);
    EXPECT_TRUE(std::holds_alternative<pra::PortRuleRemoved>(removed));
    // Taking the rule away sends an empty list and leaves the watch open. The machine learns of
    // the loss without asking.
    auto emptied = co_await next_as<proto::PortsWatchAnswer>(watch);
    EXPECT_TRUE(std::get<proto::ports_watch_answer::Allowed>(emptied).peers.empty());
    co_await w.stop();
  });
}

TEST(NetworkService, RefusalsKeepTheirTexts) {
  run([](auto ex) -> Task<void> {
    World w(ex, deny_all());
    auto admin = co_await join_peer(w, proto::DeviceKind::Client, proto::Role::Admin);
    auto member = co_await join_peer(w, proto::DeviceKind::Client);
    auto machine = co_await join_peer(w, proto::DeviceKind::Agent);
    auto ac = co_await w.connect(admin, network_protocol);
    auto mc = co_await w.connect(machine, network_protocol);
    auto pc = co_await w.connect(member, network_protocol);
    struct Case {
      // Borrowed from ac, mc and pc, which own the connections and live until the end of the test.
      p2p::Connection* conn;
      proto::NetworkRequest request;
      ControlErrorCode code;
      std::string text;
    };
    // Each row fails for a reason of its own: the kind of device, the role, and a rule that does
    // not exist. The last is asked by the admin, so that the missing rule is what gets reported
    // and not a missing right.
    const std::vector<Case> cases = {
        {mc.get(), nreq::ListPortRules{}, ControlErrorCode::Forbidden, "machines cannot read the access rules"},
        {pc.get(), nreq::AddPortRule{web_rule()}, ControlErrorCode::Forbidden, "only admin devices can do this"},
        {ac.get(), nreq::RemovePortRule{17}, ControlErrorCode::NotFound, "rule 17 not found"},
    };
    for (const auto& c : cases) {
      auto answer = co_await ask_as<proto::PortRulesAnswer>(*c.conn, c.request);
      const auto* error = refusal(answer);
      // Stops the test when the answer is no refusal, because the lines below follow the pointer.
      CO_ASSERT_TRUE(error);
      EXPECT_EQ(error->code, c.code);
      EXPECT_EQ(error->message, c.text);
    }
    // Called directly, because the same request sent over a connection would open a watch there.
    // The function answers questions with a single reply and has none to give for a watch.
    EXPECT_EQ(handle_network_request(w.server(), admin.id(), nreq::Watch{}).error().message,
              "a watch is not a question");
    co_await w.stop();
  });
}

// A refusal helps only if the sender can decode it. When the kind of request can still be read
// from the first byte the answer takes that request's form, and otherwise that of the port rules.
TEST(NetworkService, UnreadableRequestsAreRefusedInTheFormAsked) {
  run([](auto ex) -> Task<void> {
    World w(ex, deny_all());
    auto person = co_await join_peer(w, proto::DeviceKind::Client);
    auto conn = co_await w.connect(person, network_protocol);

    // Index 7 is unknown to the server, so nothing after it could be interpreted either. The body
    // is written by hand because the request type cannot express it.
    std::vector<std::uint8_t> body1{0x07};
    auto newer = proto::decode_body<proto::PortRulesAnswer>(co_await ask(*conn, body1));
    CO_ASSERT_TRUE(newer);
    const auto* e = refusal(*newer);
    CO_ASSERT_TRUE(e);
    EXPECT_EQ(e->code, ControlErrorCode::UnsupportedVersion);
    // The 1.0.0 is the version that join_peer reports for every device, so changing it there
    // changes this text.
    EXPECT_NE(e->message.find("is older than Quorvel 1.0.0 on this device and does not know its network request #7"),
              std::string::npos)
        << e->message;

    // The index 4 is known as WatchMap, but its flag has to be 0 or 1 and is 2 here. The reply
    // therefore comes as a MapAnswer and names the request.
    std::vector<std::uint8_t> body2{0x04, 0x02};
    auto map = proto::decode_body<proto::MapAnswer>(co_await ask(*conn, body2));
    CO_ASSERT_TRUE(map);
    CO_ASSERT_TRUE(std::holds_alternative<proto::map_answer::Refused>(*map));
    EXPECT_NE(std::get<proto::map_answer::Refused>(*map).error.message.find("network request WatchMap"),
              std::string::npos);

    // A Selector index 9 inside AddPortRule.
    std::vector<std::uint8_t> body3{0x02, 0x09};
    // The fault lies deeper inside the request this time, yet the message still names the request
    // it belongs to.
    auto rule = proto::decode_body<proto::PortRulesAnswer>(co_await ask(*conn, body3));
    CO_ASSERT_TRUE(rule && refusal(*rule));
    EXPECT_NE(refusal(*rule)->message.find("AddPortRule"), std::string::npos);
    co_await w.stop();
  });
}

// The watch does two jobs here: it delivers the map and, because it asks for it, counts as the
// machine being there.
TEST(NetworkService, MapWatchWithPresenceKeepsTheMachineOnline) {
  run([](auto ex) -> Task<void> {
    World w(ex, deny_all());
    auto person = co_await join_peer(w, proto::DeviceKind::Client);
    auto machine = co_await join_peer(w, proto::DeviceKind::Agent);
    auto mc = co_await w.connect(machine, network_protocol);
    // The flag asks for the presence; the person below never opens such a watch.
    const proto::NetworkRequest map_request = nreq::WatchMap{true};
    auto watch = co_await open_watch(*mc, map_request);
    auto first = co_await next_as<proto::MapAnswer>(watch);
    CO_ASSERT_TRUE(std::holds_alternative<proto::map_answer::Map>(first));
    const auto& map = std::get<proto::map_answer::Map>(first).map;
    EXPECT_EQ(map.me.id, machine.id());
    // The asking device is listed apart as me and not among the peers. The person is on the map
    // although no rule lets anything through yet.
    CO_ASSERT_EQ(map.peers.size(), 1u);
    EXPECT_EQ(map.peers[0].id, person.id());
    // The watch is still open at this point, and it has to be, since presence depends on it. The
    // person did join but holds no watch, so being a member is not enough to be online.
    EXPECT_TRUE(server::caller_device(w.server(), machine.id())->device.online);
    EXPECT_FALSE(server::caller_device(w.server(), person.id())->device.online);
    co_await w.stop();
  });
}

// Goes through the life of an offer: made by a machine, seen and refused by an admin, withdrawn
// and made again. The limits on who may offer and how much come at the end.
TEST(SubnetService, OffersReachAdminsAndRefusalsComeBack) {
  run([](auto ex) -> Task<void> {
    namespace sreq = proto::subnet_request;
    namespace sans = proto::subnet_answer;
    World w(ex, deny_all());
    auto admin = co_await join_peer(w, proto::DeviceKind::Client, proto::Role::Admin);
    auto member = co_await join_peer(w, proto::DeviceKind::Client);
    auto machine = co_await join_peer(w, proto::DeviceKind::Agent);
    auto ac = co_await w.connect(admin, subnet_protocol);
    auto pc = co_await w.connect(member, subnet_protocol);
    auto mc = co_await w.connect(machine, subnet_protocol);

    const proto::SubnetRequest request5 = proto::SubnetRequest(sreq::Watch{});
    // A member may open the stream, but its first answer is the refusal, in the same form as any
    // other answer of a watch.
    auto member_watch = co_await open_watch(*pc, request5);
    auto refused = co_await next_as<proto::SubnetAnswer>(member_watch);
    CO_ASSERT_TRUE(std::holds_alternative<sans::Refused>(refused));
    EXPECT_EQ(std::get<sans::Refused>(refused).error.message, "only admin devices can do this");

    const proto::SubnetRequest request6 = proto::SubnetRequest(sreq::Watch{});
    auto watch = co_await open_watch(*ac, request6);
    // Takes the empty starting list off the stream, so that the next read shows the machine's
    // offer.
    EXPECT_TRUE(std::get<sans::Offers>(co_await next_as<proto::SubnetAnswer>(watch)).offers.empty());

    const auto net = *proto::Subnet::parse("10.1.0.0/16");
    // The same network twice in one offer counts once, which the single entry in the admin's list
    // shows.
    std::vector<proto::Subnet> twice{net, net};
    proto::SubnetRequest offer_twice = sreq::Offer{twice};
    auto offered = co_await ask_as<proto::SubnetAnswer>(*mc, offer_twice);
    CO_ASSERT_TRUE(std::holds_alternative<sans::Offered>(offered));
    auto seen = co_await next_as<proto::SubnetAnswer>(watch);
    CO_ASSERT_EQ(std::get<sans::Offers>(seen).offers.size(), 1u);

    const proto::SubnetRequest request7 = proto::SubnetRequest(sreq::Refuse{machine.id(), net});
    // A refusal names both the machine and the network, so it concerns this machine's offer of
    // this network.
    auto done = co_await ask_as<proto::SubnetAnswer>(*ac, request7);
    EXPECT_TRUE(std::holds_alternative<sans::Done>(done));
    // A refused offer stays in the admin's list and is only marked.
    EXPECT_TRUE(std::get<sans::Offers>(co_await next_as<proto::SubnetAnswer>(watch)).offers[0].refused);
    // Withdrawn and offered again: the refusal comes back in the answer.
    const proto::SubnetRequest request8 = proto::SubnetRequest(sreq::Offer{});
    (void)co_await ask_as<proto::SubnetAnswer>(*mc, request8);
    std::vector<proto::Subnet> once{net};
    proto::SubnetRequest offer_once = sreq::Offer{once};
    auto again = co_await ask_as<proto::SubnetAnswer>(*mc, offer_once);
    CO_ASSERT_TRUE(std::holds_alternative<sans::Offered>(again));
    EXPECT_EQ(std::get<sans::Offered>(again).subnets, once);

    std::vector<proto::Subnet> many;
    for (int i = 0; i < 33; ++i) many.push_back(*proto::Subnet::parse(fmt::format("10.{}.0.0/16", 100 + i)));
    const proto::SubnetRequest request9 = proto::SubnetRequest(sreq::Offer{many});
    auto too_many = co_await ask_as<proto::SubnetAnswer>(*mc, request9);
    CO_ASSERT_TRUE(refusal(too_many));
    EXPECT_EQ(refusal(too_many)->message, "a machine can offer at most 32 networks");
    const proto::SubnetRequest request10 = proto::SubnetRequest(sreq::OfferExit{true});
    // What counts here is the kind of device: the sender is a client, and the text speaks of
    // machines and not of admins.
    auto person_offer = co_await ask_as<proto::SubnetAnswer>(*pc, request10);
    CO_ASSERT_TRUE(refusal(person_offer));
    EXPECT_EQ(refusal(person_offer)->message, "only machines offer to be exits");

    // The request OfferExit with 2 where its flag has to be 0 or 1. It is known but cannot be
    // read, and it is reported with the same code as an unknown request.
    std::vector<std::uint8_t> body4{0x03, 0x02};
    auto stray = proto::decode_body<proto::SubnetAnswer>(co_await ask(*mc, body4));
    CO_ASSERT_TRUE(stray && refusal(*stray));
    EXPECT_EQ(refusal(*stray)->code, ControlErrorCode::UnsupportedVersion);
    co_await w.stop();
  });
}

}  // namespace
}  // namespace quorvel::services
