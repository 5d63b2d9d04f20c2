// The Map tab against the test world: machines that report their
// connections on their watch streams, one pair directly and one through the
// network's relay, are drawn with those links; a connection that ends leaves
// the map at the next load. This computer's own connections are drawn as it
// sees them, also while the network keeps no connection reports.

#include <gtest/gtest.h>

#include "base/version.hpp"
#include <imgui.h>

#include <thread>

#include "control/world/control_watch.hpp"
#include "crypto/ed25519.hpp"
#include "desktop/activity/map_model.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/tests/big_map.hpp"
#include "desktop/tests/page_only.hpp"
#include "desktop/tests/served_app.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/state/page_client.hpp"
#include "mesh/control/settings.hpp"
#include "mesh/session/agent_connection.hpp"
#include "proto/control_stream.hpp"

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;

proto::StreamReport half_to(std::uint64_t connection, const proto::EndpointId& other, proto::Way way,
                            proto::HalfState state = proto::HalfState::Open) {
  proto::Half half;
  half.connection = connection;
  half.other = proto::other_end::Device{other};
  half.way = std::move(way);
  half.direct_open = std::holds_alternative<proto::way::Direct>(half.way);
  half.rtt_ms = 3;
  half.state = state;
  return proto::stream_report::Half{half};
}

// The link between the two, in whichever order the map names its ends.
bool shows_link(testing::TestApp& t, const std::string& a, const std::string& b, const std::string& way) {
  return t.ui.shows("link " + a + " \u2014 " + b + " " + way) || t.ui.shows("link " + b + " \u2014 " + a + " " + way);
}

std::string map_text(const MapTabState& tab) {
  if (!tab.map) return "no map: " + tab.unavailable.value_or("");
  std::string out = "devices:";
  for (const auto& d : tab.map->devices) out += " " + d.name;
  out += " connections: " + std::to_string(tab.map->connections.size()) +
         " reports on: " + std::to_string(tab.map->reports.on);
  for (const auto& item : drawn_items())
    if (item.label.starts_with("link") || item.label.starts_with("node")) out += " [" + item.label + "]";
  return out;
}

TEST(Map, TwoMachinesConnectedDirectlyAndOneThroughTheRelayAndTheLinesFollowAnEnd) {
  testing::ServedOptions options;
  options.role = proto::Role::Admin;
  testing::ServedApp s(options);
  auto m1 = s.runtime.block_on(s.world.join_machine("m1"));
  auto m2 = s.runtime.block_on(s.world.join_machine("m2"));
  auto m3 = s.runtime.block_on(s.world.join_machine("m3"));
  if (auto problem = s.start()) FAIL() << *problem;
  auto watch =
      s.runtime.block_on(quorvel::testing::ControlWatch::open(s.executor(), m1, quorvel::testing::info_of("m1")));
  ASSERT_TRUE(watch.has_value()) << watch.error().text();
  const std::string relay = s.world.relay_url();
  ASSERT_TRUE(s.runtime.block_on(watch->report(half_to(1, m2.id(), proto::way::Direct{}))).has_value());
  ASSERT_TRUE(s.runtime.block_on(watch->report(half_to(2, m3.id(), proto::way::Relayed{relay}))).has_value());

  auto& t = *s.app;
  t.app->state.events.push_back(app_event::OpenNetworkTab{NetworkTab::map});
  std::string shown = relay.substr(relay.find("://") + 3);
  while (shown.ends_with('/')) shown.pop_back();
  const std::string via = "relayed via " + shown;
  ASSERT_TRUE(
      t.frames_until([&] { return shows_link(t, "m1", "m2", "direct") && shows_link(t, "m1", "m3", via); }, 30s))
      << map_text(t.app->map_tab);
  EXPECT_TRUE(t.ui.shows("node m1"));
  EXPECT_TRUE(t.ui.shows("node Control Plane"));

  // m1's details list both connections and their ways.
  ASSERT_TRUE(t.ui.click_on(*t.app, "node m1"));
  t.frame();
  t.frame();
  EXPECT_TRUE(t.ui.shows("Live connections (2)"));
  EXPECT_TRUE(t.ui.shows("\u2022 m2 \u2014 direct \u00b7 3 ms \u00b7 open"));
  EXPECT_TRUE(t.ui.shows("\u2022 m3 \u2014 " + via));

  // The direct connection ends: its line goes, the relayed one stays.
  ASSERT_TRUE(s.runtime.block_on(watch->report(half_to(1, m2.id(), proto::way::Direct{}, proto::HalfState::Closed)))
                  .has_value());
  ASSERT_TRUE(t.frames_until([&] { return !shows_link(t, "m1", "m2", "direct"); }, 30s));
  EXPECT_TRUE(shows_link(t, "m1", "m3", via));
  EXPECT_TRUE(t.ui.shows("Live connections (1)"));
  watch->end();
  s.machine.reset();
  EXPECT_EQ(s.stop(), 0);
}

