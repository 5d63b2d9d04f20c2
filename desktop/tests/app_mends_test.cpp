// The app frame by frame without a network: what leaving the network does
// to the port forwards, the open-ports badge, the machines filter, the
// names a problem report hides, the screen's input queue and its notice
// bar, and when the command line may have the network.

#include <gtest/gtest.h>

#include "base/private_file.hpp"
#include "crypto/endpoint_id.hpp"
#include "desktop/app/command_line_permission.hpp"
#include "desktop/state/report_names.hpp"
#include "base/tests/program.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/running_app.hpp"
#include "desktop/tests/served_app.hpp"
#include "mesh/membership.hpp"
#include "desktop/tests/local_tcp.hpp"
#include "desktop/tests/window_picture.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/ui/draw.hpp"

namespace quorvel::desktop {
namespace {

using testing::TestApp;
namespace fs = std::filesystem;

std::string new_id() { return crypto::format_endpoint_id(crypto::SecretKey::generate().public_key()); }

// A forward that listens on a port the system chooses: on the machine's own
// port number (5432, 22) it would share this computer with every other test
// that runs beside it, and another's connection there (the check whether
// something answers on a forward's port connects to it) makes a forward to
// a machine that is not there fail before the test looks.
Saved forward_to(const std::string& machine, const std::string& endpoint, std::uint16_t port) {
  Saved s;
  s.machine = machine;
  s.endpoint = endpoint;
  s.port = port;
  s.local = 0;
  s.on = true;
  return s;
}

bool all_listening(const PortsState& ports) {
  return std::all_of(ports.forwards.begin(), ports.forwards.end(),
                     [](const PortEntry& e) { return e.handle.has_value(); });
}

// Leaving the network closes the listeners of its machines' forwards and
// forgets them; a forward to a machine saved by its ID stays and stays open.
TEST(AppMends, LeavingTheNetworkStopsItsMachinesForwards) {
  quorvel::testing::TempDir dir;
  const auto state = dir.path() / "desktop";
  const std::string saved_host = new_id(), network_machine = new_id();
  ASSERT_TRUE(save_hosts_file(state, {Host{"backup", saved_host}}));
  PortsFile file{{forward_to("backup", saved_host, 22), forward_to("nas", network_machine, 5432)}};
  ASSERT_TRUE(write_private_file(state / ports_file_name, ports_to_toml(file)));
  TestApp t({}, state);
  ASSERT_TRUE(t.frames_until([&] { return all_listening(t.app->ports); }));
  const std::uint16_t kept = t.app->ports.forwards[0].handle->local().port();
  const std::uint16_t gone = t.app->ports.forwards[1].handle->local().port();
  EXPECT_FALSE(testing::refused(gone));

  t.app->state.events.push_back(app_event::LeftNetwork{});
  // The listener closes on its forward's own thread, a moment after the
  // frame that drops it.
  EXPECT_TRUE(t.frames_until([&] { return testing::refused(gone); })) << "the network machine's listener is closed";
  EXPECT_FALSE(testing::refused(kept)) << "the saved host's listener stays";
  const auto loaded = load_ports_file(state);
  ASSERT_EQ(loaded.forwards.size(), 1u);
  EXPECT_EQ(loaded.forwards[0].endpoint, saved_host);
}

// A listener whose machine cannot be reached is no open port.
TEST(AppMends, TheOpenPortsBadgeCountsOnlyOpenForwards) {
  quorvel::testing::TempDir dir;
  const auto state = dir.path() / "desktop";
  PortsFile file{{forward_to("nowhere", new_id(), 5432)}};
  ASSERT_TRUE(write_private_file(state / ports_file_name, ports_to_toml(file)));
  TestApp t({}, state);
  t.app->state.events.push_back(app_event::OpenPage{Page::ports});
  ASSERT_TRUE(t.frames_until([&] { return all_listening(t.app->ports); }));
  EXPECT_EQ(count_open_forwards(t.app->ports), std::nullopt) << "still reaching the machine";
  // The forward asks for the machine as soon as it listens: not there, it fails.
  ASSERT_TRUE(t.frames_until([&] { return t.app->ports.forwards[0].handle->status().get().error.has_value(); },
                             std::chrono::seconds(40)));
  EXPECT_EQ(count_open_forwards(t.app->ports), std::nullopt);
  // A program uses the port meanwhile: still nothing there.
  const auto local = t.app->ports.forwards[0].handle->local().port();
  (void)testing::converse(local, "hello");
  EXPECT_EQ(count_open_forwards(t.app->ports), std::nullopt);
}

proto::Device machine_named(const std::string& name) {
  proto::Device d;
  d.id = crypto::SecretKey::generate().public_key();
  d.name = name;
  d.kind = proto::DeviceKind::Agent;
  d.online = true;
  d.access.bits = proto::Permissions::all;
  return d;
}

// The search field shows from 4 machines on; once it is hidden again its
// text no longer hides machines.
TEST(AppMends, TheMachinesFilterEndsWithItsField) {
  TestApp t;
  t.app->state.events.push_back(app_event::OpenPage{Page::machines});
  t.frame();
  t.app->state.machines = {machine_named("alpha"), machine_named("beta"), machine_named("gamma"), machine_named("nas")};
  t.app->machines.filter = "nas";
  t.frame();
  t.frame();
  EXPECT_TRUE(t.ui.shows("nas"));
  EXPECT_FALSE(t.ui.shows("alpha")) << "the filter applies while its field shows";
  t.app->state.machines.resize(3);
  t.frame();
  t.frame();
  EXPECT_TRUE(t.ui.shows("alpha"));
  EXPECT_TRUE(t.ui.shows("gamma"));
}

std::map<std::string, std::string> names_on_disk(const fs::path& state) {
  auto text = read_text_file(state / "reports" / names_file_name);
  if (!text) return {};
  auto file = names_from_toml(*text);
  if (!file) return {};
  std::map<std::string, std::string> out;
  for (auto& [name, kind] : file->names) out[name] = kind;
  return out;
}

TEST(AppMends, TheNamesAReportHidesAreKeptInTheirFile) {
  quorvel::testing::TempDir dir;
  const auto state = dir.path() / "desktop";
  // Of equal names the last in the file wins.
  NamesFile file{{{"nas", "device"}, {"ann@example.com", "email"}, {"nas", "host"}}};
  ASSERT_TRUE(write_private_file(state / "reports" / names_file_name, names_to_toml(file)));
  ASSERT_TRUE(save_hosts_file(state, {Host{"backup box", new_id()}, Host{"   ", new_id()}}));
  {
    TestApp t({}, state);
    t.frame();
    t.frame();
    const auto kept = names_on_disk(state);
    EXPECT_EQ(kept, (std::map<std::string, std::string>{
                        {"ann@example.com", "email"}, {"backup box", "device"}, {"nas", "host"}}));
  }
  // Only the first 5000 are taken, and a full record keeps no more.
  NamesFile many;
  for (int i = 0; i < 6000; ++i) many.names.emplace_back("name-" + std::to_string(10000 + i), "device");
  ASSERT_TRUE(write_private_file(state / "reports" / names_file_name, names_to_toml(many)));
  auto record = load_report_names(state);
  EXPECT_EQ(record.names.size(), max_report_names);
  EXPECT_TRUE(record.names.contains("name-14999"));
  EXPECT_FALSE(record.names.contains("name-15000"));
  add_report_name(record, "one more", "device");
  EXPECT_FALSE(record.names.contains("one more"));
  add_report_name(record, "name-10000", "host");
  EXPECT_EQ(record.names["name-10000"], "host") << "a kept name takes the newer kind";
}

TEST(AppMends, AFullInputQueueNeverDropsARelease) {
  Channel<proto::ScreenInput> channel(2);
  ScreenInputEnd input(channel);
  using proto::screen_input::Button;
  using proto::screen_input::Key;
  using proto::screen_input::PointerMove;
  input.send(Key{proto::screen_key::Char{"a"}, true});
  input.send(Button{proto::MouseButton::Left, true});
  // Full: a move and a press are dropped, the releases wait in order.
  input.send(PointerMove{1, 1});
  input.send(Key{proto::screen_key::Char{"a"}, false});
  input.send(Key{proto::screen_key::Char{"b"}, true});
  input.send(Button{proto::MouseButton::Left, false});
  EXPECT_EQ(input.held(), 2u);
  std::vector<proto::ScreenInput> got;
  auto drain = [&] {
    while (auto item = channel.try_recv()) got.push_back(std::move(*item));
  };
  drain();
  input.flush();
  drain();
  EXPECT_EQ(input.held(), 0u);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(std::get<Key>(got[2]).down, false);
  EXPECT_EQ(std::get<Button>(got[3]).down, false);
}

TEST(AppMends, TheMachinesNoticeIsShownUnderItsScreen) {
  TestApp t;
  t.frame();
  ScreenViewer viewer;
  viewer.name = "nas";
  viewer.machine = crypto::SecretKey::generate().public_key();
  viewer.session = std::make_shared<ScreenSession>();
  viewer.session->set_status(ScreenStatus::showing);
  {
    std::lock_guard lock(viewer.session->view.mutex);
    viewer.session->view.notice = "someone is looking at this screen";
  }
  t.app->screen.emplace(std::move(viewer));
  t.app->state.events.push_back(app_event::OpenPage{Page::screens});
  t.frame();
  t.frame();
  // As a sentence, after the warning sign.
  const DrawnItem* icon = nullptr;
  const DrawnItem* text = nullptr;
  for (const auto& item : drawn_items()) {
    if (item.label == "notice icon") icon = &item;
    if (item.label == "Someone is looking at this screen.") text = &item;
  }
  ASSERT_TRUE(icon && text);
  EXPECT_LT(icon->max.x, text->min.x);
  EXPECT_NEAR(icon->max.x - icon->min.x, 18, 0.5);
}

// The toolbar says at what size the machine's screen is drawn when it is
// fitted to the page at another than one pixel per pixel; "100%" itself
// is the button that draws it so. The page is 1076 x 756 points under its
// toolbar (a 1280 x 800 window less the side panel).
TEST(AppMends, TheScreensToolbarSaysAtWhatSizeTheFittedPictureIsDrawn) {
  struct Case {
    std::uint32_t width, height;
    bool one_to_one;
    std::optional<std::string> said;
    std::string button;
  };
  const Case cases[] = {
      {604, 900, false, "Shown at 84%", "100%"},    // taller than the page: made smaller
      {538, 378, false, "Shown at 200%", "100%"},   // made larger
      {1076, 756, false, std::nullopt, "100%"},     // fits as it is
      {604, 900, true, std::nullopt, "Fit"},        // one pixel per pixel
  };
  for (const auto& c : cases) {
    TestApp t;
    t.frame();
    ScreenViewer viewer;
    viewer.name = "nas";
    viewer.machine = crypto::SecretKey::generate().public_key();
    viewer.one_to_one = c.one_to_one;
    viewer.session = std::make_shared<ScreenSession>();
    viewer.session->set_status(ScreenStatus::showing);
    {
      std::lock_guard lock(viewer.session->view.mutex);
      auto& view = viewer.session->view;
      view.width = c.width;
      view.height = c.height;
      view.rgba.assign(std::size_t{c.width} * c.height * 4, 128);
      view.changed = std::array<std::uint32_t, 4>{0, 0, c.width, c.height};
    }
    t.app->screen.emplace(std::move(viewer));
    t.app->state.events.push_back(app_event::OpenPage{Page::screens});
    for (int i = 0; i < 3; ++i) t.frame();
    ASSERT_TRUE(t.app->screen->picture) << c.width;
    EXPECT_TRUE(t.ui.shows(c.button)) << c.width;
    bool said = false;
    for (const auto& item : drawn_items()) said = said || item.label.starts_with("Shown at");
    if (c.said)
      EXPECT_TRUE(t.ui.shows(*c.said)) << c.width;
    else
      EXPECT_FALSE(said) << c.width;
  }
}

// The Screens page on a virtual display, where the app's window puts it
// (right of the side panel, to the window's edges): the picture, one colour
// to its edges, is measured on the screen against what the toolbar says.
// It fills the room under the toolbar along one side at least, starts right
// under the toolbar where it is as tall as that room, and is drawn at the
// size said, in both directions. The room is 1076 x 756 of a 1280 x 800
// window.
TEST(AppMends, TheFittedScreenFillsThePageAtTheSizeTheToolbarSays) {
  struct Case {
    std::uint32_t width, height;
    long percent;  // what the toolbar says; 100 for nothing said
  };
  const Case cases[] = {
      {604, 900, 84},    // taller than the room
      {1920, 1080, 56},  // wider than the room
      {538, 378, 200},   // smaller than the room
      {1076, 756, 100},  // the room's own size
  };
  constexpr float room_left = side_width, room_top = 44, room_width = 1076, room_height = 756;
  constexpr std::uint8_t fill[3] = {200, 60, 90};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    TestApp t;
    t.frame();
    ScreenViewer viewer;
    viewer.name = "nas";
    viewer.machine = crypto::SecretKey::generate().public_key();
    viewer.session = std::make_shared<ScreenSession>();
    viewer.session->set_status(ScreenStatus::showing);
    {
      auto& view = viewer.session->view;
      std::lock_guard lock(view.mutex);
      view.width = c.width;
      view.height = c.height;
      view.rgba.resize(std::size_t{c.width} * c.height * 4);
      for (std::size_t i = 0; i < view.rgba.size(); i += 4) {
        std::copy(std::begin(fill), std::end(fill), view.rgba.begin() + static_cast<std::ptrdiff_t>(i));
        view.rgba[i + 3] = 255;
      }
      view.changed = std::array<std::uint32_t, 4>{0, 0, c.width, c.height};
    }
    t.app->screen.emplace(std::move(viewer));
    std::optional<long> said;
    int frames = 0;
    std::vector<std::uint8_t> shot;
    const std::string name = "screens-fitted-" + std::to_string(c.width) + "x" + std::to_string(c.height);
    ASSERT_TRUE(testing::picture_in_window(
        name,
        [&] {
          // The window's texture goes before the window does.
          if (++frames == 8) {
            t.app->screen->picture.reset();
            return;
          }
          ImGui::SetNextWindowPos({room_left, 0});
          ImGui::SetNextWindowSize({room_width, room_top + room_height});
          ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
          ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
          ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration);
          screens_page(*t.app, *frame_context());
          ImGui::End();
          ImGui::PopStyleVar(2);
          said = 100;
          for (const auto& item : drawn_items())
            if (item.label.starts_with("Shown at ")) said = std::stol(item.label.substr(9));
        },
        &shot));
    ASSERT_EQ(shot.size(), std::size_t{testing::picture_width} * testing::picture_height * 4);
    // The picture's bounds on the screen.
    int left = testing::picture_width, right = -1, top = testing::picture_height, bottom = -1;
    for (int y = 0; y < testing::picture_height; ++y)
      for (int x = 0; x < testing::picture_width; ++x) {
        const auto* p = &shot[(static_cast<std::size_t>(y) * testing::picture_width + x) * 4];
        if (std::abs(p[0] - fill[0]) > 3 || std::abs(p[1] - fill[1]) > 3 || std::abs(p[2] - fill[2]) > 3) continue;
        left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
      }
    ASSERT_GE(right, 0) << "no picture drawn";
    const float drawn_w = static_cast<float>(right - left + 1), drawn_h = static_cast<float>(bottom - top + 1);
    EXPECT_EQ(said, c.percent);
    // A whole percent is within half a percent of the size drawn.
    EXPECT_NEAR(drawn_w, c.width * c.percent / 100.0f, c.width * 0.005f + 1.5f);
    EXPECT_NEAR(drawn_h, c.height * c.percent / 100.0f, c.height * 0.005f + 1.5f);
    EXPECT_TRUE(std::abs(drawn_w - room_width) <= 1 || std::abs(drawn_h - room_height) <= 1)
        << drawn_w << " x " << drawn_h << " leaves room on every side";
    if (std::abs(drawn_h - room_height) <= 1) EXPECT_NEAR(top, room_top, 1) << "an empty band above the picture";
    if (std::abs(drawn_w - room_width) <= 1) EXPECT_NEAR(left, room_left, 1);
    EXPECT_GE(top, room_top - 0.5f) << "drawn under the toolbar";
  }
}

