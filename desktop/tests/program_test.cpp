// quorvel as a process: its command line and exit statuses, one running copy
// per state folder with later starts handing over, and the road a new user
// takes under a virtual display: the welcome page, a ticket typed into the
// sign-in pane, the network's machines with their online state as machines
// come, go online and offline, and leave the network. Screenshots
// of each state are kept in build/test-artifacts/.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <thread>

#include "base/private_file.hpp"
#include "base/runtime.hpp"
#include "base/tests/program.hpp"
#include "control/store/devices.hpp"
#include "control/world/control_watch.hpp"
#include "control/world/world.hpp"
#include "crypto/endpoint_id.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/tests/running_app.hpp"
#include "desktop/tests/local_tcp.hpp"
#include "desktop/tests/session_bus.hpp"
#include "mesh/join_ticket.hpp"
#include "control/store/rules.hpp"
#include "crypto/device_key.hpp"
#include "daemon/run/tests/echo_server.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "desktop/app/instance.hpp"
#include "desktop/state/settings.hpp"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::Program;
using quorvel::testing::Ran;
using quorvel::testing::TempDir;
using testing::eventually;
using testing::file_or_empty;
using testing::RunningApp;

Ran quorvel_run(const TempDir& dir, std::vector<std::string> args, std::map<std::string, std::string> env = {},
                const std::string& program = "quorvel") {
  env.emplace("HOME", dir.path().string());
  env.emplace("XDG_DATA_HOME", (dir.path() / "data").string());
  env.emplace("QUORVEL_DESKTOP_DIR", "\x01unset");
  return quorvel::testing::run(dir.path(), std::move(args), env, program);
}

TEST(Program, CommandLineStatuses) {
  TempDir dir;
  auto version = quorvel_run(dir, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "quorvel 0.5.0-beta (build 314)\n");
  auto page = quorvel_run(dir, {"--page", "Files"});
  EXPECT_EQ(page.status, 2);
  EXPECT_NE(page.err.find("unknown page Files"), std::string::npos) << page.err;
  EXPECT_EQ(quorvel_run(dir, {"--agent-change", "on"}).status, 2);

  const auto fresh = dir.path() / "fresh";
  auto id = quorvel_run(dir, {"--print-id", "--state-dir", fresh.string()});
  EXPECT_EQ(id.status, 0) << id.err;
  EXPECT_TRUE(std::regex_match(id.out, std::regex("[0-9a-f]{64}\n"))) << id.out;
  EXPECT_TRUE(fs::exists(fresh / "device.key"));
  EXPECT_FALSE(fs::exists(fresh / "logs" / "app.log")) << "a one-shot start writes no log file";
  EXPECT_EQ(quorvel_run(dir, {"--print-id", "--state-dir", fresh.string()}).out, id.out) << "the same key again";

  auto quit = quorvel_run(dir, {"--quit", "--print-id", "--state-dir", (dir.path() / "missing").string()});
  EXPECT_EQ(quit.status, 0);
  EXPECT_EQ(quit.out, "");
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));

  auto no_subnet = quorvel_run(dir, {"--agent-change", "offer", "--agent-reply", "r7"});
  EXPECT_EQ(no_subnet.status, 1);
  EXPECT_EQ(no_subnet.out, "");
  EXPECT_NE(no_subnet.err.find("expected on, off, exit-offer, exit-withdraw"), std::string::npos) << no_subnet.err;

  // A copy of the program with no quorveld beside it.
  const auto alone = dir.path() / "alone";
  fs::create_directories(alone);
  fs::copy_file(quorvel::testing::program_path("quorvel"), alone / "quorvel");
  auto missing = quorvel_run(dir, {"--agent-change", "on", "--agent-reply", "r7"}, {}, (alone / "quorvel").string());
  EXPECT_EQ(missing.status, 0) << missing.err;
  EXPECT_EQ(missing.out, "r7: quorveld is missing\n");
}

