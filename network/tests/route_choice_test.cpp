// The engine's decisions beyond the network's own addresses: which subnet
// routes fit the limits and the relays, which exit is chosen, and the
// sentences the person reads about both.

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/ed25519.hpp"
#include "ip/packet.hpp"
#include "network/routes.hpp"

namespace quorvel::network {
namespace {

proto::Subnet net(const std::string& text) { return proto::Subnet::parse(text).value(); }
proto::IpAddr address(const std::string& text) { return proto::IpAddr::parse(text).value(); }

// Every route gets an empty machine list, since the limits and relays are judged on the subnet
// alone here. The order of the texts is kept, which matters because the checks below ask about the
// last route.
std::vector<SubnetRoute> routes_of(const std::vector<std::string>& subnets) {
  std::vector<SubnetRoute> out;
  for (const auto& s : subnets) out.push_back(SubnetRoute{net(s), {}});
  return out;
}

TEST(RouteChoice, LimitsAndRelaysDecideWhichSubnetsAreRouted) {
  std::vector<std::string> many;
  for (int i = 0; i < 201; ++i) many.push_back("10." + std::to_string(i) + ".0.0/16");
  struct Case {
    const char* what;
    std::vector<std::string> routes;
    RelayAddresses relays;
    std::size_t routed;
    // Belongs to the last route of the case only; an empty string stands for no problem, as the
    // comparison goes through value_or.
    std::string last_problem;
  };
  const RelayAddresses relays = std::vector<proto::IpAddr>{address("192.0.2.7")};
  const std::vector<Case> cases = {
      {"200 private routes, then too many", many, relays, 200, "there are too many, or they are too large"},
      {"a public /8 alone", {"44.0.0.0/8"}, relays, 1, ""},
      {"a public /8 and a /24 past it", {"44.0.0.0/8", "45.1.2.0/24"}, relays, 1,
       "there are too many, or they are too large"},
      {"private networks never count", {"44.0.0.0/8", "192.168.0.0/16"}, relays, 2, ""},
      {"a relay inside", {"192.0.2.0/24"}, relays, 0,
       "a relay of the Quorvel network is in it, which has to be reached directly"},
      {"relays not known yet", {"10.1.0.0/16"}, std::nullopt, 0,
       "the addresses of the Quorvel network's relays are not known yet"},
      {"public IPv6 up to one /30 in all, unique local ones never count",
       {"2001:4860::/32", "2001:4861::/32", "2001:4862::/32", "2001:4863::/32", "fd00:1::/32", "2001:4864::/32"},
       relays, 5, "there are too many, or they are too large"},
  };
  for (const auto& c : cases) {
    const auto routes = routes_of(c.routes);
    EXPECT_EQ(routed_subnets(routes, true, c.relays).size(), c.routed) << c.what;
    // The limit is worked out from the whole list and then applied to one index, so the sentence
    // has to agree with what routed_subnets left out. The index is size() - 1, so a case needs at
    // least one route.
    const auto problem = route_problem(routes, routes.size() - 1, route_limit(routes), c.relays);
    EXPECT_EQ(problem.value_or(""), c.last_problem) << c.what;
  }
  // The false says that subnets are not used: nothing is routed then, even a private network that
  // passes the limit and holds no relay.
  EXPECT_TRUE(routed_subnets(routes_of({"10.1.0.0/16"}), false, relays).empty()) << "subnets not used";
}

TEST(RouteChoice, TheExitFollowsTheChoiceOffersAndBackOff) {
  // Made-up ids that differ in their first byte; they are only compared with each other here, so
  // they need not be real keys.
  proto::EndpointId a{}, b{}, c{};
  a[0] = 1;
  b[0] = 2;
  c[0] = 3;
  // The order counts: with ExitAny the first offer outside back-off wins.
  const std::vector<proto::EndpointId> offers{a, b, c};
  auto name_of = [&](const proto::EndpointId& id) -> std::optional<std::string> {
    // Written with a capital so that the choice "gate" below can match it only when case is
    // ignored.
    if (id == a) return "Gate";
    if (id == b) return "nas";
    return "edge";
  };
  struct Case {
    const char* what;
    ExitChoice choice;
    std::optional<proto::EndpointId> current;
    std::vector<proto::EndpointId> backing_off;
    std::optional<proto::EndpointId> chosen;
  };
  // Back-off only steers ExitAny. With a and b in back-off it goes on to c; with all three in
  // back-off it returns to a instead of leaving the device without an exit. A current exit is kept
  // although an earlier offer is free, so that b does not give way to a until b itself is in
  // back-off. A named machine is kept even then, and a name without an offer gives no exit instead
  // of another machine.
  const std::vector<Case> cases = {
      {"off", ExitOff{}, a, {}, std::nullopt},
      {"any: the first offer", ExitAny{}, std::nullopt, {}, a},
      {"any: past those in back-off", ExitAny{}, std::nullopt, {a, b}, c},
      {"any: all in back-off, the first", ExitAny{}, std::nullopt, {a, b, c}, a},
      {"any: the current one stays", ExitAny{}, b, {}, b},
      {"any: the current one in back-off moves", ExitAny{}, b, {b}, a},
      {"a name, ASCII case folded", ExitMachine{"gate"}, std::nullopt, {}, a},
      {"a name stays in back-off", ExitMachine{"nas"}, std::nullopt, {b}, b},
      {"a name that no offer has", ExitMachine{"router"}, std::nullopt, {}, std::nullopt},
  };
  for (const auto& k : cases) {
    ExitChoosing in{k.choice, k.current, offers,
                    [&](const proto::EndpointId& id) {
                      return std::find(k.backing_off.begin(), k.backing_off.end(), id) != k.backing_off.end();
                    },
                    name_of};
    EXPECT_EQ(choose_exit(in), k.chosen) << k.what;
  }
  // With no offers there is nothing for the fallback to the first one to take, so the result has
  // to be empty.
  ExitChoosing none{ExitAny{}, std::nullopt, {}, [](const proto::EndpointId&) { return false; }, name_of};
  EXPECT_EQ(choose_exit(none), std::nullopt) << "no offers";
}

TEST(RouteChoice, TheExitSentencesAndWhatQuorvelNetIsAsked) {
  proto::EndpointId a{};
  a[0] = 1;
  const std::vector<proto::EndpointId> offers{a};
  auto name_of = [&](const proto::EndpointId&) -> std::optional<std::string> { return "nas"; };
  using ExitState = ip::net_message::ExitState;
  struct Case {
    const char* what;
    ExitSetting setting;
    // What quorvel-net last reported; nullopt stands for no report.
    std::optional<ExitState> net;
    std::optional<proto::EndpointId> current;
    LinkView link;
    std::string problem;
    // Traffic leaves through it: not through an exit that does not answer.
    std::optional<std::string> through;
  };
  // Which sentence wins when several could apply: a link without an answer comes before the "late"
  // that quorvel-net reports in the same case, while with the exit off quorvel-net's own problem
  // is passed on as it is. A missing current exit gives the sentence about rules and approval,
  // with the chosen name in it if there is one.
  const std::vector<Case> cases = {
      {"off: quorvel-net's problem", {ExitOff{}, false, false}, ExitState{false, false, "it broke"}, std::nullopt,
       LinkView::none, "it broke", std::nullopt},
      {"a name without an exit", {ExitMachine{"gw"}, false, true}, std::nullopt, std::nullopt, LinkView::none,
       "no rule lets this device leave through gw, or an admin has not approved it; internet traffic stops until "
       "you choose another exit or turn it off",
       std::nullopt},
      {"any without an exit", {ExitAny{}, false, true}, std::nullopt, std::nullopt, LinkView::none,
       "no exit can be used: an admin has to approve one and a rule has to name this device; internet traffic "
       "stops until then, or until you turn it off",
       std::nullopt},
      {"the exit does not answer", {ExitAny{}, false, true}, ExitState{true, true, "late"}, a, LinkView::no_answer,
       "the exit does not answer now; internet traffic stops until it does", std::nullopt},
      {"the exit being connected", {ExitMachine{"nas"}, false, true}, ExitState{true, true, std::nullopt}, a,
       LinkView::other, "", "nas"},
      {"working", {ExitAny{}, false, true}, ExitState{true, true, std::nullopt}, a, LinkView::connected, "", "nas"},
  };
  for (const auto& c : cases) {
    // The link callback gives the case's view for whichever id is asked, so the outcome depends on
    // the case and not on which machine was looked up.
    ExitDescribing in{c.setting, c.net, offers, c.current, name_of, [&](const proto::EndpointId&) { return c.link; }};
    const RunningExit report = describe_exit_state(in);
    EXPECT_EQ(report.problem.value_or(""), c.problem) << c.what;
    // The offered machines are listed whatever the setting, also with the exit off or a name
    // chosen that none of them has.
    EXPECT_EQ(report.machines, std::vector<std::string>{"nas"}) << c.what;
    EXPECT_EQ(report.through, c.through) << c.what;
  }
  // Off is off even while the exit-on marker waits for the confirmation,
  // which the marker then gets; a choice routes with the keep-outside list.
  const ExitSetting turning_off{ExitOff{}, true, true};
  // The keep-outside address is handed in here too, to show that it does not bring about a choice
  // by itself. The two states after this differ only in their second flag: the marker is done when
  // that is false and has to wait while it is true.
  EXPECT_EQ(exit_choice_for(exit_routing(turning_off, {address("192.0.2.7")})), std::nullopt);
  EXPECT_TRUE(exit_marker_done(turning_off, ExitState{false, false, std::nullopt}));
  EXPECT_FALSE(exit_marker_done(turning_off, ExitState{false, true, std::nullopt}));
  const auto asked = exit_choice_for(exit_routing({ExitAny{}, true, true}, {address("192.0.2.7")}));
  ASSERT_TRUE(asked);
  EXPECT_TRUE(asked->lan);
  EXPECT_EQ(asked->bypass, std::vector<proto::IpAddr>{address("192.0.2.7")});
}

TEST(RouteChoice, SubnetSentences) {
  // Fresh keys on each run, so their values have no fixed order; the expected "one" can only come
  // from a standing first in the route's list.
  const proto::EndpointId a = crypto::SecretKey::generate().public_key();
  const proto::EndpointId b = crypto::SecretKey::generate().public_key();
  const SubnetRoute route{net("10.9.0.0/16"), {a, b}};
  auto name_of = [&](const proto::EndpointId& id) -> std::optional<std::string> { return id == a ? "one" : "two"; };
  const ip::Route set_up{net("10.9.0.0/16"), std::nullopt, net("10.9.1.0/24")};
  const ip::Route otherwise{net("10.9.0.0/16"), ip::route_problem::ReachedOtherwise{net("10.0.0.0/8")}, std::nullopt};
  const ip::Route resolver{net("10.9.0.0/16"), ip::route_problem::NameServerInside{address("10.9.0.53")}, std::nullopt};
  struct Case {
    const char* what;
    bool used;
    std::optional<std::string> engine;
    // Null while quorvel-net has not reported the route; otherwise it points to one of the three
    // routes above, which outlive the cases.
    const ip::Route* reported;
    LinkView b_link;
    std::string by;
    std::string problem;
    std::string except;
  };
  // The machine named is the connected one, here b as "two", and otherwise the first in the list.
  // As a never answers, b's link decides the rest: no_answer from both gives "cannot be reached
  // now", but none for b leaves one machine untried and so no problem is shown. The engine's
  // reason replaces the problem, yet the subnet left out is still shown beside it.
  const std::vector<Case> cases = {
      {"not used", false, std::nullopt, nullptr, LinkView::connected, "two", "", ""},
      {"the engine's reason first", true, "there are too many, or they are too large", &set_up, LinkView::other,
       "one", "there are too many, or they are too large", "10.9.1.0/24"},
      {"not reported yet", true, std::nullopt, nullptr, LinkView::other, "one", "it is being set up", ""},
      {"reached otherwise", true, std::nullopt, &otherwise, LinkView::other, "one",
       "this computer reaches 10.0.0.0/8 in another way already, and that counts", ""},
      {"a name server inside", true, std::nullopt, &resolver, LinkView::other, "one",
       "10.9.0.53 is in it, where this computer asks for names and which it has to reach directly", ""},
      {"routed, the connected machine shown", true, std::nullopt, &set_up, LinkView::connected, "two", "",
       "10.9.1.0/24"},
      {"routed, no machine answers", true, std::nullopt, &set_up, LinkView::no_answer, "one",
       "its machine cannot be reached now", "10.9.1.0/24"},
      {"routed, one machine not tried", true, std::nullopt, &set_up, LinkView::none, "one", "", "10.9.1.0/24"},
  };
  for (const auto& c : cases) {
    RouteDescribing in{route, c.used, c.engine, c.reported, name_of,
                       [&](const proto::EndpointId& id) { return id == a ? LinkView::no_answer : c.b_link; }};
    const ip::SubnetEntry entry = describe_subnet_route(in);
    EXPECT_EQ(entry.text, c.by) << c.what;
    EXPECT_EQ(entry.first.value_or(""), c.problem) << c.what;
    EXPECT_EQ(entry.second.value_or(""), c.except) << c.what;
  }
}

TEST(RouteChoice, UnreachableMarksLastSixtySecondsAndAreBounded) {
  // Times are passed in and never read from a clock, so the sixty seconds go by without waiting.
  const SteadyTime t0{std::chrono::hours(1)};
  UnreachableMarks marks;
  const proto::IpAddr a = address("fd77:1::2"), b = address("20.77.2.2");
  EXPECT_TRUE(marks.reachable(a, t0));
  EXPECT_TRUE(marks.mark(a, t0));
  // A mark made at t0 holds up to but not including t0 + 60 s: still unreachable at 59, reachable
  // again at 60.
  EXPECT_FALSE(marks.reachable(a, t0 + std::chrono::seconds(59)));
  EXPECT_TRUE(marks.reachable(a, t0 + std::chrono::seconds(60)));
  EXPECT_TRUE(marks.reachable(b, t0));
  // A new answer moves the mark on.
  EXPECT_TRUE(marks.mark(a, t0 + std::chrono::seconds(30)));
  // Renewed at 30 s, the mark now ends at 90 s, so the first end at 60 s no longer counts.
  // Dropping at 89 s must therefore leave it in place.
  EXPECT_FALSE(marks.reachable(a, t0 + std::chrono::seconds(60)));
  marks.drop_passed(t0 + std::chrono::seconds(89));
  EXPECT_FALSE(marks.reachable(a, t0 + std::chrono::seconds(89)));
  marks.drop_passed(t0 + std::chrono::seconds(90));
  EXPECT_TRUE(marks.reachable(a, t0 + std::chrono::seconds(90)));

  // At 1000 marks only those already marked are renewed; the passed mark of
  // `a` no longer counts, so all 1000 new ones fit.
  const SteadyTime t1 = t0 + std::chrono::seconds(90);
  for (std::uint32_t i = 0; i < max_unreachable_marks; ++i) {
    const auto v4 = proto::IpAddr::v4({44, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                                       static_cast<std::uint8_t>(i)});
    ASSERT_TRUE(marks.mark(v4, t1)) << i;
  }
  // When the table is full, a new address is turned away and stays reachable; no older mark is
  // pushed out for it.
  EXPECT_FALSE(marks.mark(b, t1));
  EXPECT_TRUE(marks.reachable(b, t1));
  // Already marked, so it may be renewed in a full table. Its end moves from t1 + 60 s to t1 + 70
  // s, which is why it is still unreachable at 65 s.
  EXPECT_TRUE(marks.mark(address("44.0.0.7"), t1 + std::chrono::seconds(10)));
  EXPECT_FALSE(marks.reachable(address("44.0.0.7"), t1 + std::chrono::seconds(65)));
  // Dropping the passed marks makes room again; the renewed one stays.
  marks.drop_passed(t1 + std::chrono::seconds(60));
  EXPECT_TRUE(marks.mark(b, t1 + std::chrono::seconds(60)));
  EXPECT_FALSE(marks.reachable(address("44.0.0.7"), t1 + std::chrono::seconds(65)));
}

TEST(RouteChoice, OnlyNetworkUnreachableMessagesMoveAnAddress) {
  struct Case {
    const char* what;
    std::string from, to;
    // Without a value the UDP datagram itself is looked at, not an answer to it.
    std::optional<ip::Refusal> answer;
    bool moves;
  };
  const std::vector<Case> cases = {
      {"IPv4 network unreachable", "198.18.240.4", "20.77.2.2", ip::Refusal::network_unreachable, true},
      {"ICMPv6 no route", "fdd9::4", "2a0f:2::2", ip::Refusal::network_unreachable, true},
      {"IPv4 host unreachable", "198.18.240.4", "20.77.2.2", ip::Refusal::host_unreachable, false},
      {"ICMPv6 address unreachable", "fdd9::4", "2a0f:2::2", ip::Refusal::host_unreachable, false},
      {"a UDP datagram itself", "198.18.240.4", "20.77.2.2", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> payload(8, 0x5A);
    auto sent = ip::build_udp_packet({address(c.from), 4000}, {address(c.to), 53}, payload);
    ASSERT_TRUE(sent) << c.what;
    auto packet = c.answer ? ip::refusal_answer(*sent, *c.answer) : sent;
    ASSERT_TRUE(packet) << c.what;
    EXPECT_EQ(network_unreachable_message(*packet), c.moves) << c.what;
    // Cuts the packet after the IP header, 20 bytes for IPv4 or 40 for IPv6, and one byte more.
    // The ICMP type is then there but the code is not, and only the code tells network from host
    // unreachable, so the answer has to be no without reading past the end.
    EXPECT_FALSE(network_unreachable_message(std::span(*packet).first(c.from.find(':') == std::string::npos ? 21 : 41)))
        << c.what << " cut short";
  }
}

// A key is checked once however many packets name it, and the answer is
// the check's: the check costs far more than a packet's whole way.
TEST(RouteChoice, EachKeyIsCheckedOnceForAllItsPackets) {
  proto::EndpointId identity{};
  // A one followed by zeros is how Ed25519 writes its neutral point: it decodes to a point on the
  // curve, so a check that only decodes the key would let it through.
  identity[0] = 1;
  struct Case {
    const char* what;
    proto::EndpointId key;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"a machine's key", crypto::SecretKey::generate().public_key(), true},
      {"all zeros", proto::EndpointId{}, false},
      {"the neutral point", identity, false},
  };
  KeyChecks keys;
  for (int packet = 0; packet < 100; ++packet) {
    for (const auto& c : cases) EXPECT_EQ(keys.valid(c.key), c.valid) << c.what;
  }
  // 300 questions for three keys lead to three checks, so refusals are remembered as well as
  // acceptances.
  EXPECT_EQ(keys.checked(), cases.size());
  keys.clear();
  for (const auto& c : cases) EXPECT_EQ(keys.valid(c.key), c.valid) << c.what << " after a new map";
  // clear() forgets the answers but not the count: three checks before it and three after it make
  // six.
  EXPECT_EQ(keys.checked(), 2 * cases.size());
}

}  // namespace
}  // namespace quorvel::network
