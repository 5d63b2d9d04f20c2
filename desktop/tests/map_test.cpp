// The Map tab against the test world: machines that report their
// connections on their watch streams, one pair directly and one through the
// network's relay, are drawn with those links; a connection that ends leaves
// the map at the next load. This computer's own connections are drawn as it
// sees them, also while the network keeps no connection reports.

#include <gtest/gtest.h>
#include <imgui.h>

#include "control/world/control_watch.hpp"
#include "desktop/pages/pages.hpp"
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
  if (!tab.map.value) return "no map";
  std::string out = "devices:";
  for (const auto& d : tab.map.value->devices) out += " " + d.name;
  out += " connections: " + std::to_string(tab.map.value->connections.size()) +
         " reports on: " + std::to_string(tab.map.value->reports.on);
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
      << (t.app->map_tab.map.error ? *t.app->map_tab.map.error : "no error") << " " << map_text(t.app->map_tab);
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
  bool told = false;
  for (const auto& toast : state.toasts)
    told |= toast.text == "Connection reports turned on. Devices will start reporting live flows.";
  EXPECT_TRUE(told);
  // The client holds the app's endpoint, which goes with the app.
  client.reset();
  s.machine.reset();
  EXPECT_EQ(s.stop(), 0);
}

// The tab alone in the window, as the Network page draws it.
struct TabOnly final : WindowApp {
  explicit TabOnly(DesktopApp& app) : app(app) {}
  void logic_frame(UiContext&) override {}
  void ui_frame(UiContext& ui) override {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("tab", nullptr, ImGuiWindowFlags_NoDecoration);
    map_tab(app, ui);
    ImGui::End();
  }
  void on_exit() override {}
  std::array<float, 4> clear_color() const override { return {0, 0, 0, 1}; }
  void rebuild_fonts(float) override {}
  DesktopApp& app;
};

// Thousands of links would pass the 65,536 vertices that one draw list of a
// renderer without vertex offsets holds; the map draws what is in view and
// stays within them.
TEST(Map, AMapOfThousandsOfConnectionsStaysWithinTheRenderersVertices) {
  testing::TestApp t;
  TabOnly only(*t.app);
  proto::ConnectionMap map;
  for (int i = 0; i < 1000; ++i) {
    proto::MapDevice d;
    d.id[0] = static_cast<std::uint8_t>(i);
    d.id[1] = static_cast<std::uint8_t>(i >> 8);
    d.name = "m" + std::to_string(i);
    map.devices.push_back(d);
  }
  for (std::size_t i = 0; i < 5000; ++i) {
    proto::MapConnection c;
    c.connection = i;
    c.a = map.devices[i % 1000].id;
    c.b = proto::other_end::Device{map.devices[(i * 7 + 1) % 1000].id};
    c.from_a = proto::KeptHalf{};
    c.from_a->half.way = proto::way::Direct{};
    map.connections.push_back(c);
  }
  t.app->map_tab.map.value = map;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.ui.frame(only));
  EXPECT_TRUE(t.ui.shows("node m0"));
  EXPECT_FALSE(t.ui.shows("node m999")) << "a card far out of view is not drawn";
}

}  // namespace
}  // namespace quorvel::desktop