TEST(Program, OneCopyPerStateFolderAndLaterStartsHandOver) {
  TempDir dir;
  testing::Display display;
  ASSERT_TRUE(display.ok());
  const auto state = dir.path() / "desktop";
  // A damaged preferences file never stops the start.
  ASSERT_TRUE(write_private_file(state / "preferences.toml", "keep_running = 3\n"));
  // A log that would pass 4 MiB moves to logs/app.old.log.
  const std::string full_log(4 * 1024 * 1024, 'x');
  ASSERT_TRUE(write_private_file(state / "logs" / "app.log", full_log));
  RunningApp first(dir, display, state);
  ASSERT_TRUE(first.logged("started, drawing with opengl3")) << first.program->err();
  EXPECT_NE(first.log().find("skipping " + (state / "preferences.toml").string()), std::string::npos) << first.log();
  EXPECT_EQ(file_or_empty(state / "logs" / "app.old.log"), full_log);
  EXPECT_LT(first.log().size(), full_log.size());
  // Without a session bus only the tray is missing.
  EXPECT_TRUE(first.logged("no tray icon: ")) << first.log();
  ASSERT_TRUE(eventually([&] { return fs::exists(state / "run" / "app"); }));
  EXPECT_TRUE(display.screenshot("desktop-welcome"));

  // A second start with a machine hands it over and ends with 0.
  const auto machine = crypto::format_endpoint_id(crypto::SecretKey::generate().public_key());
  const auto started = std::chrono::steady_clock::now();
  auto second = quorvel_run(dir, {"--state-dir", state.string(), "--open", machine}, {{"DISPLAY", display.name()}});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_TRUE(first.logged("another start asks for the machine " + machine)) << first.log();
  EXPECT_TRUE(display.screenshot("desktop-machine-asked-for"));

  // --quit makes it end, and then nothing runs for the folder.
  auto quit = quorvel_run(dir, {"--state-dir", state.string(), "--quit"}, {{"DISPLAY", display.name()}});
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(first.program->wait(), 0) << first.program->err();
  EXPECT_NE(first.log().find("the window was drawn with opengl3 until it closed"), std::string::npos);
  EXPECT_FALSE(fs::exists(state / "run" / "app")) << "the app link's socket outlived the app";
}