TEST(Map, ThisComputersOwnConnectionsShowAndGoWhileReportsAreOffAndTheReportsCanBeTurnedOn) {
  testing::ServedOptions options;
  options.role = proto::Role::Admin;
  testing::ServedApp s(options);
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  auto& state = t.app->state;
  auto client = rules_client_of(state);
  ASSERT_TRUE(client && state.link.network_id);
  mesh::SettingsChange off;
  off.reports = false;
  auto changed = s.runtime.block_on(mesh::change_settings(*client, *state.link.network_id, off));
  ASSERT_TRUE(changed.has_value()) << changed.error().text();

  state.events.push_back(app_event::OpenNetworkTab{NetworkTab::map});
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Turn on connection reports"); }, 30s))
      << map_text(t.app->map_tab);

  // The app's own connection to nas is on the map at once, though nothing
  // reports it to the control plane, and leaves it when it closes.
  auto conn = s.runtime.block_on(mesh::session::connect_agent(state.endpoint, s.machine->id()));
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  ASSERT_TRUE(t.frames_until([&] { return shows_link(t, "desk", "nas", "direct"); }, 30s)) << map_text(t.app->map_tab);
  (*conn)->close(0, "done");
  conn->reset();
  ASSERT_TRUE(t.frames_until([&] { return !shows_link(t, "desk", "nas", "direct"); }, 30s)) << map_text(t.app->map_tab);

  ASSERT_TRUE(t.ui.click_on(*t.app, "Turn on connection reports"));
  ASSERT_TRUE(t.frames_until([&] { return !t.ui.shows("Turn on connection reports"); }, 30s))
      << map_text(t.app->map_tab);
  // A fetch of the map begun after the change can come back before the
  // change's own answer does: the hint goes first, the toast a moment later.
  auto told = [&] {
    for (const auto& toast : state.toasts)
      if (toast.text == "Connection reports turned on. Devices will start reporting live flows.") return true;
    return false;
  };
  EXPECT_TRUE(t.frames_until(told, 30s));
  // The client holds the app's endpoint, which goes with the app.
  client.reset();
  s.machine.reset();
  EXPECT_EQ(s.stop(), 0);
}

// A device whose report stream ends (a move to other relays makes every
// device's endpoint anew, and a device closes its watch before it closes its
// endpoint) cannot report its connections closed: their halves are unknown
// from then on. A connection that only such halves report is not drawn,
// with its old relay and its last byte counts; one that an end still
// reports open is.
TEST(Map, AConnectionOnlyHalvesOfEndedReportStreamsSpeakForIsNotDrawn) {
  testing::ServedOptions options;
  options.role = proto::Role::Admin;
  testing::ServedApp s(options);
  auto m1 = s.runtime.block_on(s.world.join_machine("m1"));
  auto m2 = s.runtime.block_on(s.world.join_machine("m2"));
  auto m3 = s.runtime.block_on(s.world.join_machine("m3"));
  if (auto problem = s.start()) FAIL() << *problem;
  using quorvel::testing::ControlWatch;
  auto w1 = s.runtime.block_on(ControlWatch::open(s.executor(), m1, quorvel::testing::info_of("m1")));
  auto w2 = s.runtime.block_on(ControlWatch::open(s.executor(), m2, quorvel::testing::info_of("m2")));
  auto w3 = s.runtime.block_on(ControlWatch::open(s.executor(), m3, quorvel::testing::info_of("m3")));
  ASSERT_TRUE(w1 && w2 && w3);
  const std::string relay = s.world.relay_url();
  const proto::Way via{proto::way::Relayed{relay}};
  // m1 and m2 each report their ends of one relayed connection, m3 its end
  // of one to m1 that m1 has not reported.
  ASSERT_TRUE(s.runtime.block_on(w1->report(half_to(5, m2.id(), via))).has_value());
  ASSERT_TRUE(s.runtime.block_on(w2->report(half_to(5, m1.id(), via))).has_value());
  ASSERT_TRUE(s.runtime.block_on(w3->report(half_to(6, m1.id(), via))).has_value());
  auto& t = *s.app;
  t.app->state.events.push_back(app_event::OpenNetworkTab{NetworkTab::map});
  std::string shown = relay.substr(relay.find("://") + 3);
  while (shown.ends_with('/')) shown.pop_back();
  const std::string way = "relayed via " + shown;
  ASSERT_TRUE(t.frames_until([&] { return shows_link(t, "m1", "m2", way) && shows_link(t, "m1", "m3", way); }, 30s))
      << map_text(t.app->map_tab);

  // m1's stream ends: its halves are unknown; m2 and m3 still report theirs.
  w1->end();
  const auto unknown_at_m1 = [&] {
    if (!t.app->map_tab.map) return false;
    for (const auto& c : t.app->map_tab.map->connections)
      for (const auto* h : {&c.from_a, &c.from_b})
        if (*h && (*h)->unknown_since_ms) return true;
    return false;
  };
  ASSERT_TRUE(t.frames_until(unknown_at_m1, 30s)) << map_text(t.app->map_tab);
  t.frames_until([] { return false; }, 1s);
  EXPECT_TRUE(shows_link(t, "m1", "m2", way)) << map_text(t.app->map_tab);
  EXPECT_TRUE(shows_link(t, "m1", "m3", way)) << map_text(t.app->map_tab);

  // m2's ends too: nothing reports that connection any more; m3's stays.
  w2->end();
  EXPECT_TRUE(t.frames_until([&] { return !shows_link(t, "m1", "m2", way); }, 30s)) << map_text(t.app->map_tab);
  EXPECT_TRUE(shows_link(t, "m1", "m3", way)) << map_text(t.app->map_tab);
  w3->end();
  EXPECT_TRUE(t.frames_until([&] { return !shows_link(t, "m1", "m3", way); }, 30s)) << map_text(t.app->map_tab);
  s.machine.reset();
  EXPECT_EQ(s.stop(), 0);
}

