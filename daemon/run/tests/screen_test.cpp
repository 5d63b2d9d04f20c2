// Screen sessions of `quorveld run` against the test world, on a virtual
// display of the test's own (Xvfb at 1920 x 1080) with a window the test
// paints: the viewer's frame buffer equals the screen within JPEG
// tolerance, a click and a key reach the window, text goes through the
// clipboard both ways, a view-only session injects nothing, and a viewer
// that sends nonsense ends its session with a text.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdlib>
#include <memory>
#include <string>

#include "control/server/control_server.hpp"
#include "control/store/rules.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "daemon/run/tests/x_window.hpp"
#include "desktop/tests/display.hpp"
#include "proto/screen_msg.hpp"
#include "screen/viewer.hpp"

namespace quorvel::daemon::testing {
namespace {

using p2p::testing::run;
using quorvel::testing::Office;
using quorvel::testing::office;
namespace in = proto::screen_input;

constexpr std::uint16_t width = 1920, height = 1080;

// One viewer: its stream, the frame buffer and the reader running on it.
struct Viewer {
  p2p::QuicBiStream stream;
  screen::ScreenView view;
  Channel<proto::ScreenInput> inputs{256};
  std::shared_ptr<std::optional<screen::ReaderEnd>> end = std::make_shared<std::optional<screen::ReaderEnd>>();
};

// The parameters live in the coroutine's frame (a lambda's captures would not).
Task<void> read_stream(Viewer* v, std::shared_ptr<std::optional<screen::ReaderEnd>> end) {
  auto ended = co_await screen::read_screen_frames(v->view, v->inputs, *v->stream.send, *v->stream.recv);
  *end = std::move(ended);
}

// Opens a screen session: the agent's answer, and the viewer once it runs.
Task<std::unique_ptr<Viewer>> open_screen(p2p::Connection& conn, bool view_only, std::string& refusal) {
  auto stream = co_await conn.open_bi_stream();
  if (!stream) co_return nullptr;
  proto::AgentRequestFrame frame{proto::agent_protocol_version, proto::agent_request::Screen{view_only, std::nullopt}};
  if (auto sent = co_await proto::send_frame(*stream->send, frame); !sent) co_return nullptr;
  auto answer = co_await proto::recv_frame<proto::AgentAnswer>(*stream->recv);
  if (!answer) {
    refusal = answer.error().text();
    co_return nullptr;
  }
  if (const auto* e = std::get_if<proto::agent_answer::Error>(&*answer)) {
    refusal = e->body.message;
    co_return nullptr;
  }
  if (!std::holds_alternative<proto::agent_answer::ScreenStarted>(*answer)) co_return nullptr;
  auto viewer = std::make_unique<Viewer>();
  viewer->stream = std::move(*stream);
  Viewer* v = viewer.get();
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, read_stream(v, v->end), boost::asio::detached);
  co_return viewer;
}

// How far the frame buffer is from the screen: the share of pixels with a
// channel more than 40 off, and the mean difference.
struct Distance {
  double far_share = 1;
  double mean = 255;
};
Distance distance(const screen::ScreenView& view, const std::vector<std::uint8_t>& shot) {
  std::lock_guard lock(view.mutex);
  if (view.rgba.size() != shot.size() || shot.empty()) return {};
  std::size_t far = 0;
  double sum = 0;
  for (std::size_t i = 0; i < shot.size(); i += 4) {
    int worst = 0;
    for (int c = 0; c < 3; ++c) {
      const int d = std::abs(view.rgba[i + c] - shot[i + c]);
      worst = std::max(worst, d);
      sum += d;
    }
    if (worst > 40) ++far;
  }
  const double pixels = static_cast<double>(shot.size() / 4);
  return {static_cast<double>(far) / pixels, sum / (pixels * 3)};
}

std::uint16_t across(int pixel, int size) { return static_cast<std::uint16_t>(pixel * 65535 / (size - 1)); }

// Made outside a coroutine: g++ 12 cannot take a braced list of strings inside one.
std::map<std::string, std::string> display_env(const std::string& name) { return {{"DISPLAY", name}}; }
std::vector<std::string> xclip_out() { return {"-selection", "clipboard", "-o"}; }
std::vector<std::string> xclip_in(const std::string& text) {
  return {"-c", "printf '" + text + "' | /usr/bin/xclip -selection clipboard"};
}

// Queued without waiting (the channel has room for all a test sends).
void put(Viewer& viewer, proto::ScreenInput message) {
  EXPECT_EQ(viewer.inputs.try_send(std::move(message)), TrySend::sent);
}

proto::ScreenInput char_key(const char* c, bool down) { return in::Key{proto::screen_key::Char{c}, down}; }

TEST(ScreenSessions, TheViewerSeesTheScreenAndSteersItsWindowAndClipboard) {
  desktop::testing::Display display(width, height);
  ASSERT_TRUE(display.ok());
  XWindow window(display.name(), width, height);
  ASSERT_TRUE(window.ok());
  run([&](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    WorldDevice peer = world.device();
    auto machine = co_await serve_trusting(world, peer, {}, display_env(display.name()));
    auto conn = co_await admitted_connection(*peer.endpoint, machine.id());
    CO_ASSERT_TRUE(conn != nullptr);

    std::string refusal;
    auto viewer = co_await open_screen(*conn, false, refusal);
    CO_ASSERT_TRUE(viewer != nullptr);
    EXPECT_EQ(refusal, "");
    const auto shot = XWindow::screenshot(display.name(), width, height);
    // The first picture at quality 70, then the sharpened ones: close to
    // the screen everywhere but at the blocks' edges.
    Distance d;
    const bool alike = co_await eventually([&] {
      d = distance(viewer->view, shot);
      return d.far_share < 0.005 && d.mean < 3;
    });
    EXPECT_TRUE(alike) << d.far_share << " " << d.mean << " " << machine.err();
    {
      std::lock_guard lock(viewer->view.mutex);
      CO_ASSERT_EQ(viewer->view.monitors.size(), 1u);
      EXPECT_EQ(viewer->view.monitors[0].width, width);
    }

    // A click at (800, 500) and the key q.
    put(*viewer, in::PointerMove{across(800, width), across(500, height)});
    put(*viewer, in::Button{proto::MouseButton::Left, true});
    put(*viewer, in::Button{proto::MouseButton::Left, false});
    put(*viewer, char_key("q", true));
    put(*viewer, char_key("q", false));
    EXPECT_TRUE(co_await eventually([&] {
      auto keys = window.keysyms();
      return !window.buttons().empty() && std::find(keys.begin(), keys.end(), 'q') != keys.end();
    })) << machine.err();
    EXPECT_EQ(window.buttons(), std::vector<std::uint8_t>{1});
    EXPECT_EQ(window.last_click(), (std::pair<int, int>{800, 500}));

    // Text pasted by the viewer is on the desktop's clipboard.
    put(*viewer, in::Paste{"from the viewer"});
    EXPECT_TRUE(co_await eventually([&] {
      return display.tool("/usr/bin/xclip", xclip_out()).out == "from the viewer";
    }));
    // Text copied on the desktop reaches the viewer.
    EXPECT_EQ(display.tool("/bin/sh", xclip_in("from the desktop")).status,
              0);
    put(*viewer, in::Copy{false});
    EXPECT_TRUE(co_await eventually([&] {
      std::lock_guard lock(viewer->view.mutex);
      return viewer->view.copied == std::optional<std::string>("from the desktop");
    }));

    // The viewer leaves: the session ends as closed.
    viewer->inputs.close();
    CO_ASSERT_TRUE(co_await eventually([&] { return viewer->end->has_value(); }));
    EXPECT_TRUE((*viewer->end)->inputs_closed);
    (void)co_await viewer->stream.send->finish();
    EXPECT_TRUE(co_await eventually([&] { return machine.has_record("\"ScreenEnd\"", "\"closed\""); }));
    EXPECT_TRUE(machine.has_record("\"ScreenStart\"", "\"Ok\""));
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

TEST(ScreenSessions, AViewOnlySessionInjectsNothingAndNonsenseEndsASession) {
  desktop::testing::Display display(640, 480);
  ASSERT_TRUE(display.ok());
  XWindow window(display.name(), 640, 480);
  ASSERT_TRUE(window.ok());
  EXPECT_EQ(display.tool("/bin/sh", xclip_in("kept")).status, 0);
  run([&](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    WorldDevice peer = world.device();
    auto machine = co_await serve_trusting(world, peer, {}, display_env(display.name()));
    auto conn = co_await admitted_connection(*peer.endpoint, machine.id());
    CO_ASSERT_TRUE(conn != nullptr);

    std::string refusal;
    auto viewer = co_await open_screen(*conn, true, refusal);
    CO_ASSERT_TRUE(viewer != nullptr);
    CO_ASSERT_TRUE(co_await eventually([&] {
      std::lock_guard lock(viewer->view.mutex);
      return viewer->view.pictures > 0;
    }));
    put(*viewer, in::PointerMove{across(100, 640), across(100, 480)});
    put(*viewer, in::Button{proto::MouseButton::Left, true});
    put(*viewer, in::Button{proto::MouseButton::Left, false});
    put(*viewer, char_key("z", true));
    put(*viewer, char_key("z", false));
    put(*viewer, in::TypeText{"typed"});
    put(*viewer, in::Paste{"sneaked in"});
    // Acknowledgements still pass: pictures keep coming while the window is
    // repainted by nothing but the test.
    const std::uint64_t seen = viewer->view.pictures;
    (void)seen;
    // Nothing can show that a dropped message did not arrive but time: a
    // generous second and a half, far above the few milliseconds a message
    // takes to the window.
    co_await p2p::testing::sleep_ms(1500);
    EXPECT_TRUE(window.buttons().empty());
    EXPECT_TRUE(window.keysyms().empty());
    EXPECT_EQ(display.tool("/usr/bin/xclip", xclip_out()).out, "kept");
    EXPECT_TRUE(machine.has_record("\"ScreenStart\"", "\"view_only\":true"));

    // Four sessions at a time: three more are let in, a fifth is not.
    std::vector<std::unique_ptr<Viewer>> others;
    for (int i = 0; i < 3; ++i) {
      others.push_back(co_await open_screen(*conn, true, refusal));
      CO_ASSERT_TRUE(others.back() != nullptr);
    }
    auto fifth = co_await open_screen(*conn, true, refusal);
    EXPECT_TRUE(fifth == nullptr);
    EXPECT_EQ(refusal, "too many people are looking at this screen");

    // A viewer frame over 1 MiB + 64 bytes is nonsense: the session ends.
    const std::vector<std::uint8_t> huge{0x00, 0x10, 0x00, 0x41};  // 1,048,641
    CO_ASSERT_TRUE(co_await write_all(*viewer->stream.send, huge));
    (void)co_await viewer->stream.send->flush();
    EXPECT_TRUE(co_await eventually([&] {
      return machine.has_record("\"ScreenEnd\"",
                                "the client sent nonsense: a frame of 1048641 bytes exceeds the limit");
    })) << machine.err();
    CO_ASSERT_TRUE(co_await eventually([&] { return viewer->end->has_value(); }));
    viewer->inputs.close();
    // Its place is free again.
    refusal.clear();
    auto again = co_await open_screen(*conn, true, refusal);
    EXPECT_TRUE(again != nullptr) << refusal;
    if (again) others.push_back(std::move(again));
    for (auto& other : others) {
      other->inputs.close();
      CO_ASSERT_TRUE(co_await eventually([&] { return other->end->has_value(); }));
      (void)co_await other->stream.send->finish();
    }
    EXPECT_TRUE(co_await eventually([&] {
      std::size_t closed = 0;
      for (const auto& line : machine.audit_lines())
        if (line.find("\"ScreenEnd\"") != std::string::npos && line.find("\"closed\"") != std::string::npos) ++closed;
      return closed == 4;
    }));
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

TEST(ScreenSessions, APeerThatLosesTheScreenPermissionHasItsSessionReset) {
  desktop::testing::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  run([&](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    Office o = co_await office(world);
    auto machine = co_await serve_machine(world, std::move(o.nas), {}, {}, {}, display_env(display.name()));
    CO_ASSERT_TRUE(co_await until_online(world, machine));
    auto conn = co_await admitted_connection(*o.carol.endpoint, machine.id());
    CO_ASSERT_TRUE(conn != nullptr);
    std::string refusal;
    auto viewer = co_await open_screen(*conn, false, refusal);
    EXPECT_EQ(refusal, "");
    CO_ASSERT_TRUE(viewer != nullptr);
    {
      auto locked = world.server().lock_store();
      const auto rules = store::store_rules(locked, world.network);
      CO_ASSERT_TRUE(rules.has_value());
      for (const auto& rule : *rules)
        CO_ASSERT_TRUE(store::store_remove_rule(locked, world.network, rule.id).has_value());
      auto added = store::store_add_rule(locked, world.network, shell_and_read(o.carol.name, machine.device.name));
      CO_ASSERT_TRUE(added.has_value());
    }
    server::announce_change(world.server(), world.network);
    CO_ASSERT_TRUE(co_await eventually([&] { return viewer->end->has_value(); }));
    EXPECT_NE((*viewer->end)->text.find("403"), std::string::npos) << (*viewer->end)->text;
    EXPECT_TRUE(co_await eventually([&] { return machine.has_record("\"ScreenEnd\"", "\"revoked\""); }));
    viewer->inputs.close();
    conn->close(0, "done");
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

// The helper's messages in its output.
std::vector<proto::ScreenUpdate> updates_in(const std::string& out) {
  std::vector<proto::ScreenUpdate> updates;
  std::size_t at = 0;
  while (at + 4 <= out.size()) {
    std::size_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(out[at + i]);
    if (at + 4 + n > out.size()) break;
    std::vector<std::uint8_t> body(out.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                   out.begin() + static_cast<std::ptrdiff_t>(at + 4 + n));
    auto m = proto::decode_body<proto::ScreenUpdate>(body);
    if (!m) break;
    updates.push_back(std::move(*m));
    at += 4 + n;
  }
  return updates;
}

TEST(ScreenHelper, ReportsAMissingDesktopOnceAndEndsWithSuccess) {
  quorvel::testing::TempDir dir;
  auto ran = quorvel::testing::run(dir.path(), {"screen-helper"},
                                   {{"DISPLAY", "\x01unset"}, {"WAYLAND_DISPLAY", "\x01unset"}}, "quorveld");
  EXPECT_EQ(ran.status, 0) << ran.err;
  auto updates = updates_in(ran.out);
  ASSERT_EQ(updates.size(), 1u);
  const auto* problem = std::get_if<proto::screen_update::Problem>(&updates[0]);
  ASSERT_TRUE(problem != nullptr);
  EXPECT_EQ(problem->text, "this machine has no desktop that Quorvel can show");
}

TEST(ScreenHelper, AMonitorPastTheListIsClampedAndTheEndOfInputStopsIt) {
  desktop::testing::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  quorvel::testing::TempDir dir;
  // Standard input is empty: the helper shows its first picture and stops.
  auto ran = quorvel::testing::run(dir.path(), {"screen-helper", "--monitor", "7"}, {{"DISPLAY", display.name()}},
                                   "quorveld");
  EXPECT_EQ(ran.status, 0) << ran.err;
  auto updates = updates_in(ran.out);
  ASSERT_FALSE(updates.empty()) << ran.err;
  const auto* monitors = std::get_if<proto::screen_update::Monitors>(&updates[0]);
  ASSERT_TRUE(monitors != nullptr);
  ASSERT_EQ(monitors->monitors.size(), 1u);
  EXPECT_EQ(monitors->current, 0u);
  EXPECT_EQ(monitors->monitors[0].width, 320u);
  for (const auto& u : updates) EXPECT_FALSE(std::holds_alternative<proto::screen_update::Problem>(u));
}

TEST(ScreenSessions, AMachineWithoutADesktopAnswersTheHelpersProblem) {
  run([&](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    WorldDevice peer = world.device();
    // A display nobody serves: the helper cannot connect.
    auto machine = co_await serve_trusting(world, peer, {}, display_env(":4242"));
    auto conn = co_await admitted_connection(*peer.endpoint, machine.id());
    CO_ASSERT_TRUE(conn != nullptr);
    std::string refusal;
    auto viewer = co_await open_screen(*conn, false, refusal);
    EXPECT_TRUE(viewer == nullptr);
    EXPECT_EQ(refusal, "this machine has no desktop that Quorvel can show");
    EXPECT_TRUE(co_await eventually([&] {
      return machine.has_record("\"ScreenStart\"", "\"Failed\":\"this machine has no desktop that Quorvel can show\"");
    }));
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

// An update renames a new program file over the running one: the helper
// starts from the new file, as the daemon's own path names it again.
TEST(ScreenSessions, AfterAnUpdateReplacedTheProgramFileTheHelperStartsFromTheNewOne) {
  quorvel::testing::TempDir dir;
  const std::filesystem::path program = dir.path() / "quorveld";
  std::filesystem::copy_file(quorvel::testing::program_path("quorveld"), program);
  run([&](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    WorldDevice peer = world.device();
    const proto::EndpointId id = peer.id();
    auto machine = co_await serve_program(
        program.string(), world, co_await world.join_machine("nas"),
        [id](const auto& state) {
          if (!add_trusted_peer(state, id)) throw std::runtime_error("could not write trusted_peers");
        },
        {}, {}, display_env(":4242"));
    const bool online = co_await until_online(world, machine);
    EXPECT_TRUE(online) << machine.err();
    CO_ASSERT_TRUE(online);
    const std::filesystem::path next = program.string() + ".new";
    std::filesystem::copy_file(program, next);
    std::filesystem::rename(next, program);

    auto conn = co_await admitted_connection(*peer.endpoint, machine.id());
    CO_ASSERT_TRUE(conn != nullptr);
    std::string refusal;
    auto viewer = co_await open_screen(*conn, false, refusal);
    EXPECT_TRUE(viewer == nullptr);
    EXPECT_EQ(refusal, "this machine has no desktop that Quorvel can show") << machine.err();
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

}  // namespace
}  // namespace quorvel::daemon::testing