// The command line may have the network while the app knows its own
// device and the network's key, also while the link reconnects.
TEST(AppMends, WhenTheCommandLineMayHaveTheNetwork) {
  proto::Device owned;
  owned.user = "ann@example.com";
  owned.role = proto::Role::Member;
  proto::Device nobodys;
  nobodys.role = proto::Role::Member;
  proto::Device admin;
  admin.role = proto::Role::Admin;
  struct Case {
    std::string why;
    LinkStatus status;
    std::optional<proto::Device> me;
    bool key;
    std::optional<std::string_view> refusal;
  };
  const Case cases[] = {
      {"connected", LinkStatus::connected, owned, true, std::nullopt},
      {"reconnecting", LinkStatus::reconnecting, owned, true, std::nullopt},
      {"connecting with the records of last time", LinkStatus::connecting, owned, true, std::nullopt},
      {"no own record", LinkStatus::connected, std::nullopt, true, not_connected_reason},
      {"no network key", LinkStatus::reconnecting, owned, false, not_connected_reason},
      {"a device of nobody", LinkStatus::connected, nobodys, true, belongs_to_nobody_reason},
      {"an admin's device of nobody", LinkStatus::connected, admin, true, std::nullopt},
  };
  for (const auto& c : cases) {
    LinkSnapshot link;
    link.state.status = c.status;
    link.me = c.me;
    if (c.key) link.network_id = std::array<std::uint8_t, 32>{1};
    link.control = proto::EndpointId{};
    EXPECT_EQ(command_line_refusal(link), c.refusal) << c.why;
  }
}