// A map of thousands of links in view would pass the 65,536 vertices that
// one draw list of a renderer without vertex offsets holds; the map draws
// what is in view and stays within them.
TEST(Map, AMapOfThousandsOfConnectionsStaysWithinTheRenderersVertices) {
  testing::TestApp t;
  testing::PageOnly only(*t.app, map_tab);
  testing::fill_big_map(*t.app, 1000, 5000);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.ui.frame(only));
  EXPECT_TRUE(t.ui.shows("node m0"));
  EXPECT_EQ(t.app->map_tab.flows.size(), 5000u);
  EXPECT_FALSE(t.ui.shows("node m999")) << "a card far out of view is not drawn";
}

// ---- the map's values, without a window ---------------------------------------------

proto::EndpointId id_of(std::uint8_t n) {
  proto::EndpointId id{};
  id[0] = n;
  return id;
}

TEST(MapTexts, KeysRelayHostsAddressesAndLinkStats) {
  EXPECT_EQ(flow_key_text(id_of(1), std::nullopt, 7),
            "[1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]-control-7");
  const std::pair<const char*, const char*> hosts[] = {
      {"https://relay.example:8443/path?x#key", "relay.example:8443"},
      {"relay.example#secret", "relay.example"},
      {"http://relay.example/", "relay.example"},
      {"", ""},
  };
  for (const auto& [address, host] : hosts) EXPECT_EQ(relay_host(address), host) << address;
  const std::pair<const char*, const char*> shown[] = {
      {"https://", ""}, {"http://nas//", "nas"}, {"HTTPS://nas", "HTTPS://nas"}, {"https://a.example/x/", "a.example/x"}};
  for (const auto& [url, text] : shown) EXPECT_EQ(url_without_scheme(url), text) << url;

  LiveFlow f;
  EXPECT_EQ(link_stats_text(f, true), "");
  f.rtt_ms = 42;
  EXPECT_EQ(link_stats_text(f, true), "42 ms");
  f.rate_forward = 1500.7;
  f.rate_back = 999;
  EXPECT_EQ(link_stats_text(f, true), "\u2191 1.5 KB/s \u00b7 \u2193 999 B/s \u00b7 42 ms");
  EXPECT_EQ(link_stats_text(f, false), "42 ms") << "an idle link shows no rates";
}

TEST(MapFlows, ALinkIsLiveWithinItsWindowOfTheLastActivityWhileItCarriesTraffic) {
  const auto now = MapClock::now();
  using std::chrono::nanoseconds;
  struct Case {
    std::optional<MapClock::duration> ago;
    bool short_window;
    std::uint64_t count;
    bool live;
  };
  const Case cases[] = {
      {std::nullopt, false, 5, false},
      {std::chrono::seconds(65), false, 5, true},
      {std::chrono::seconds(65) + nanoseconds(1), false, 5, false},
      {std::chrono::seconds(6), true, 5, true},
      {std::chrono::seconds(6) + nanoseconds(1), true, 5, false},
      {std::chrono::seconds(1), false, 0, false},
      {-std::chrono::seconds(3), true, 5, true},  // a last activity later than now
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    LiveFlow f;
    if (cases[i].ago) f.last_activity = now - *cases[i].ago;
    f.short_window = cases[i].short_window;
    f.count_back = cases[i].count;
    EXPECT_EQ(map_entry_is_live(f, now), cases[i].live) << "case " << i;
  }
}

proto::KeptHalf kept(proto::Way way, std::uint64_t tx, std::uint64_t rx,
                     proto::HalfState state = proto::HalfState::Open) {
  proto::KeptHalf k;
  k.half.way = std::move(way);
  k.half.state = state;
  k.half.traffic.tx_bytes = tx;
  k.half.traffic.rx_bytes = rx;
  // A datagram for every ten bytes: the counts and the totals tell apart.
  k.half.traffic.tx_packets = tx / 10;
  k.half.traffic.rx_packets = rx / 10;
  return k;
}