TEST(Program, ACopyThatCouldNotTakeTheLockStillServesTheAppLink) {
  TempDir dir;
  testing::Display display;
  ASSERT_TRUE(display.ok());
  const auto state = dir.path() / "desktop";
  fs::create_directories(state);
  // A machine saved by its ID: the pages show from the start.
  ASSERT_TRUE(
      save_hosts_file(state, {Host{"backup", crypto::format_endpoint_id(crypto::SecretKey::generate().public_key())}}));
  // A holder of the lock that never answers on the app link.
  const int lock = ::open((state / "app.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  RunningApp app(dir, display, state);
  ASSERT_TRUE(app.logged("started, drawing with")) << app.program->err();
  Runtime runtime(RuntimeOptions{1, 2});
  ASSERT_TRUE(
      eventually([&] { return hand_over_request(runtime, state, {app_request::Show{}}); }, std::chrono::seconds(30)))
      << "later starts cannot reach the copy that runs";
  // Pages asked for by later starts, as a person sees them.
  ASSERT_TRUE(hand_over_request(runtime, state, {app_request::OpenPage{Page::activity}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_TRUE(display.screenshot("desktop-activity-handed-over"));
  ASSERT_TRUE(hand_over_request(runtime, state, {app_request::OpenPage{Page::network}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_TRUE(display.screenshot("desktop-network-page"));
  ::close(lock);
  ASSERT_TRUE(hand_over_request(runtime, state, {app_request::Quit{}}));
  EXPECT_EQ(app.program->wait(), 0) << app.program->err();
}

std::optional<nlohmann::json> last_layout(const Program& watcher) {
  std::optional<nlohmann::json> found;
  std::istringstream in(watcher.out());
  for (std::string line; std::getline(in, line);) {
    auto e = nlohmann::json::parse(line, nullptr, false);
    if (e.is_object() && e.value("event", "") == "layout") found = e;
  }
  return found;
}

bool menu_has(const std::optional<nlohmann::json>& layout, const std::string& label) {
  if (!layout) return false;
  std::function<bool(const nlohmann::json&)> find = [&](const nlohmann::json& items) {
    for (const auto& item : items)
      if (item.value("label", "") == label || find(item["children"])) return true;
    return false;
  };
  return find((*layout)["items"]);
}

// A stop signal (the session's end, `systemctl stop`, a script's stop) ends
// the app at once, whatever closing its window would do: with a tray there,
// the close asks "Keep Quorvel running?" until keep-running was chosen, and
// hides the window in the tray after.
TEST(Program, AStopSignalEndsTheAppAtOnce) {
  struct Case {
    const char* name;
    int signal;
    bool tray;
    const char* prefs;
  };
  const Case cases[] = {
      {"no tray", SIGTERM, false, nullptr},
      {"a tray, keep running not chosen yet", SIGTERM, true, nullptr},
      {"a tray, keep running chosen", SIGTERM, true, "keep_running = true\nkeep_running_chosen = true\n"},
      {"an interrupt, a tray", SIGINT, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::Display display;
    ASSERT_TRUE(display.ok());
    std::optional<testing::SessionBus> bus;
    std::unique_ptr<Program> watcher;
    if (c.tray) {
      bus.emplace();
      watcher = bus->start("tray_watcher.py", {(bus->dir() / "commands").string()});
      ASSERT_TRUE(watcher->wait_for_lines(1, std::chrono::seconds(30))) << watcher->err();
    }
    const auto state = dir.path() / "desktop";
    if (c.prefs) ASSERT_TRUE(write_private_file(state / "preferences.toml", c.prefs));
    RunningApp app(dir, display, state, bus ? bus->address() : std::string(), {},
                   {{"SPDLOG_LEVEL", "error,quorvel=info,quorvel::window=info"}});
    ASSERT_TRUE(app.logged("the first frame was drawn")) << app.program->err();
    if (watcher) ASSERT_TRUE(eventually([&] { return last_layout(*watcher).has_value(); })) << watcher->out();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    app.program->signal(c.signal);
    const auto signalled = std::chrono::steady_clock::now();
    const bool ended = eventually([&] { return !app.program->running(); }, std::chrono::seconds(10));
    if (!ended) EXPECT_TRUE(display.screenshot("desktop-stop-signal-not-ended"));
    ASSERT_TRUE(ended) << app.log();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(7));
    EXPECT_EQ(app.program->wait(), 0) << app.program->err();
    EXPECT_NE(app.log().find(c.signal == SIGTERM ? "SIGTERM came: quitting" : "SIGINT came: quitting"),
              std::string::npos)
        << app.log();
    EXPECT_NE(app.log().find("until it closed"), std::string::npos) << app.log();
  }
}

TEST(Program, ANewUserTypesATicketAndSeesTheNetworksMachines) {
  TempDir dir;
  testing::Display display;
  ASSERT_TRUE(display.ok());
  testing::SessionBus bus;
  auto watcher = bus.start("tray_watcher.py", {(bus.dir() / "commands").string()});
  ASSERT_TRUE(watcher->wait_for_lines(1, std::chrono::seconds(30))) << watcher->err();

  // The test world and a machine of its network, in this process.
  Runtime runtime(RuntimeOptions{2, 4});
  auto ex = runtime.io().get_executor();
  quorvel::testing::World world(ex);
  auto nas = runtime.block_on(world.join_machine("nas"));
  auto watch = runtime.block_on(quorvel::testing::ControlWatch::open(ex, nas, quorvel::testing::info_of("nas")));
  ASSERT_TRUE(watch);
  const auto ticket = mesh::encode_join_ticket(world.ticket(proto::DeviceKind::Client, proto::Role::Admin));

  const auto state = dir.path() / "desktop";
  RunningApp app(dir, display, state, bus.address(), {},
                 {{"SPDLOG_LEVEL", "error,quorvel=info,quorvel::window=debug"}});
  ASSERT_TRUE(app.logged("started, drawing with opengl3")) << app.program->err();
  ASSERT_TRUE(eventually([&] { return menu_has(last_layout(*watcher), "Not in a network"); })) << watcher->out();

  // The person pastes the ticket: typed into the focused field, then Enter.
  // The window takes the keyboard when it opens (there is no window manager);
  // moving the focus again would make it drop the keys of the next moment.
  ASSERT_TRUE(app.logged("the window has the keyboard focus")) << app.log();
  auto typed = display.tool("/usr/bin/xdotool", {"type", "--delay", "12", ticket});
  ASSERT_EQ(typed.status, 0) << typed.err;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(display.screenshot("desktop-ticket-typed"));
  display.tool("/usr/bin/xdotool", {"key", "Return"});

  ASSERT_TRUE(app.logged("connected to the network")) << app.log();
  ASSERT_TRUE(eventually([&] { return menu_has(last_layout(*watcher), "\u25CF nas"); })) << watcher->out();
  EXPECT_TRUE(menu_has(last_layout(*watcher), "Machines (1 of 1 online)"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(display.screenshot("desktop-machines-online"));

  // The machine goes away at the control server: shown offline within 2 s.
  watch->conn->close(0, "leaving");
  const auto changed = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return menu_has(last_layout(*watcher), "\u25CB nas (offline)"); })) << watcher->out();
  const auto took = std::chrono::steady_clock::now() - changed;
  EXPECT_LT(took, std::chrono::seconds(2)) << std::chrono::duration<double>(took).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(display.screenshot("desktop-machines-offline"));

  // A machine that joins shows, offline until it keeps its watch, then
  // online; a machine the network removes goes from the list.
  auto pi = runtime.block_on(world.join_machine("pi"));
  ASSERT_TRUE(eventually([&] { return menu_has(last_layout(*watcher), "\u25CB pi (offline)"); })) << watcher->out();
  auto pi_watch = runtime.block_on(quorvel::testing::ControlWatch::open(ex, pi, quorvel::testing::info_of("pi")));
  ASSERT_TRUE(pi_watch);
  ASSERT_TRUE(eventually([&] { return menu_has(last_layout(*watcher), "\u25CF pi"); })) << watcher->out();
  {
    auto locked = world.server().lock_store();
    ASSERT_TRUE(store::store_remove_device(locked, world.network, nas.name));
  }
  server::announce_change(world.server(), world.network);
  ASSERT_TRUE(eventually([&] {
    auto layout = last_layout(*watcher);
    return menu_has(layout, "Machines (1 of 1 online)") && !menu_has(layout, "\u25CB nas (offline)");
  })) << watcher->out();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(display.screenshot("desktop-machines-changed"));

  std::ofstream(bus.dir() / "commands", std::ios::app) << "click Quit Quorvel\n";
  EXPECT_EQ(app.program->wait(), 0) << app.program->err();
  runtime.block_on(world.stop());
}

// An admin's ticket that names the control plane by its relay alone, as
// one for a control plane behind another home's router does: the app's
// endpoint of the network replaces the one it signed in with, and its first
// connection goes through the relay at once. The endpoint it replaced keeps
// no hold on the relay, where both have the one key: each would push the
// other out, and the first tries of the watch, the admin's work and the
// private network's turn-on would wait out their handshakes.
TEST(Program, AnAdminsTicketThroughTheRelayConnectsAtOnceAfterTheSignIn) {
  TempDir dir;
  testing::Display display;
  ASSERT_TRUE(display.ok());
  Runtime runtime(RuntimeOptions{2, 4});
  quorvel::testing::World world(runtime.io().get_executor());
  runtime.block_on(world.ready());
  const auto ticket = mesh::encode_join_ticket(
      world.ticket(proto::DeviceKind::Client, proto::Role::Admin, false, quorvel::testing::Route::relay));

  const auto state = dir.path() / "desktop";
  RunningApp app(dir, display, state, {}, {}, {{"SPDLOG_LEVEL", "error,quorvel=info,quorvel::window=debug"}});
  ASSERT_TRUE(app.logged("the window has the keyboard focus")) << app.log();
  auto typed = display.tool("/usr/bin/xdotool", {"type", "--delay", "12", ticket});
  ASSERT_EQ(typed.status, 0) << typed.err;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  display.tool("/usr/bin/xdotool", {"key", "Return"});
  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_TRUE(app.logged("connected to the network")) << app.log();
  const auto took = std::chrono::steady_clock::now() - pressed;
  EXPECT_LT(took, std::chrono::seconds(6)) << std::chrono::duration<double>(took).count() << " s\n" << app.log();
  EXPECT_EQ(app.log().find("cannot reach the network"), std::string::npos) << app.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(display.screenshot("desktop-admin-signed-in-through-the-relay"));
  auto [quit, status] = app.quit();
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(status, 0) << app.program->err();
  runtime.block_on(world.stop());
}

TEST(Program, AForwardSavedOnOpensWhenTheAppStartsAndCarriesALocalClientToTheMachine) {
  TempDir dir;
  testing::Display display;
  ASSERT_TRUE(display.ok());
  Runtime runtime(RuntimeOptions{2, 4});
  auto ex = runtime.io().get_executor();
  quorvel::testing::World world(ex);
  runtime.block_on(world.ready());
  world.add_person("carol@example.com", proto::Role::Member);
  auto desk = runtime.block_on(world.join_app("carol@example.com", "desk"));
  daemon::testing::EchoServer web(ex);
  {
    auto locked = world.server().lock_store();
    proto::PortRuleSpec rule{proto::selector::User{"carol@example.com"}, proto::selector::Device{"nas"},
                             proto::Ports{{{web.port(), web.port()}}}};
    ASSERT_TRUE(store::store_add_port_rule(locked, world.network, rule).has_value());
  }
  auto machine = runtime.block_on(daemon::testing::serve_machine(world, runtime.block_on(world.join_machine("nas"))));
  ASSERT_TRUE(runtime.block_on(daemon::testing::until_online(world, machine))) << machine.err();

  // The person's app folder: its key, its membership and one forward that
  // is on, to a local port of its own.
  ASSERT_TRUE(crypto::write_new_file(desk.state / crypto::device_key_file_name, desk.endpoint->secret_key().seed()));
  runtime.block_on(desk.endpoint->close());
  testing::HeldPort probe(false);
  const std::uint16_t local = probe.port();
  ASSERT_NE(local, 0);
  probe.release();
  Saved saved;
  saved.machine = "nas";
  saved.endpoint = crypto::format_endpoint_id(machine.id());
  saved.port = web.port();
  saved.local = local;
  saved.on = true;
  ASSERT_TRUE(write_private_file(desk.state / "ports.toml", ports_to_toml(PortsFile{{saved}})));

  RunningApp app(dir, display, desk.state);
  ASSERT_TRUE(app.logged("started, drawing with opengl3")) << app.program->err();
  // The machine takes the rule from its control plane; until then it
  // closes the forwarded connection and the client asks again.
  std::string reply;
  ASSERT_TRUE(eventually([&] {
    reply = testing::converse(local, "through quorvel");
    return reply.ends_with(":through quorvel");
  })) << reply
      << app.log() << machine.err();
  // The port it got is kept for the next start.
  EXPECT_TRUE(eventually([&] {
    auto kept = load_ports_file(desk.state);
    return kept.forwards.size() == 1 && kept.forwards[0].last == local;
  }));
  EXPECT_TRUE(display.screenshot("desktop-port-open"));

  auto quit = quorvel_run(dir, {"--state-dir", desk.state.string(), "--quit"}, {{"DISPLAY", display.name()}});
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(app.program->wait(), 0) << app.program->err();
  EXPECT_EQ(runtime.block_on(machine.stop()), 0) << machine.err();
  runtime.block_on(world.stop());
}

}  // namespace
}  // namespace quorvel::desktop