// Leaving the network in the app makes this computer's network service
// leave it too, when it is a member of the same network: else the computer
// stays in the private network as a device of a person who left.
TEST(AppMends, LeavingTheNetworkMakesThisComputersNetworkServiceLeaveItToo) {
  quorvel::testing::TempDir dir;
  const auto service_state = dir.path() / "net";
  const auto pipe = dir.path() / "pipe";
  testing::ServedOptions options;
  ServicePlaces places;
  places.service.path = pipe.string();
  places.helper_pipe = (dir.path() / "no-helper").string();
  places.unit_files = {dir.path() / "no-unit"};
  places.pkexec = (dir.path() / "no-pkexec").string();
  options.service = places;
  testing::ServedApp s(options);
  // The service's membership names the same control plane as the app's.
  mesh::Membership membership;
  membership.control = crypto::format_endpoint_id(s.world.control_id());
  membership.network = "home";
  membership.name = "desk-network";
  ASSERT_TRUE(mesh::save_membership(membership, service_state));
  quorvel::testing::Program service(dir.path(),
                                    {"--state-dir", service_state.string(), "--pipe", pipe.string(), "--net-pipe",
                                     (dir.path() / "no-net").string(), "--allow", std::to_string(::geteuid())},
                                    {}, "quorvel-network");
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(pipe); }, std::chrono::seconds(30))) << service.err();
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  ASSERT_TRUE(fs::exists(service_state / "control.toml"));

  t.app->state.events.push_back(app_event::LeftNetwork{});
  EXPECT_TRUE(t.frames_until([&] { return !fs::exists(service_state / "control.toml"); }, std::chrono::seconds(30)))
      << service.err();
  EXPECT_TRUE(t.frames_until([&] {
    return std::any_of(t.app->state.toasts.begin(), t.app->state.toasts.end(), [](const Toast& toast) {
      return toast.text == "This computer's private network left the network too";
    });
  }));
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace
}  // namespace quorvel::desktop