TEST(MapFlows, TheMapsOpenConnectionsBetweenVisibleEndsBecomeFlows) {
  const auto a = id_of(1), b = id_of(2), hidden = id_of(3);
  IdSet visible{a, b};
  proto::ConnectionMap map;
  auto connection = [&](std::uint64_t n, proto::OtherEnd other, std::optional<proto::KeptHalf> from_a,
                        std::optional<proto::KeptHalf> from_b) {
    map.connections.push_back({n, a, std::move(other), std::move(from_a), std::move(from_b)});
  };
  // Both halves: the larger counter of each direction, the larger round
  // trip, the relay of the first half that names one.
  auto ka = kept(proto::way::Relayed{"https://relay.example/#k"}, 100, 50);
  ka.half.rtt_ms = 3;
  auto kb = kept(proto::way::Direct{}, 40, 120);
  kb.half.rtt_ms = 9;
  connection(1, proto::other_end::Device{b}, ka, kb);
  connection(2, proto::other_end::Device{b}, kept(proto::way::Direct{}, 1, 1),
             kept(proto::way::Direct{}, 1, 1, proto::HalfState::Closed));
  connection(3, proto::other_end::Device{hidden}, kept(proto::way::Direct{}, 1, 1), std::nullopt);
  connection(4, proto::other_end::Control{}, kept(proto::way::Direct{}, 1, 1), std::nullopt);
  connection(5, proto::other_end::Unknown{}, kept(proto::way::Direct{}, 1, 1), std::nullopt);

  auto samples = samples_of_map(map, {&visible, true});
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].connection, 1u);
  EXPECT_EQ(samples[0].relay, "relay.example");
  EXPECT_TRUE(samples[0].relayed);
  EXPECT_EQ(samples[0].rtt_ms, 9u);
  EXPECT_EQ(samples[0].bytes_forward, 120u);
  EXPECT_EQ(samples[0].bytes_back, 50u);
  EXPECT_EQ(samples[0].forward, 12u);
  EXPECT_EQ(samples[0].back, 5u);
  EXPECT_EQ(samples[1].connection, 4u);
  EXPECT_FALSE(samples[1].b);
  EXPECT_EQ(samples_of_map(map, {&visible, false}).size(), 1u) << "control links hidden";

  // This computer's own half of connection 1 is the same flow, its ends
  // and directions in the map's order.
  proto::Half own;
  own.connection = 1;
  own.other = proto::other_end::Device{a};
  own.way = proto::way::Direct{};
  own.traffic = {70, 80, 7, 8};
  auto mine = samples_of_halves(b, std::span(&own, 1), {&visible, true});
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(flow_key_text(mine[0].a, mine[0].b, mine[0].connection), flow_key_text(a, b, 1));
  EXPECT_EQ(mine[0].forward, 8u);
  EXPECT_EQ(mine[0].back, 7u);
  EXPECT_EQ(mine[0].bytes_forward, 80u);
  EXPECT_EQ(mine[0].bytes_back, 70u);
  EXPECT_TRUE(mine[0].short_window);
  auto flows = merge_flows({}, {samples[0], mine[0]}, MapClock::now());
  ASSERT_EQ(flows.size(), 1u) << "the later report of one connection replaces the earlier";
  EXPECT_FALSE(flows[0].relayed);
}

TEST(MapFlows, AFlowIsAtWorkWhenADirectionSentMoreThan63DatagramsOrAnyBytesAtLeastFourTenthsOfASecondApart) {
  FlowSample s;
  s.a = id_of(1);
  s.b = id_of(2);
  s.connection = 1;
  s.forward = 100;
  s.bytes_forward = 1000;
  const auto t0 = MapClock::now();
  auto flows = merge_flows({}, {s}, t0);
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_FALSE(flows[0].last_activity) << "one sample tells no rate";

  // Each step is measured from the last sample that was at least 0.4 s old.
  struct Step {
    std::string why;
    std::chrono::milliseconds after;
    std::uint64_t datagrams_forward, datagrams_back, bytes_forward, bytes_back;
    bool moved;
    double rate_forward, rate_back;
  };
  const Step steps[] = {
      {"too soon", std::chrono::milliseconds(300), 5000, 0, 9000, 0, false, 0, 0},
      {"60 datagrams, no bytes", std::chrono::milliseconds(500), 160, 0, 1000, 0, false, 0, 0},
      {"64 datagrams back, no bytes", std::chrono::milliseconds(500), 160, 64, 1000, 0, true, 0, 0},
      {"one byte", std::chrono::milliseconds(1000), 160, 64, 1001, 0, true, 1, 0},
      {"bytes both ways", std::chrono::milliseconds(2000), 161, 65, 3001, 500, true, 1000, 250},
      {"idle", std::chrono::milliseconds(1000), 161, 65, 3001, 500, false, 0, 0},
  };
  auto at = t0;
  auto activity = flows[0].last_activity;
  for (const auto& step : steps) {
    at += step.after;
    s.forward = step.datagrams_forward;
    s.back = step.datagrams_back;
    s.bytes_forward = step.bytes_forward;
    s.bytes_back = step.bytes_back;
    flows = merge_flows(flows, {s}, at);
    ASSERT_EQ(flows.size(), 1u);
    if (step.moved) activity = at;
    EXPECT_EQ(flows[0].last_activity, activity) << step.why;
    EXPECT_DOUBLE_EQ(flows[0].rate_forward, step.rate_forward) << step.why;
    EXPECT_DOUBLE_EQ(flows[0].rate_back, step.rate_back) << step.why;
  }
  EXPECT_EQ(flows[0].bytes_sent, 3001u);
  EXPECT_EQ(flows[0].bytes_received, 500u);
  EXPECT_TRUE(merge_flows(flows, {}, at).empty()) << "a flow no longer reported goes";
}

proto::Device device_named(std::string name, std::uint8_t n, proto::DeviceKind kind,
                           std::vector<std::string> tags = {}) {
  proto::Device d;
  d.id = id_of(n);
  d.name = std::move(name);
  d.kind = kind;
  d.tags = std::move(tags);
  return d;
}

TEST(MapRelays, OwnRelaysFirstThenTheOthersDevicesAreHomedAtAndAPlaceholderWithoutAny) {
  const auto m1 = device_named("m1", 1, proto::DeviceKind::Agent), m2 = device_named("m2", 2, proto::DeviceKind::Agent),
             d3 = device_named("d3", 3, proto::DeviceKind::Client);
  const std::vector<const proto::Device*> devices{&m1, &m2, &d3};
  HomeRelays homes{{m1.id, "own.example"}, {m2.id, "eu.example"}, {d3.id, "eu.example"}};
  proto::NetworkRelays network{{"https://own.example/#key"}, true, {}};
  auto entries = relay_entries(network, devices, homes);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].address, "own.example");
  EXPECT_TRUE(entries[0].own);
  EXPECT_EQ(entries[0].homed, 1u);
  EXPECT_EQ(entries[1].address, "eu.example");
  EXPECT_TRUE(entries[1].fallback) << "beside own relays, with the fallback on";
  EXPECT_EQ(entries[1].homed, 2u);
  network.fallback = false;
  EXPECT_FALSE(relay_entries(network, devices, homes)[1].fallback);
  EXPECT_FALSE(relay_entries(std::nullopt, devices, homes)[0].fallback) << "no own relays: regional";

  auto none = relay_entries(std::nullopt, {}, {});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].address, "");
  EXPECT_EQ(none[0].label, "Encrypted Relays");
}

TEST(MapRules, ARuleNamesAMachineByItsNameOrATagAndNeverAPersonsDevice) {
  const auto nas = device_named("nas", 1, proto::DeviceKind::Agent, {"storage"});
  const auto laptop = device_named("laptop", 2, proto::DeviceKind::Client, {"storage"});
  auto rule = [](proto::Selector from, proto::Selector to) { return proto::PortRule{1, {std::move(from), std::move(to), {}}}; };
  using namespace proto::selector;
  EXPECT_TRUE(rule_mentions_device(nas, rule(Device{"nas"}, Any{})));
  EXPECT_TRUE(rule_mentions_device(nas, rule(Tag{"other"}, Device{"nas"}))) << "the second side names it";
  EXPECT_TRUE(rule_mentions_device(nas, rule(Any{}, Tag{"storage"})));
  EXPECT_FALSE(rule_mentions_device(nas, rule(Any{}, Any{})));
  EXPECT_FALSE(rule_mentions_device(nas, rule(Role{proto::Role::Admin}, User{"ann@example.com"})));
  EXPECT_FALSE(rule_mentions_device(laptop, rule(Device{"laptop"}, Tag{"storage"})));
}

// ---- the tab in the window ----------------------------------------------------------

// A small network of an admin's device and three machines, put straight
// into the app's state.
struct SmallMap {
  SmallMap() : only(*t.app, map_tab) {
    testing::fill_big_map(*t.app, 0, 0);
    auto& link = t.app->state.link;
    auto add = [&](std::string name, std::uint8_t n, bool online, std::uint8_t access) {
      proto::Device d = device_named(std::move(name), n, proto::DeviceKind::Agent);
      // Machines are named by real keys: only a valid key offers its actions.
      d.id = crypto::SecretKey::generate().public_key();
      ids[n] = d.id;
      d.online = online;
      d.access.bits = access;
      d.info = {"host", "linux", "x86_64", "0.5.0"};
      link.members.push_back(d);
    };
    add("nas", 1, true, proto::Permissions::all);
    add("pi", 2, false, proto::Permissions::all);
    add("build", 3, true, 0);
    me = link.me->id;
    // No map fetched yet: the tab draws the map of the members.
    t.app->map_tab.map.reset();
  }
  // The members as the test left them, the machines kept from them first.
  void frames(int n = 3) {
    testing::keep_machines(*t.app);
    for (int i = 0; i < n; ++i) t.ui.frame(only);
  }
  void connect(std::uint64_t n, const proto::EndpointId& x, const proto::EndpointId& y, proto::Way way) {
    proto::MapConnection c;
    c.connection = n;
    c.a = std::min(x, y);
    c.b = proto::other_end::Device{std::max(x, y)};
    c.from_a = kept(std::move(way), 1500, 0);
    if (!t.app->map_tab.map) t.app->map_tab.map.emplace();
    t.app->map_tab.map->connections.push_back(c);
    t.app->map_tab.last_flows.reset();
  }
  // The machine added as number n.
  const proto::EndpointId& id(std::uint8_t n) const { return ids.at(n); }
  testing::TestApp t;
  testing::PageOnly only;
  proto::EndpointId me{};
  std::map<std::uint8_t, proto::EndpointId> ids;
};

// A fetch that has already ended with `map`, as the job hands it over.
UiJob<MapFetch> fetched(testing::TestApp& t, proto::ConnectionMap map) {
  return spawn_ui_job<MapFetch>(t.app->state.executor, nullptr,
                                [](proto::ConnectionMap m) -> Task<Result<MapFetch>> {
                                  MapFetch out;
                                  out.map = std::move(m);
                                  co_return out;
                                }(std::move(map)));
}

TEST(MapTab, WithoutANetworkOrWithReportsOffOnlyThisComputerIsShownAndNothingIsFetched) {
  struct Case {
    std::string why;
    std::function<void(SmallMap&)> set_up;
    std::string this_computer;
    bool offers_reports;
  };
  const Case cases[] = {
      {"the watch says the network keeps no reports",
       [](SmallMap& m) { m.t.app->state.link.reports = proto::Reports{false, false}; }, "desk", true},
      {"only the last map said so",
       [](SmallMap& m) {
         proto::ConnectionMap off;
         off.reports.on = false;
         m.t.app->map_tab.fetch_job = fetched(m.t, std::move(off));
       },
       "desk", true},
      {"no network",
       [](SmallMap& m) {
         auto& link = m.t.app->state.link;
         link.network_id.reset();
         link.me.reset();
         link.members.clear();
       },
       "This computer", false},
  };
  for (const auto& c : cases) {
    SmallMap m;
    auto& tab = m.t.app->map_tab;
    m.t.app->state.link.control = crypto::SecretKey::generate().public_key();
    m.t.app->state.link.reports.reset();
    c.set_up(m);
    for (int i = 0; i < 300 && tab.fetch_job; ++i) {
      m.frames(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Long past the next fetch's time.
    tab.last_fetch = MapClock::now() - std::chrono::seconds(10);
    m.frames();
    EXPECT_FALSE(tab.fetch_job) << c.why;
    EXPECT_FALSE(tab.map) << c.why;
    EXPECT_TRUE(m.t.ui.shows("node " + c.this_computer)) << c.why;
    EXPECT_FALSE(m.t.ui.shows("Not in a network yet")) << c.why;
    EXPECT_EQ(m.t.ui.shows("Turn on connection reports"), c.offers_reports) << c.why;
  }
}

// The control plane decides who may turn the reports on; the member's
// click asks it.
// Reports are on and nothing reported a flow yet: an update is the advice
// only where an online machine runs an older build than this app, never for
// machines that are current (or name no build).
TEST(MapTab, NoFlowYetAdvisesAnUpdateOnlyForAnOlderMachine) {
  const std::string update = "Update quorveld / quorvel-network on your machines";
  struct Case {
    std::string version;
    bool advised;
  };
  const Case cases[] = {
      {std::string(version_text), false},
      {"0.5.0-beta (build 400)", false},
      {"0.5.0", false},
      {"0.4.9 (build 200)", true},
  };
  for (const auto& c : cases) {
    SmallMap m;
    for (auto& d : m.t.app->state.link.members)
      if (d.kind == proto::DeviceKind::Agent) d.info.version = c.version;
    m.t.app->map_tab.map.emplace();
    m.frames();
    EXPECT_TRUE(m.t.ui.shows("Connection reports are on, but no machine or network service has reported a live flow "
                             "yet."))
        << c.version;
    EXPECT_EQ(m.t.ui.shows(update), c.advised) << c.version;
  }
}

TEST(MapTab, AMembersClickAsksTheControlPlaneToTurnConnectionReportsOn) {
  SmallMap m;
  auto& state = m.t.app->state;
  state.link.me->role = proto::Role::Member;
  state.link.control = crypto::SecretKey::generate().public_key();
  state.link.reports = proto::Reports{false, false};
  m.frames();
  ASSERT_TRUE(m.t.ui.click_on(m.only, "Turn on connection reports"));
  // Looked for in the frame of the click: with no control plane there the
  // request fails at once, and the next frame takes its answer.
  ASSERT_TRUE(m.t.app->map_tab.reports_job) << "the request is under way";
  m.t.app->map_tab.reports_job.reset();
}

TEST(MapTab, AnEmptyNetworkShowsTheColumnsTheControlPlaneAndTheHint) {
  SmallMap m;
  m.t.app->state.link.members.clear();
  m.frames();
  for (const char* text : {"DEVICES (0)", "MACHINES & M2M (0)", "node Control Plane", "node Encrypted Relays",
                           "Click any device, machine, or relay to isolate how it is linked."})
    EXPECT_TRUE(m.t.ui.shows(text)) << text;
  EXPECT_FALSE(m.t.ui.shows("CONTROL & RELAYS (")) << "no relay with an address";
  EXPECT_TRUE(m.t.ui.shows("0 machines \u00b7 0 devices online"));
}

TEST(MapTab, ACardClickedIsolatesItsLinksAndAgainClearsIt) {
  SmallMap m;
  m.connect(1, m.id(1), m.id(3), proto::way::Direct{});
  m.frames();
  ASSERT_TRUE(m.t.ui.click_on(m.only, "node nas"));
  m.frames(1);
  ASSERT_TRUE(m.t.app->map_tab.selected);
  EXPECT_TRUE(m.t.ui.shows("Live connections (1)"));
  EXPECT_TRUE(m.t.ui.shows("\u2022 build \u2014 direct \u00b7 open (1.5 KB sent, 0 B recv)"));
  ASSERT_TRUE(m.t.ui.click_on(m.only, "node build"));
  m.frames(1);
  EXPECT_EQ(m.t.app->map_tab.selected, MapNodeKey{m.id(3)}) << "another card moves the selection";
  ASSERT_TRUE(m.t.ui.click_on(m.only, "node build"));
  m.frames(1);
  EXPECT_FALSE(m.t.app->map_tab.selected);
  EXPECT_FALSE(m.t.ui.shows("Live connections"));
}

TEST(MapTab, TheFiltersRowCountsWhatIsOnlineAndSendingAndHidesTheLastSwitchesInTheSameFrame) {
  SmallMap m;
  m.frames();
  EXPECT_TRUE(m.t.ui.shows("2 machines \u00b7 1 device online"));
  EXPECT_TRUE(m.t.ui.shows("(0 sending)"));
  EXPECT_FALSE(m.t.ui.shows("Scoped to your access"));
  for (const char* sw : {"Control links", "Home relays", "Machine rules"}) EXPECT_TRUE(m.t.ui.shows(sw)) << sw;

  // A connection whose counters grew since the last look is sending.
  m.connect(1, m.id(1), m.id(3), proto::way::Direct{});
  m.frames(1);
  EXPECT_TRUE(m.t.ui.shows("1 live connection (0 sending)"));
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  m.t.app->map_tab.map->connections[0].from_a->half.traffic.tx_bytes += 5000;
  m.t.app->map_tab.last_flows.reset();
  m.frames(1);
  EXPECT_TRUE(m.t.ui.shows("1 live connection (1 sending)"));

  ASSERT_TRUE(m.t.ui.click_on(m.only, "Active sessions only"));
  for (const char* sw : {"Control links", "Home relays", "Machine rules"}) EXPECT_FALSE(m.t.ui.shows(sw)) << sw;
  EXPECT_TRUE(m.t.app->map_tab.switches.home_relays) << "a hidden switch keeps its value";

  // A member sees what it reaches: no switches of the whole network.
  m.t.app->state.link.me->role = proto::Role::Member;
  m.t.app->map_tab.switches.active_only = false;
  m.frames();
  EXPECT_TRUE(m.t.ui.shows("Scoped to your access"));
  EXPECT_TRUE(m.t.ui.shows("THIS DEVICE (1)"));
  EXPECT_TRUE(m.t.ui.shows("YOUR MACHINES (3)"));
  EXPECT_TRUE(m.t.ui.shows("Control links"));
  EXPECT_FALSE(m.t.ui.shows("Home relays"));
}

TEST(MapTab, TheNodesActionsOfferWhatTheMachineAllowsAndAskForTheirPages) {
  SmallMap m;
  // nas has an address in the private network, and a port this device may use.
  proto::Map map;
  proto::Peer nas;
  nas.id = m.id(1);
  nas.name = "nas";
  nas.v4 = proto::Ipv4Addr{{100, 64, 0, 7}};
  map.peers.push_back(nas);
  m.t.app->state.link.map = map;
  m.t.app->state.link.allowed_ports = std::map<proto::EndpointId, std::vector<proto::PortRange>>{{m.id(1), {{22, 22}}}};
  m.t.app->map_tab.selected = MapNodeKey{m.id(1)};
  m.frames();
  struct Case {
    const char* button;
    std::function<bool(const AppEvent&)> asks;
  };
  const Case cases[] = {
      {"Terminal", [](const AppEvent& e) { return std::holds_alternative<app_event::OpenTerminal>(e); }},
      {"Files", [](const AppEvent& e) { return std::holds_alternative<app_event::OpenFiles>(e); }},
      {"Screen", [](const AppEvent& e) { return std::holds_alternative<app_event::OpenScreen>(e); }},
      {"Ports", [](const AppEvent& e) { return std::holds_alternative<app_event::NewPort>(e); }},
      {"View logs",
       [](const AppEvent& e) {
         const auto* at = std::get_if<app_event::ActivityAt>(&e);
         return at && at->machine == "nas";
       }},
      {"Access rules",
       [](const AppEvent& e) {
         const auto* open = std::get_if<app_event::OpenPage>(&e);
         return open && open->page == Page::access;
       }},
  };
  for (const auto& c : cases) {
    m.t.app->state.events.clear();
    ASSERT_TRUE(m.t.ui.click_on(m.only, c.button)) << c.button;
    ASSERT_EQ(m.t.app->state.events.size(), 1u) << c.button;
    EXPECT_TRUE(c.asks(m.t.app->state.events[0])) << c.button;
  }
  ASSERT_TRUE(m.t.ui.click_on(m.only, "Copy 100.64.0.7"));
  EXPECT_EQ(m.t.ui.clipboard, "100.64.0.7");
  m.frames(1);
  EXPECT_TRUE(m.t.ui.shows("Copied 100.64.0.7"));
  EXPECT_TRUE(m.t.ui.shows("Private IPv4: 100.64.0.7"));
  EXPECT_TRUE(m.t.ui.shows("Allowed ports for this device: 22"));

  // An offline machine: nothing to open there, but its logs and the rules.
  m.t.app->map_tab.selected = MapNodeKey{m.id(2)};
  m.frames();
  for (const char* gone : {"Terminal", "Files", "Screen", "Ports"}) EXPECT_FALSE(m.t.ui.shows(gone)) << gone;
  EXPECT_TRUE(m.t.ui.shows("View logs"));
  EXPECT_TRUE(m.t.ui.shows("Access rules"));

  // A person's device: its own logs, by its name, not all of its person's.
  m.t.app->state.link.members[0].user = "ann@example.com";
  m.t.app->map_tab.selected = MapNodeKey{m.me};
  m.frames();
  m.t.app->state.events.clear();
  ASSERT_TRUE(m.t.ui.click_on(m.only, "View logs"));
  ASSERT_EQ(m.t.app->state.events.size(), 1u);
  const auto* open = std::get_if<app_event::OpenPage>(&m.t.app->state.events[0]);
  EXPECT_TRUE(open && open->page == Page::activity);
  const auto* by = std::get_if<ActivityFilter::DeviceNamed>(&m.t.app->activity.filter.by);
  EXPECT_TRUE(by && by->name == "desk") << "the device's own logs";
}

TEST(MapTab, RulesLinkMachinesThatHaveNoFlowAndAreListedUnderTheirDetails) {
  SmallMap m;
  auto& members = m.t.app->state.link.members;
  members[2].tags = {"lab"};
  members[3].tags = {"lab"};
  using namespace proto::selector;
  m.t.app->map_tab.port_rules = {{1, {Device{"nas"}, Tag{"lab"}, proto::Ports{{{22, 22}}}}},
                                 {2, {Any{}, Device{"nas"}, proto::Ports{{{80, 80}}}}}};
  m.frames();
  EXPECT_TRUE(m.t.ui.shows("rule nas \u2014 pi :22"));
  EXPECT_TRUE(m.t.ui.shows("rule nas \u2014 build :22"));
  EXPECT_EQ(std::count_if(drawn_items().begin(), drawn_items().end(),
                          [](const DrawnItem& i) { return i.label.starts_with("rule "); }),
            2)
      << "a rule from * links nothing";
  // A flow between two machines takes the place of their rule link.
  m.connect(1, m.id(1), m.id(3), proto::way::Direct{});
  m.frames();
  EXPECT_FALSE(m.t.ui.shows("rule nas \u2014 build"));
  m.t.app->map_tab.selected = MapNodeKey{m.id(1)};
  m.frames();
  EXPECT_TRUE(m.t.ui.shows("Machine-to-machine rules"));
  EXPECT_TRUE(m.t.ui.shows("\u2022 nas \u2192 tag:lab (ports 22)"));
  EXPECT_TRUE(m.t.ui.shows("\u2022 * \u2192 nas (ports 80)"));
}

TEST(MapTab, TheControlPlaneShowsWhatItsConnectionSettledOn) {
  SmallMap m;
  m.frames();
  // Its card claims no post-quantum key exchange: the signatures are.
  EXPECT_TRUE(m.t.ui.shows("PQ-signed \u00b7 Rules & Audit"));
  EXPECT_FALSE(m.t.ui.shows("PQ QUIC \u00b7 Rules & Audit"));
  m.t.app->map_tab.selected = MapNodeKey{MapNodeKey::ControlPlane{}};
  m.frames();
  EXPECT_TRUE(m.t.ui.shows("Transport: QUIC with TLS 1.3"));
  EXPECT_FALSE(m.t.ui.shows("MLKEM")) << "no key exchange is claimed that was not made";
  m.t.app->state.link.control_tls = p2p::TlsParameters{"X25519", "AES-128-GCM"};
  m.frames();
  EXPECT_TRUE(m.t.ui.shows("Transport: QUIC with TLS 1.3 \u00b7 X25519 \u00b7 AES-128-GCM"));
  EXPECT_TRUE(m.t.ui.shows("X25519 \u00b7 AES-128-GCM"));
}

}  // namespace
}  // namespace quorvel::desktop
