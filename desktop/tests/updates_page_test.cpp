// The Updates page against the test world: an admin's app sees its machine
// on an older build, asks it to update from the page, sees a damaged
// download refused with its reason, and then the machine (quorveld-testing,
// which trusts the test's release key) installs the signed release and
// comes back on the new build. And the labels the page gives each state.

#include <SDL_keycode.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <thread>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "control/store/networks.hpp"
#include "control/store/roles.hpp"
#include "daemon/run/tests/update_rig.hpp"
#include "desktop/tests/page_only.hpp"
#include "desktop/tests/served_app.hpp"
#include "desktop/terminal/terminal_pane.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/task_group.hpp"
#include "ip/local_listener.hpp"
#include "proto/helper_msg.hpp"
#include "base/private_file.hpp"
#include "base/timeout.hpp"
#include "crypto/endpoint_id.hpp"
#include "mesh/peer_proof.hpp"
#include "base/tests/temp_dir.hpp"
#include "desktop/machines/machine_texts.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/window_memory.hpp"
#include "desktop/updates/update_channel.hpp"
#include "desktop/updates/updates_state.hpp"
#include "desktop/updates/upgrade_answers.hpp"
#include "desktop/updates/whats_new.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/rules/keeper.hpp"
#include "p2p/core.hpp"
#include "p2p/proof.hpp"
#include "p2p/tests/harness.hpp"
#include "proto/diag.hpp"
#include "proto/frame.hpp"
#include "proto/upgrade.hpp"

namespace quorvel::desktop {
namespace {

namespace us = proto::update_state;

const mesh::VersionRow* row_named(const DesktopApp& app, const std::string& name) {
  if (!app.updates.overview) return nullptr;
  for (const auto& row : app.updates.overview->rows)
    if (row.name == name) return &row;
  return nullptr;
}

TEST(UpdatesPage, AnAdminUpdatesAnOlderMachineFromThePageAndADamagedDownloadIsRefusedWithItsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only a root daemon installs through systemd-run";
  const auto key = crypto::SecretKey::generate();
  daemon::testing::UpdateRig rig(key.public_key());
  testing::ServedOptions options;
  options.role = proto::Role::Admin;
  options.program = "quorveld-testing";
  options.env = rig.env;
  options.release_key = key.public_key();
  testing::ServedApp s(options);
  {
    auto locked = s.world.server().lock_store();
    ASSERT_TRUE(store::store_set_update_channel(locked, s.world.network, proto::UpdateChannel::Dev));
  }
  const std::string payload = "315\n";
  daemon::testing::place_release(s.world, key, 315, payload, "316\n");
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  t.app->updates.release_key = key.public_key();
  t.app->state.events.push_back(app_event::OpenPage{Page::updates});

  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Can be updated"); }, std::chrono::seconds(60)))
      << (t.app->updates.survey_error ? *t.app->updates.survey_error : "no survey error");
  const auto* nas = row_named(*t.app, "nas");
  ASSERT_TRUE(nas);
  EXPECT_EQ(nas->version, "0.5.314 (build 314)");
  EXPECT_EQ(nas->newest, std::optional<std::string>("0.5.315 (build 315)"));
  EXPECT_TRUE(t.ui.shows("desk (this app)"));
  EXPECT_TRUE(t.ui.shows("Cannot update itself")) << "this copy did not come from the package";
  ASSERT_TRUE(t.frames_until([&] { return t.app->updates.channel == proto::UpdateChannel::Dev; }));

  // The package on the server is not the one signed: the machine refuses it.
  auto update_from_page = [&] {
    ASSERT_TRUE(t.ui.click_on(*t.app, "Update"));
    t.frame();
    t.frame();
    ASSERT_TRUE(t.ui.shows("Update nas?"));
    ASSERT_TRUE(t.ui.click_on(*t.app, "Update"));
    t.frame();
  };
  update_from_page();
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Did not work"); }, std::chrono::seconds(60))) << s.machine->err();
  EXPECT_TRUE(t.ui.shows("The download is damaged."));
  EXPECT_FALSE(rig.installed());

  // The package as signed: installed, and back on the new build after the
  // restart that systemd would do.
  daemon::testing::place_release(s.world, key, 315, payload);
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Can be updated") || t.ui.shows("Did not work"); }));
  update_from_page();
  ASSERT_TRUE(t.frames_until([&] { return rig.installed(); }, std::chrono::seconds(60))) << s.machine->err();
  EXPECT_EQ(s.runtime.block_on(s.machine->stop()), 0) << s.machine->err();
  s.machine->program = std::make_unique<quorvel::testing::Program>(
      s.machine->device.state, std::vector<std::string>{"--state-dir", s.machine->device.state.string(), "run"},
      rig.env, "quorveld-testing");
  ASSERT_TRUE(t.frames_until(
      [&] {
        const auto* row = row_named(*t.app, "nas");
        return row && row->version == "0.5.315 (build 315)" && t.app->updates.updating.empty();
      },
      std::chrono::seconds(60)))
      << s.machine->err();
  t.frame();
  EXPECT_TRUE(t.ui.shows("Up to date"));
  EXPECT_TRUE(t.ui.shows("machine \u00b7 Linux \u00b7 has 0.5.315 (build 315) \u00b7 newest 0.5.315 (build 315)"));
  EXPECT_FALSE(t.ui.shows("Can be updated"));
  EXPECT_EQ(s.stop(), 0);
}

// Ten machines on the older build, all asked with "Update all": each
// downloads, checks and installs the signed release, and once started again
// (as systemd would start it) answers with the new build. The time from the
// click is printed.
TEST(UpdatesPage, UpdateAllTakesTenMachinesToTheNewBuild) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only a root daemon installs through systemd-run";
  constexpr int machines = 10;
  const auto key = crypto::SecretKey::generate();
  std::vector<std::unique_ptr<daemon::testing::UpdateRig>> rigs;
  for (int i = 0; i < machines; ++i) rigs.push_back(std::make_unique<daemon::testing::UpdateRig>(key.public_key()));
  testing::ServedOptions options;
  options.role = proto::Role::Admin;
  options.program = "quorveld-testing";
  options.env = rigs[0]->env;
  options.release_key = key.public_key();
  testing::ServedApp s(options);
  {
    auto locked = s.world.server().lock_store();
    ASSERT_TRUE(store::store_set_update_channel(locked, s.world.network, proto::UpdateChannel::Dev));
  }
  daemon::testing::place_release(s.world, key, 315, "315\n");
  std::vector<daemon::testing::ServedMachine*> fleet;
  std::vector<daemon::testing::ServedMachine> more;
  more.reserve(machines - 1);
  for (int i = 1; i < machines; ++i) {
    auto device = s.runtime.block_on(s.world.join_machine(fmt::format("m{}", i)));
    more.push_back(s.runtime.block_on(
        daemon::testing::serve_program("quorveld-testing", s.world, std::move(device), {}, {}, {}, rigs[i]->env)));
  }
  for (auto& m : more) ASSERT_TRUE(s.runtime.block_on(daemon::testing::until_online(s.world, m))) << m.err();
  if (auto problem = s.start()) FAIL() << *problem;
  fleet.push_back(&*s.machine);
  for (auto& m : more) fleet.push_back(&m);
  auto& t = *s.app;
  t.app->updates.release_key = key.public_key();
  t.app->state.events.push_back(app_event::OpenPage{Page::updates});
  auto machines_on = [&](const std::string& version, bool resting) {
    int n = 0;
    if (t.app->updates.overview)
      for (const auto& row : t.app->updates.overview->rows)
        if (!row.is_app && row.version == version &&
            (!resting ||
             (row.online && row.has_update && row.state &&
              (std::holds_alternative<us::Idle>(*row.state) || std::holds_alternative<us::Done>(*row.state)))))
          ++n;
    return n;
  };
  ASSERT_TRUE(
      t.frames_until([&] { return machines_on("0.5.314 (build 314)", true) == machines; }, std::chrono::seconds(120)))
      << machines_on("0.5.314 (build 314)", true) << " of " << machines << " ready";

  const auto clicked = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Update all"));
  t.frame();
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Update"));
  t.frame();
  // A machine that installed the release is started again on it.
  std::vector<bool> restarted(machines, false);
  std::optional<std::chrono::steady_clock::duration> installed;
  ASSERT_TRUE(t.frames_until(
      [&] {
        for (int i = 0; i < machines; ++i) {
          if (restarted[i] || !rigs[i]->installed()) continue;
          auto& m = *fleet[i];
          (void)s.runtime.block_on(m.stop());
          m.program = std::make_unique<quorvel::testing::Program>(
              m.device.state, std::vector<std::string>{"--state-dir", m.device.state.string(), "run"}, rigs[i]->env,
              "quorveld-testing");
          restarted[i] = true;
        }
        if (!installed && std::all_of(restarted.begin(), restarted.end(), [](bool r) { return r; }))
          installed = std::chrono::steady_clock::now() - clicked;
        return installed && machines_on("0.5.315 (build 315)", false) == machines;
      },
      std::chrono::seconds(180)))
      << machines_on("0.5.315 (build 315)", false) << " of " << machines << " on the new build";
  const auto back = std::chrono::steady_clock::now() - clicked;
  using ms = std::chrono::milliseconds;
  std::printf("update all of %d machines: all installed %lld ms, all back on the new build %lld ms after the click\n",
              machines, static_cast<long long>(std::chrono::duration_cast<ms>(*installed).count()),
              static_cast<long long>(std::chrono::duration_cast<ms>(back).count()));
  for (auto& m : more) EXPECT_EQ(s.runtime.block_on(m.stop()), 0) << m.err();
  EXPECT_EQ(s.stop(), 0);
}

// Stand-ins for the programs the app's install runs: pkexec checks the
// SHA-256 as the script does and keeps the package, systemctl and the
// starter of the new program only leave their marks.
struct InstallTools {
  InstallTools() {
    // It takes a moment, as a person typing a password does.
    daemon::testing::write_script(dir.path() / "pkexec",
                                  "sleep 0.3\necho \"$6  $5\" | sha256sum -c - >&2 || exit 1\ncp \"$5\" '" +
                                      (dir.path() / "installed").string() + "'");
    daemon::testing::write_script(dir.path() / "systemctl",
                                  "echo \"$@\" > '" + (dir.path() / "restarted").string() + "'");
    // The test reads the starter's mark as soon as it is there: it is
    // written beside and renamed into place, so that it is never seen
    // before its line is in it.
    const std::string started = (dir.path() / "started").string();
    daemon::testing::write_script(dir.path() / "sh",
                                  "echo \"$@\" > '" + started + ".part' && mv '" + started + ".part' '" + started + "'");
  }
  AppInstallPlaces places() const {
    return {(dir.path() / "pkexec").string(), (dir.path() / "systemctl").string(), (dir.path() / "sh").string(),
            {.helper_pipe = (dir.path() / "no-helper").string()}};
  }
  bool installed() const { return std::filesystem::exists(dir.path() / "installed"); }
  quorvel::testing::TempDir dir;
};

// quorvel-net's helper service as a script on a real Unix socket: each
// connection gets the next list of steps (the last list again for every
// later one) and is closed after them. A step sends an answer, takes the
// package's bytes as the helper does after SendFile, or hangs up at once, as
// a helper does that is going away.
struct TakePackage {};
struct HangUp {};
using HelperStep = std::variant<proto::HelperAnswer, TakePackage, HangUp>;

struct ScriptedHelper {
  std::filesystem::path pipe;
  std::vector<std::vector<HelperStep>> attempts;
  std::mutex mutex;
  std::size_t connections = 0;
  std::vector<std::string> packages;  // the bytes taken, one a SendFile

  std::vector<HelperStep> next() {
    std::lock_guard lock(mutex);
    ++connections;
    return attempts.at(std::min(connections, attempts.size()) - 1);
  }
  Task<void> answer(ip::LocalSocket caller) {
    auto asked = co_await proto::recv_frame_limited<proto::HelperRequest>(caller, proto::MAX_FRAME_LEN);
    if (!asked) co_return;
    const auto* install = std::get_if<proto::helper_request::InstallUpdate>(&*asked);
    if (!install) co_return;
    for (const auto& step : next()) {
      if (std::holds_alternative<HangUp>(step)) co_return;
      if (std::holds_alternative<TakePackage>(step)) {
        std::string bytes(install->release.release.size, '\0');
        auto taken = co_await read_exact(caller, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
        if (!taken) co_return;
        std::lock_guard lock(mutex);
        packages.push_back(std::move(bytes));
        continue;
      }
      auto sent = co_await proto::send_frame(caller, std::get<proto::HelperAnswer>(step));
      if (!sent) co_return;
    }
  }
  Task<void> serve(ip::LocalListener listener) {
    for (;;) {
      auto caller = co_await listener.accept();
      if (caller) co_await answer(std::move(caller->socket));
    }
  }
};

// The app's road through the helper, with the helper's three clocks scaled
// down (3 s between tries: 20 ms; tries while busy: 400 ms; a helper gone
// after a busy answer: 150 ms): the pkexec road is taken only where the
// helper does not install, and the person's own quorveld is asked to restart
// after every install.
TEST(AppUpdate, TheInstallGoesThroughTheHelperWhereItTakesTheUpdate) {
  namespace ha = proto::helper_answer;
  const auto key = crypto::SecretKey::generate();
  const std::string payload = "the package of build 315";
  const auto release = mesh::sign_release(key, updates::testing::release_of("linux-x86_64", 315, payload));
  const HelperStep busy = proto::HelperAnswer(ha::Failed{std::string(mesh::helper_busy_text)});
  const HelperStep newer = proto::HelperAnswer(ha::Failed{std::string(mesh::helper_newer_text)});
  const HelperStep send_file = proto::HelperAnswer(ha::SendFile{});
  const HelperStep started = proto::HelperAnswer(ha::InstallerStarted{42});
  const HelperStep done = proto::HelperAnswer(ha::Done{});
  const std::vector<HelperStep> installs = {send_file, TakePackage{}, started, done};
  const std::vector<HelperStep> gone = {HangUp{}};
  struct Case {
    const char* what;
    std::optional<std::vector<std::vector<HelperStep>>> helper;  // none: nobody at the pipe
    bool replaced;       // this program's file was replaced since it started
    bool changed_file;   // the downloaded file is not the signed one
    const char* error;   // none: installed
    bool through_pkexec;
    std::size_t connections;  // at least
  };
  const Case cases[] = {
      {"no helper", std::nullopt, false, false, nullptr, true, 0},
      {"it installs", {{installs}}, false, false, nullptr, false, 1},
      {"busy twice, then it installs", {{{busy}, {busy}, installs}}, false, false, nullptr, false, 3},
      {"busy past the limit", {{{busy}}}, false, false, "another update of this computer does not finish", false, 10},
      {"busy, gone a moment, then it installs", {{{busy}, gone, gone, installs}}, false, false, nullptr, false, 4},
      {"busy, then gone for good", {{{busy}, gone}}, false, false, nullptr, true, 3},
      {"busy, then gone while this program was replaced", {{{busy}, gone}}, true, false, nullptr, false, 3},
      {"already there at once", {{{newer}}}, false, false, nullptr, true, 1},
      {"busy, then already there", {{{busy}, {newer}}}, false, false, nullptr, false, 2},
      {"refused before the installer", {{{proto::HelperAnswer(ha::Failed{"no room on the disk"})}}}, false, false,
       nullptr, true, 1},
      {"refused once the installer runs",
       {{{send_file, TakePackage{}, started, proto::HelperAnswer(ha::Failed{"dpkg: error processing quorvel"})}}},
       false, false, "dpkg: error processing quorvel", false, 1},
      {"gone once the installer runs", {{{send_file, TakePackage{}, started}}}, false, false,
       "the helper stopped during the update", false, 1},
      {"the file changed after the download", {{installs}}, false, true,
       "the installer was changed after the download", false, 1},
  };
  Runtime rt(RuntimeOptions{2, 4});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstallTools tools;
    auto places = tools.places();
    places.helper.helper_pipe = (tools.dir.path() / "helper.pipe").string();
    places.helper.pause = std::chrono::milliseconds(20);
    places.helper.busy_limit = std::chrono::milliseconds(400);
    places.helper.gone_limit = std::chrono::milliseconds(150);
    const auto file = tools.dir.path() / "quorvel.deb";
    std::ofstream(file) << (c.changed_file ? std::string(payload.size(), 'x') : payload);
    const auto program = tools.dir.path() / "quorvel";
    std::ofstream(program) << "the program as it started";
    auto stamp = file_stamp(program);
    ASSERT_TRUE(stamp);
    if (c.replaced) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::ofstream(program) << "the program of build 315";
    }
    const std::optional<ProgramFile> watched = ProgramFile{program, *stamp};
    auto status = std::make_shared<mesh::OwnUpdateStatus>(proto::UpdateState(us::Installing{}), "0.5.0-beta", 314);
    auto helper = std::make_shared<ScriptedHelper>();
    helper->pipe = places.helper.helper_pipe;
    if (c.helper) helper->attempts = *c.helper;
    const auto before = std::chrono::steady_clock::now();
    auto installed = rt.block_on([&]() -> Task<Result<NoValue>> {
      auto executor = co_await boost::asio::this_coro::executor;
      auto& io = static_cast<boost::asio::io_context&>(
          boost::asio::query(executor, boost::asio::execution::context));
      TaskGroup serving(io);
      if (c.helper) {
        auto listener = co_await ip::bind_local_pipe(helper->pipe, std::nullopt);
        if (!listener) co_return fail(std::move(listener).error());
        serving.spawn(helper->serve(std::move(*listener)), "scripted helper");
      }
      auto installing = install_app_update(release, file, places, watched, status);
      auto result = co_await std::move(installing);
      serving.close();
      co_await serving.join();
      co_return result;
    }());
    const auto took = std::chrono::steady_clock::now() - before;
    if (c.error) {
      ASSERT_FALSE(installed);
      EXPECT_TRUE(installed.error().text().starts_with(c.error)) << installed.error().text();
    } else {
      EXPECT_TRUE(installed) << installed.error().text();
    }
    EXPECT_EQ(tools.installed(), c.through_pkexec);
    EXPECT_EQ(status->status() == proto::UpdateState(us::WaitingForPerson{}), c.through_pkexec)
        << "the person there is asked only for pkexec";
    EXPECT_EQ(std::filesystem::exists(tools.dir.path() / "restarted"), !c.error)
        << "the person's quorveld is asked to restart after every install";
    EXPECT_GE(helper->connections, c.connections);
    if (c.connections > 1) EXPECT_GE(took, (c.connections - 1) * places.helper.pause) << "tries 3 s apart, scaled";
    if (std::string_view(c.what) == "busy past the limit") EXPECT_GE(took, places.helper.busy_limit);
    if (std::string_view(c.what) == "busy, then gone for good") EXPECT_GE(took, places.helper.gone_limit);
    for (const auto& bytes : helper->packages)
      EXPECT_EQ(bytes, c.changed_file ? std::string(payload.size(), 'x') : payload);
  }
}

// Whether the app comes to list `device` among the network's members.
bool lists(testing::TestApp& t, const quorvel::testing::WorldDevice& device) {
  return t.frames_until([&] {
    for (const auto& d : t.app->state.link.members)
      if (d.id == device.id()) return true;
    return false;
  });
}

// The app as a device that another one asks.
proto::Device as_device(const testing::TestApp& t) {
  proto::Device app;
  app.id = t.app->state.endpoint->id();
  return app;
}

// The app as the package installed it, in a network whose update service
// offers build 315.
void as_installed_copy(testing::TestApp& t, const InstallTools& tools, const crypto::SecretKey& key) {
  auto& update = t.app->updates.app;
  update.installer = mesh::InstalledPackage{"linux-x86_64", "quorvel.deb"};
  update.places = tools.places();
  t.app->updates.release_key = key.public_key();
  t.app->updates.own->set(us::Idle{});
}

// The person's app in a network whose update service offers build 315 of
// this app's system on the dev channel.
std::unique_ptr<testing::ServedApp> offering_build_315(const crypto::SecretKey& key, const std::string& payload) {
  testing::ServedOptions options;
  options.role = proto::Role::Admin;
  options.release_key = key.public_key();
  auto s = std::make_unique<testing::ServedApp>(options);
  {
    auto locked = s->world.server().lock_store();
    EXPECT_TRUE(store::store_set_update_channel(locked, s->world.network, proto::UpdateChannel::Dev));
  }
  daemon::testing::place_release(s->world, key, 315, payload);
  return s;
}

// The app as the package installed it, offered build 315, and the laptop
// of an admin that asks it to update: the two tests of an admin's request
// start from here.
struct AskedCopy {
  const crypto::SecretKey key = crypto::SecretKey::generate();
  std::unique_ptr<testing::ServedApp> served = offering_build_315(key, std::string(5000, 'p'));
  testing::ServedApp& s = *served;
  quorvel::testing::WorldDevice laptop = s.runtime.block_on(s.world.join_app("carol@example.com", "laptop"));
  InstallTools tools;
  proto::Device app;

  // The app started, taken for the installed copy, and listing the laptop.
  bool start() {
    if (auto problem = s.start()) {
      ADD_FAILURE() << *problem;
      return false;
    }
    as_installed_copy(*s.app, tools, key);
    if (!lists(*s.app, laptop)) {
      ADD_FAILURE() << "the app never listed the laptop";
      return false;
    }
    app = as_device(*s.app);
    return true;
  }
  // The laptop's request: now, or only the status.
  mesh::UpgradeOutcome ask(bool now) {
    return s.runtime.block_on(mesh::ask_device_upgrade(laptop.client, app, now));
  }
};

// The channel the network has already, chosen again, is not sent again;
// another one is sent, and the control plane keeps it; one it refuses is a
// change that failed.
TEST(UpdatesPage, TheChannelChosenAgainSendsNothingAndAnotherIsKept) {
  testing::ServedOptions options;
  options.role = proto::Role::Admin;
  testing::ServedApp s(options);
  {
    auto locked = s.world.server().lock_store();
    ASSERT_TRUE(store::store_set_update_channel(locked, s.world.network, proto::UpdateChannel::Dev));
  }
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  auto& page = t.app->updates;
  t.app->state.events.push_back(app_event::OpenPage{Page::updates});
  ASSERT_TRUE(t.frames_until([&] { return page.channel == proto::UpdateChannel::Dev && !page.channel_job; }));
  const auto choose = [&](const std::string& entry) {
    t.frame();
    ASSERT_TRUE(t.ui.click_on(*t.app, page.channel == proto::UpdateChannel::Dev ? "Dev" : "Stable"));
    t.frame();
    ASSERT_TRUE(t.ui.click_on(*t.app, entry));
  };
  choose("Dev");
  EXPECT_FALSE(page.channel_job) << "the channel it has was sent again";
  t.frame();
  EXPECT_FALSE(std::any_of(drawn_items().begin(), drawn_items().end(),
                           [](const DrawnItem& item) { return item.label == "Stable"; }))
      << "the drop-down stayed open";
  choose("Stable");
  EXPECT_TRUE(page.channel_job);
  ASSERT_TRUE(t.frames_until([&] { return page.channel == proto::UpdateChannel::Stable && !page.channel_job; }))
      << page.channel_error.value_or("no error");
  {
    auto locked = s.world.server().lock_store();
    auto kept = store::store_update_channel(locked, s.world.network);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, proto::UpdateChannel::Stable);
  }

  // A change that the control plane refuses (the person is no admin any
  // more) says that the change failed, not the reading.
  {
    auto locked = s.world.server().lock_store();
    ASSERT_TRUE(store::store_set_user_role(locked, s.world.network, "carol@example.com", proto::Role::Member,
                                           s.world.server().now_ms()));
  }
  choose("Dev");
  ASSERT_TRUE(t.frames_until([&] { return page.channel_error && !page.channel_job; }));
  t.frame();
  const auto shown = std::find_if(drawn_items().begin(), drawn_items().end(), [](const DrawnItem& item) {
    return item.label.starts_with("Could not change the update channel: ");
  });
  EXPECT_NE(shown, drawn_items().end()) << *page.channel_error;
  EXPECT_FALSE(t.ui.shows("Could not read the update channel"));
  EXPECT_EQ(page.channel, proto::UpdateChannel::Stable);
}

// Release notes for build 315, signed over one text and stored as another.
void place_notes(quorvel::testing::World& world, const crypto::SecretKey& key, const std::string& signed_text,
                 const std::string& stored) {
  const auto release = mesh::sign_release(key, updates::testing::release_of("notes", 315, signed_text));
  const auto file = world.update_server()->releases().payload_path(release.release);
  updates::testing::write_file(file, stored);
  updates::testing::write_bytes(file.parent_path() / "notes.release", proto::encode_body(release));
}

// The app itself, as the package installed it: it finds the newer build,
// shows its notes, downloads it, installs it through pkexec (a stand-in
// that checks the SHA-256 the way the script does) and starts the new
// program in its place; a release not signed by the key it trusts is
// refused and nothing is installed.
TEST(UpdatesPage, TheAppFindsItsNewerBuildShowsItsNotesInstallsItAndStartsAgainButRefusesAWrongSignature) {
  const auto key = crypto::SecretKey::generate();
  const std::string payload(100'000, 'p');
  auto served = offering_build_315(key, payload);
  auto& s = *served;
  const std::string notes = "## 0.5.315 \xC2\xB7 build 315\n### Improved\n- Faster file copies.\n- The map shows relays.\n";
  place_notes(s.world, key, notes, notes);
  InstallTools tools;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  auto& update = t.app->updates.app;
  as_installed_copy(t, tools, key);
  t.app->state.events.push_back(app_event::OpenPage{Page::updates});

  // A key the release was not signed with.
  t.app->updates.release_key = crypto::SecretKey::generate().public_key();
  ASSERT_TRUE(t.frames_until([&] { return update.check_error.has_value(); }, std::chrono::seconds(60)));
  EXPECT_EQ(*update.check_error, "the offered update is not signed by Quorvel for its channel");
  t.frame();
  EXPECT_TRUE(t.ui.shows("Could not look for a new version: the offered update is not signed by Quorvel"));
  EXPECT_FALSE(update.newest);
  EXPECT_FALSE(update_notes()) << "a check that failed keeps no notes";

  t.app->updates.release_key = key.public_key();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Check now"));
  ASSERT_TRUE(
      t.frames_until([&] { return t.ui.shows("Version 0.5.315 (build 315) is available."); }, std::chrono::seconds(60)))
      << update.check_error.value_or("no error");
  EXPECT_EQ(update_notes(), (UpdateNotes{true, 315, 315, notes}));
  // Found after "Check now": the dialog opens by itself.
  t.frame();
  t.frame();
  EXPECT_TRUE(t.ui.shows("Version 0.5.315 (build 315) is ready. You have 0.5.0-beta (build 314)."));
  EXPECT_TRUE(t.ui.shows("Quorvel downloads it (100.0 KB), installs it and opens again."));
  // Its notes, from the dialog.
  ASSERT_TRUE(t.ui.click_on(*t.app, "What's new"));
  t.frame();
  t.frame();
  EXPECT_TRUE(t.ui.shows("Faster file copies."));
  EXPECT_FALSE(t.ui.shows("are not published yet"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Close"));
  t.frame();
  t.frame();
  EXPECT_FALSE(tools.installed());
  ASSERT_TRUE(t.ui.click_on(*t.app, "Update now"));
  // Put in the tray meanwhile, the app comes back there as the new program.
  t.app->hide_window(t.ui);
  ASSERT_TRUE(t.frames_until([&] { return update.restarted_with.has_value() || update.install_error; },
                             std::chrono::seconds(60)));
  ASSERT_FALSE(update.install_error) << *update.install_error;
  EXPECT_EQ(update.restarted_with->back(), "--hidden");
  EXPECT_EQ(read_text_file(tools.dir.path() / "installed").value_or(""), payload);
  EXPECT_EQ(read_text_file(tools.dir.path() / "restarted").value_or(""), "--user try-restart quorveld\n");
  // The new program's starter runs on its own; the test waits for its mark.
  for (int i = 0; i < 500 && !std::filesystem::exists(tools.dir.path() / "started"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto started = read_text_file(tools.dir.path() / "started");
  ASSERT_TRUE(started);
  EXPECT_NE(started->find("exec \"$@\" sh " + std::to_string(::getpid()) + " "), std::string::npos) << *started;
  EXPECT_TRUE(started->ends_with(" --hidden\n")) << *started;
  EXPECT_TRUE(t.frames_until([&] { return t.app->quitting; })) << "the app makes way for the new program";
  EXPECT_EQ(s.stop(), 0);
}

// The app answers update questions of the network's admins' devices: its
// version and state, and "update now" starts its update once; a device
// of no admin is refused with 403 and learns that the app takes no updates
// from it.
TEST(UpdatesPage, TheAppAnswersAnAdminsDeviceAndRefusesAnyOther) {
  testing::ServedOptions options;
  options.role = proto::Role::Admin;
  testing::ServedApp s(options);
  s.world.add_person("bob@example.com", proto::Role::Member);
  auto laptop = s.runtime.block_on(s.world.join_app("carol@example.com", "laptop"));
  auto other = s.runtime.block_on(s.world.join_app("bob@example.com", "bob-desk"));
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  ASSERT_TRUE(lists(t, laptop));
  const proto::Device app = as_device(t);
  auto ask = [&](quorvel::testing::WorldDevice& from, bool now) {
    return s.runtime.block_on(mesh::ask_device_upgrade(from.client, app, now));
  };

  auto status = ask(laptop, false);
  ASSERT_TRUE(status) << status.error().text();
  const auto* answer = std::get_if<proto::upgrade_answer::Status>(&*status);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->version, "0.5.0-beta (build 314)");
  EXPECT_EQ(answer->build, 314u);
  EXPECT_EQ(answer->state, proto::UpdateState(us::CannotUpdate{std::string(mesh::not_from_installer_text)}));

  // A copy that can update itself: the first "update now" starts it, a
  // second one finds it under way and leaves it.
  t.app->updates.own->set(us::Idle{});
  for (int i = 0; i < 2; ++i) {
    auto asked = ask(laptop, true);
    ASSERT_TRUE(asked) << asked.error().text();
    EXPECT_EQ(std::get<proto::upgrade_answer::Status>(*asked).state, proto::UpdateState(us::Looking{}));
  }
  EXPECT_EQ(t.app->updates.own->status(), std::optional<proto::UpdateState>(us::Looking{}));

  auto refused = ask(other, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), mesh::takes_no_updates_text);

  // An asker has 15 s for its handshake; the app's own connects keep theirs.
  const auto& used = t.app->state.endpoint->core()->options;
  ASSERT_TRUE(used.accepted);
  EXPECT_EQ(used.accepted->handshake_timeout, std::chrono::seconds(15));
  EXPECT_EQ(used.connection.handshake_timeout, p2p::ConnectionOptions{}.handshake_timeout);

  // A question that cannot be read is logged under the target the device
  // daemon logs its own, with the asking device.
  std::mutex logged_mutex;
  std::vector<std::pair<std::string, std::string>> logged;
  ASSERT_TRUE(init_logging("error,quorvel_mesh::upgrade=info",
                           {.to_stderr = false, .show_event = [&](std::string_view target, std::string_view text) {
                              std::lock_guard lock(logged_mutex);
                              logged.emplace_back(target, text);
                              return false;
                            }}));
  const std::vector<std::uint8_t> junk{0x02};  // no question of the protocol
  const std::string closed = s.runtime.block_on([&]() -> Task<std::string> {
    auto conn = co_await laptop.endpoint->connect(app.id, std::string(mesh::upgrade_protocol));
    if (!conn) co_return conn.error().text();
    if (auto proved = co_await mesh::prove_connection(laptop.endpoint, *conn); !proved) co_return proved.error().text();
    if (auto stream = co_await (*conn)->open_bi_stream()) {
      (void)co_await proto::write_frame(*stream->send, junk);
      (void)co_await stream->send->finish();
    }
    auto reason = co_await with_timeout(std::chrono::seconds(20), (*conn)->closed());
    co_return reason ? reason->text() : std::string("still open");
  }());
  const std::string peer = "peer=" + crypto::format_endpoint_id(laptop.id());
  EXPECT_TRUE(t.frames_until([&] {
    std::lock_guard lock(logged_mutex);
    for (const auto& [target, text] : logged)
      if (target == "quorvel_mesh::upgrade" && text.starts_with("a question about updates failed: ") &&
          text.find(peer) != std::string::npos)
        return true;
    return false;
  })) << closed;
  ASSERT_TRUE(init_logging("error"));
  EXPECT_EQ(s.stop(), 0);
}

// In a network with signed rules the app hears an admin's device only once
// it proved the post-quantum key that the rules bind to it: a proof made
// with another key, or none, closes the connection with 4033 and the app
// starts no update; a device that only the control plane calls an admin's
// is none; the device's own proof is answered.
TEST(UpdatesPage, InASignedNetworkOnlyTheRulesAdminsDevicesWithTheirPostQuantumKeyStartAnUpdate) {
  testing::ServedOptions options;
  options.role = proto::Role::Admin;
  testing::ServedApp s(options);
  auto laptop = s.runtime.block_on(s.world.join_app("carol@example.com", "laptop"));
  s.runtime.block_on(s.world.sign(s.desk));
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  ASSERT_TRUE(s.runtime.block_on(mesh::announce_pq_key(laptop.client)));
  // The admin's app takes the announced key into a version of its own.
  ASSERT_TRUE(t.frames_until(
      [&] {
        auto kept = s.world.kept(s.desk);
        if (!kept || !kept->document.pq) return false;
        for (const auto& key : kept->document.pq->keys)
          if (key.first == laptop.id()) return true;
        return false;
      },
      std::chrono::seconds(60)))
      << "the laptop's post-quantum key was not recorded";
  ASSERT_TRUE(mesh::rules::recorded_pq_key(t.app->state.endpoint->id(), laptop.id()));
  t.app->updates.own->set(us::Idle{});
  const proto::EndpointId app_id = t.app->state.endpoint->id();

  const auto stranger = crypto::SecretKey::generate();
  struct Case {
    const char* what;
    std::shared_ptr<const crypto::MlDsa65KeyPair> proves_with;
  };
  const Case cases[] = {{"a proof made with another key", crypto::device_pq_key(stranger)}, {"no proof", nullptr}};
  for (const auto& c : cases) {
    auto refusal = s.runtime.block_on([&]() -> Task<std::string> {
      auto conn = co_await laptop.endpoint->connect(app_id, std::string(mesh::upgrade_protocol));
      if (!conn) co_return conn.error().text();
      if (c.proves_with) (void)co_await p2p::send_pq_proof(*c.proves_with, laptop.id(), **conn);
      if (auto stream = co_await (*conn)->open_bi_stream()) {
        (void)co_await proto::send_frame(*stream->send, proto::UpgradeQuestion::UpdateNow);
        (void)co_await stream->send->finish();
      }
      auto reason = co_await with_timeout(std::chrono::seconds(30), (*conn)->closed());
      co_return reason ? reason->text() : std::string("still open");
    }());
    EXPECT_EQ(refusal, "closed by peer: no post-quantum proof (code 4033)") << c.what;
    for (int i = 0; i < 5; ++i) t.frame();
    EXPECT_EQ(t.app->updates.own->status(), std::optional<proto::UpdateState>(us::Idle{})) << c.what;
  }

  proto::Device app;
  app.id = app_id;
  // Once the rules are signed, the control plane's word alone makes no
  // device an admin's: the rules this app keeps decide.
  const proto::EndpointId outsider = crypto::SecretKey::generate().public_key();
  AdminDevices admins;
  admins.set({laptop.id(), outsider});
  EXPECT_TRUE(admins.contains(outsider)) << "without a network the device list decides";
  admins.follow(s.world.net, app_id);
  EXPECT_TRUE(admins.contains(laptop.id()));
  EXPECT_FALSE(admins.contains(outsider));

  auto asked = s.runtime.block_on(mesh::ask_device_upgrade(laptop.client, app, true));
  ASSERT_TRUE(asked) << asked.error().text();
  EXPECT_EQ(std::get<proto::upgrade_answer::Status>(*asked).state, proto::UpdateState(us::Looking{}));
  EXPECT_EQ(s.stop(), 0);
}

// An admin's "update now": with nothing open here the app downloads and
// installs at once, without a dialog; with a shell open it asks the person
// (the status says so to the admin), who decides: "Later" answers the
// admin that the person chose to do it later, and nothing is installed.
TEST(UpdatesPage, AnAdminsUpdateRequestRestartsOnlyWhenNothingIsOpenElseThePersonDecides) {
  AskedCopy copy;
  ASSERT_TRUE(copy.start());
  auto& s = copy.s;
  auto& tools = copy.tools;
  auto& t = *s.app;
  auto& update = t.app->updates.app;
  auto ask_now = [&] {
    auto asked = copy.ask(true);
    ASSERT_TRUE(asked) << asked.error().text();
  };

  struct Case {
    const char* what;
    bool shell;
  };
  for (const Case c : {Case{"a shell is open", true}, Case{"nothing is open", false}}) {
    SCOPED_TRACE(c.what);
    if (c.shell) {
      t.app->state.events.push_back(app_event::OpenTerminal{"nas", s.machine->id(), std::nullopt});
      t.frame();
      TerminalPane& pane = *t.app->terminals.tabs.at(0).panes[0];
      ASSERT_TRUE(t.frames_until([&] { return pane.session.status().state == ShellState::running; }));
    }
    ask_now();
    if (c.shell) {
      ASSERT_TRUE(t.frames_until([&] {
        return t.app->updates.own->status() == std::optional<proto::UpdateState>(us::WaitingForPerson{}) &&
               t.ui.shows("An admin of your network asks this computer to update Quorvel.");
      }, std::chrono::seconds(60)));
      EXPECT_TRUE(update.ask_pending);
      // The dialog finds its place in its second frame.
      t.frame();
      t.frame();
      EXPECT_TRUE(t.ui.shows("1 shell is open on nas. It and everything running in it will stop."));
      EXPECT_FALSE(update.download_job) << "nothing starts over the open shell";
      ASSERT_TRUE(t.ui.click_on(*t.app, "Later"));
      t.frame();
      EXPECT_EQ(t.app->updates.own->status(),
                std::optional<proto::UpdateState>(us::Failed{"The person at this computer chose to do it later."}));
      EXPECT_FALSE(tools.installed());
      // The shell ends; the next ask finds nothing open.
      t.ui.type_text("exit");
      t.ui.input({.kind = InputEvent::Kind::key, .key = SDLK_RETURN, .pressed = true});
      TerminalPane& pane = *t.app->terminals.tabs.at(0).panes[0];
      ASSERT_TRUE(t.frames_until([&] { return pane.session.status().state != ShellState::running; }));
      ASSERT_FALSE(t.app->what_quitting_ends());
    } else {
      bool asked_person = false, asked_for_rights = false;
      ASSERT_TRUE(t.frames_until([&] {
        asked_person = asked_person || update.ask_pending;
        // Without the helper, the admin learns that the person there is
        // asked for an administrator.
        asked_for_rights = asked_for_rights || (update.install_job && t.app->updates.own->status() ==
                                                                           std::optional<proto::UpdateState>(
                                                                               us::WaitingForPerson{}));
        return update.restarted_with.has_value() || update.install_error.has_value();
      }, std::chrono::seconds(60)));
      ASSERT_FALSE(update.install_error) << *update.install_error;
      EXPECT_FALSE(asked_person) << "nothing open: no dialog";
      EXPECT_TRUE(asked_for_rights);
      EXPECT_TRUE(tools.installed());
      EXPECT_TRUE(t.frames_until([&] { return t.app->quitting; })) << "the app makes way for the new program";
    }
  }
  EXPECT_EQ(s.stop(), 0);
}

// An install that fails says why in another program's words: the admin
// who asked reads that reason as a line of printable text of at most 300
// bytes (colour codes and tabs left out), never the raw output.
TEST(UpdatesPage, AFailedInstallsReasonReachesTheAskingAdminPrintableAndAtMost300Bytes) {
  AskedCopy copy;
  ASSERT_TRUE(copy.start());
  auto& s = copy.s;
  auto& t = *s.app;
  auto& update = t.app->updates.app;
  // The installer's last line, coloured, with a tab, long; then it fails.
  daemon::testing::write_script(
      copy.tools.dir.path() / "pkexec",
      "printf 'E: \\033[31mbroken\\033[0m\\tpackage %s\\n' \"$(head -c 400 /dev/zero | tr '\\0' x)\" >&2\nexit 1");
  auto asked = copy.ask(true);
  ASSERT_TRUE(asked) << asked.error().text();
  ASSERT_TRUE(t.frames_until([&] { return update.install_error.has_value(); }, std::chrono::seconds(60)));

  auto status = copy.ask(false);
  ASSERT_TRUE(status) << status.error().text();
  const auto* answer = std::get_if<proto::upgrade_answer::Status>(&*status);
  ASSERT_TRUE(answer);
  const auto* failed = std::get_if<us::Failed>(&answer->state);
  ASSERT_TRUE(failed) << proto::diag_text(answer->state);
  const std::string& reason = failed->error;
  EXPECT_NE(reason.find("E: [31mbroken[0mpackage xxxx"), std::string::npos) << reason;
  EXPECT_EQ(reason.size(), 300u) << "cut at the bound";
  EXPECT_TRUE(reason.ends_with('x')) << reason;
  EXPECT_TRUE(std::none_of(reason.begin(), reason.end(), [](char c) { return c < 0x20 && c >= 0; })) << reason;
  EXPECT_FALSE(copy.tools.installed());
  EXPECT_EQ(s.stop(), 0);
}

// Release notes that cannot be had (larger than the limit, not the signed
// bytes, not text) are left out; the signed release they came with is still
// offered, and What's new says the notes are not published yet.
TEST(UpdatesPage, ABadOrHugeReleaseNotesFileNeverHidesASignedUpdate) {
  const auto key = crypto::SecretKey::generate();
  auto served = offering_build_315(key, std::string(5000, 'p'));
  auto& s = *served;
  const std::string good = "## 0.5.315 \xC2\xB7 build 315\n### Fixed\n- A crash.\n";
  const std::string huge(release_notes_limit_bytes + 1, 'n');
  place_notes(s.world, key, huge, huge);
  InstallTools tools;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  auto& update = t.app->updates.app;
  as_installed_copy(t, tools, key);

  // Through the app: found, offered, the notes left out.
  t.app->state.events.push_back(app_event::OpenPage{Page::settings});
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Version 0.5.315 (build 315) is available."); },
                             std::chrono::seconds(60)))
      << update.check_error.value_or("no error");
  EXPECT_EQ(update_notes(), (UpdateNotes{true, 315, 0, std::nullopt})) << "the window memory has the answer";
  // The Version card is below the fold of the Settings page.
  t.ui.wheel(*t.app, 700, 500, -20);
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "What's new"));
  t.frame();
  t.frame();
  EXPECT_TRUE(t.ui.shows("Release notes for build 315 are not published yet; showing notes up to this build."));

  struct Case {
    const char* what;
    std::string signed_text, stored;
    std::optional<std::string> notes;
  };
  const Case cases[] = {
      {"larger than the limit", huge, huge, std::nullopt},
      {"not the bytes that were signed", good, "## 0.5.315 \xC2\xB7 build 315\n- changed on the server\n", std::nullopt},
      {"not text", "\xFF\xFE notes", "\xFF\xFE notes", std::nullopt},
      {"good notes", good, good, good},
  };
  const mesh::ControlAddress control{*t.app->state.link.control, {}};
  quorvel::testing::TempDir folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    place_notes(s.world, key, c.signed_text, c.stored);
    auto found = t.runtime.block_on(find_newer_release(t.app->state.endpoint, control, key.public_key(),
                                                       "linux-x86_64", 314, folder.path()));
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_TRUE(found->release) << "the signed update is offered";
    EXPECT_EQ(found->release->release.build, 315u);
    EXPECT_EQ(found->notes, c.notes);
  }
  EXPECT_EQ(s.stop(), 0);
}

// The program's file replaced from outside (the package manager): the app
// restarts into it only once the same new file is seen at two looks, and
// only while nothing is open; meanwhile the side panel offers "Open the
// new version", whose dialog names what a restart ends.
TEST(UpdatesPage, AProgramReplacedFromOutsideIsOpenedOnlyOnceItSettledAndNothingIsOpen) {
  InstallTools tools;
  testing::TestApp t;
  t.app->full_layout = true;
  auto& update = t.app->updates.app;
  update.installer = mesh::InstalledPackage{"linux-x86_64", "quorvel.deb"};
  update.places = tools.places();
  const auto program = tools.dir.path() / "quorvel";
  updates::testing::write_file(program, "old program");
  update.watch = ProgramWatch{program, *file_stamp(program), std::nullopt};
  auto look = [&] {
    update.next_file_check = std::chrono::steady_clock::now();
    t.frame();
  };
  look();
  EXPECT_FALSE(update.program_replaced);
  // A new file renamed into place, as a package manager does.
  updates::testing::write_file(tools.dir.path() / "quorvel.new", "the new program");
  std::filesystem::rename(tools.dir.path() / "quorvel.new", program);
  look();
  EXPECT_FALSE(update.program_replaced) << "seen once: the installation may still go on";
  // Something to lose here: the app waits and offers the restart.
  files::EditorPane editor;
  editor.path = "/etc/hosts";
  editor.loaded = true;
  editor.buffer = "changed";
  t.app->files.editor = std::move(editor);
  look();
  EXPECT_TRUE(update.program_replaced);
  t.frame();
  EXPECT_FALSE(update.install_job) << "no restart over unsaved work";
  ASSERT_TRUE(t.ui.click_on(*t.app, "Open the new version"));
  t.frame();
  t.frame();
  EXPECT_TRUE(t.ui.shows("A new version of Quorvel is installed on this computer."));
  EXPECT_TRUE(t.ui.shows("Your changes to \u201chosts\u201d are not saved."));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Later"));
  t.frame();
  t.app->files.editor.reset();
  look();
  ASSERT_TRUE(t.frames_until([&] { return update.restarted_with.has_value(); }));
  EXPECT_TRUE(t.frames_until([&] { return t.app->quitting; }));
}

// The app's 16 permits for update questions: while all are held, a new
// connection is refused at once, before its handshake; with one free, the
// connection takes it and finds no second when it is answered (429); with
// two free, the question is heard (and, from no admin's device, closed
// with 403).
TEST(UpdatesPage, WithAllSixteenPermitsTakenTheAppRefusesAConnectionBeforeItsHandshake) {
  testing::TestApp t;
  t.frame();
  auto& permits = *t.app->updates.answers.answers.permits;
  std::vector<Semaphore::Permit> held;
  while (auto permit = permits.try_acquire()) held.push_back(std::move(*permit));
  ASSERT_EQ(held.size(), 16u);
  auto asker = p2p::testing::must(p2p::Endpoint::bind(t.runtime.io().get_executor(), crypto::SecretKey::generate(), {},
                                        p2p::testing::loopback_options()));
  const auto app_id = t.app->state.endpoint->id();
  asker->add_addresses(app_id, {t.app->state.endpoint->local_addr()});
  auto connect = [&] {
    return t.runtime.block_on(asker->connect(app_id, std::string(mesh::upgrade_protocol)));
  };
  const auto before = std::chrono::steady_clock::now();
  auto refused = connect();
  EXPECT_FALSE(refused);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3)) << "refused at once, not timed out";
  // One free: taken before the handshake, and the answer finds no second.
  // Two free: the question is heard.
  const std::string closes[] = {"closed by peer: too many connections (code 429)",
                                "closed by peer: unauthorized (code 403)"};
  for (const auto& close : closes) {
    held.pop_back();
    auto heard = connect();
    ASSERT_TRUE(heard) << heard.error().text();
    auto reason = t.runtime.block_on(with_timeout(std::chrono::seconds(10), (*heard)->closed()));
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->text(), close);
    // The connection's permits come back once the app let it go.
    ASSERT_TRUE(t.frames_until([&] { return permits.try_acquire().has_value(); }));
  }
  t.runtime.block_on(asker->close());
}

// A network known to sign its rules, none of them verified on this device
// yet: the control plane's list of admins' devices makes nobody an admin.
TEST(UpdatesPage, WhileNoSignedRulesAreVerifiedHereTheControlPlanesAdminListIsNotTrusted) {
  const auto device = crypto::SecretKey::generate().public_key();
  const auto admin = crypto::SecretKey::generate().public_key();
  std::array<std::uint8_t, 32> network{};
  network[0] = 0x5A;
  network[31] = 0x17;
  AdminDevices admins;
  admins.set({admin});
  admins.follow(network, device);
  EXPECT_TRUE(admins.contains(admin)) << "a network not known to sign its rules: the device list decides";
  auto keeper = mesh::rules::shared_keeper(device, network, std::nullopt);
  {
    std::lock_guard lock(keeper->state_mutex);
    keeper->state.asked = mesh::rules::Asked{3, {}};
  }
  EXPECT_FALSE(admins.contains(admin));
}

TEST(UpdatesPage, AVersionNamesItsBuildOnce) {
  struct Case {
    std::string version;
    std::uint64_t build;
    std::string shown;
  };
  const Case cases[] = {
      {"0.5.0-beta (build 314)", 314, "0.5.0-beta (build 314)"},
      {"0.5.314", 314, "0.5.314 (build 314)"},
      {"0.5.0", 0, "0.5.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(mesh::version_shown(c.version, c.build), c.shown) << c.version;
}

// A machine removed from the network leaves the page with the network's
// data, without "Look again": the control plane no longer lists it, or the
// signed rules removed it and it is listed as waiting. While the link is
// down nothing is known of that, and the rows stay.
TEST(UpdatesPage, ARemovedMachineLeavesThePageWithTheNetworksData) {
  struct Case {
    const char* what;
    std::function<void(proto::Device&, std::vector<proto::Device>&)> remove;
    LinkStatus link;
    bool stays;
  };
  const Case cases[] = {
      {"no longer listed",
       [](proto::Device& old, std::vector<proto::Device>& members) {
         std::erase_if(members, [&](const proto::Device& d) { return d.id == old.id; });
       },
       LinkStatus::connected, false},
      {"listed as waiting", [](proto::Device& old, std::vector<proto::Device>&) { old.status = proto::DeviceStatus::Pending; },
       LinkStatus::connected, false},
      {"no longer listed, the link down",
       [](proto::Device& old, std::vector<proto::Device>& members) {
         std::erase_if(members, [&](const proto::Device& d) { return d.id == old.id; });
       },
       LinkStatus::reconnecting, true},
  };
  for (const auto& c : cases) {
    testing::TestApp t;
    auto& link = t.app->state.link;
    link.state = {LinkStatus::connected, {}, std::nullopt};
    for (const char* name : {"nas", "old-box"}) {
      proto::Device d;
      d.id = crypto::SecretKey::generate().public_key();
      d.name = name;
      d.kind = proto::DeviceKind::Agent;
      d.info = {name, "linux", "x86_64", "0.5.0"};
      link.members.push_back(d);
    }
    ++link.changes;
    mesh::VersionOverview overview;
    for (const auto& d : link.members) overview.rows.push_back(mesh::update_row(d));
    // Asked to update, and restarting into the new build (no state yet).
    overview.rows[1].has_update = true;
    t.app->updates.overview = overview;
    t.app->updates.updating.insert(overview.rows[1].id);
    testing::PageOnly only(*t.app, updates_page);
    for (int i = 0; i < 2; ++i) t.ui.frame(only);
    ASSERT_TRUE(t.ui.shows("old-box")) << c.what;

    c.remove(link.members[1], link.members);
    link.state.status = c.link;
    ++link.changes;
    for (int i = 0; i < 2; ++i) t.ui.frame(only);
    EXPECT_TRUE(t.ui.shows("nas")) << c.what;
    EXPECT_EQ(t.ui.shows("old-box"), c.stays) << c.what;
    EXPECT_EQ(t.app->updates.updating.size(), c.stays ? 1u : 0u) << c.what;
  }
}

// Long texts of a row stay in its left part, clear of its badge and button
// and within the line above it, and each row ends above the next one: a
// name of 63 characters, a long version, a reason of 300 bytes, a download.
TEST(UpdatesPage, LongTextsOfARowStayInItsLeftPart) {
  testing::TestApp t;
  auto& page = t.app->updates;
  const std::string reason =
      "the installer failed: dpkg: error processing archive /var/cache/quorvel/updates/quorvel.deb (--install): "
      "unable to open '/usr/bin/quorveld.dpkg-new': No space left on device; dpkg: error while cleaning up: "
      "unable to remove newly-extracted version of '/usr/bin/quorveld': No space left on device";
  mesh::VersionOverview overview;
  overview.rows = {
      {.id = "a",
       .name = "build-server-in-the-old-office-basement-next-to-the-printer-room",
       .version = "0.5.0-beta.20270101.0123456789abcdef (build 314)",
       .newest = "0.5.0-beta.20270102.fedcba9876543210 (build 315)",
       .online = true,
       .has_update = true,
       .state = proto::UpdateState(us::Failed{reason}),
       .os = "linux"},
      {.id = "b",
       .name = "nas",
       .version = "0.5.0-beta (build 314)",
       .newest = "0.5.0-beta (build 315)",
       .online = true,
       .has_update = true,
       .state = proto::UpdateState(us::Downloading{40}),
       .os = "linux"},
      {.id = "c",
       .name = "laptop",
       .version = "0.5.0-beta (build 314)",
       .newest = "0.5.0-beta (build 315)",
       .online = true,
       .has_update = true,
       .os = "macos"},
      {.id = "d",
       .name = "desk",
       .version = "0.5.0-beta (build 315)",
       .newest = "0.5.0-beta (build 315)",
       .online = true,
       .state = proto::UpdateState(us::CannotUpdate{"This copy did not come from a Quorvel installer."}),
       .is_app = true,
       .os = "linux"},
  };
  page.overview = overview;
  testing::PageOnly only{*t.app, updates_page};
  t.ui.frame(only);
  t.ui.frame(only);
  const auto& drawn = drawn_items();
  const auto item = [&](const std::string& label) -> const DrawnItem* {
    for (const auto& d : drawn)
      if (d.label == label) return &d;
    return nullptr;
  };
  std::vector<const DrawnItem*> names;
  for (const auto& row : overview.rows) {
    names.push_back(item(row.name));
    ASSERT_TRUE(names.back()) << row.name;
  }
  // The rows are as wide as the body, at most 820 (the screen is wider);
  // the left part is that less 260 for the badge and the button.
  ASSERT_GT(ImGui::GetIO().DisplaySize.x, 1000.f);
  const float left_end = names.front()->min.x + 820 - 260;
  for (std::size_t i = 0; i < overview.rows.size(); ++i) {
    const auto& row = overview.rows[i];
    SCOPED_TRACE(row.name);
    const float next_top = i + 1 < names.size() ? names[i + 1]->min.y : std::numeric_limits<float>::max();
    const auto label = update_state_label(row, false);
    std::vector<std::string> texts = {row.name, label.explanation,
                                      fmt::format("{} \xC2\xB7 {} \xC2\xB7 has {} \xC2\xB7 newest {}",
                                                  row.is_app ? "app" : "machine", os_label(row.os), row.version,
                                                  row.newest.value_or("unknown"))};
    if (auto progress = update_progress(row, false)) texts.push_back(progress->text);
    for (const auto& text : texts) {
      if (text.empty()) continue;
      const auto* d = item(text);
      ASSERT_TRUE(d) << text;
      EXPECT_LE(d->max.x, left_end + 1) << text << ": runs into the badge's part";
      EXPECT_LT(d->max.y, next_top - 8) << text << ": runs over the next row's line";
    }
    const auto* badge = item(label.text);
    ASSERT_TRUE(badge) << label.text;
    EXPECT_GE(badge->min.x, left_end) << "the badge stays right of the texts";
    EXPECT_LT(badge->max.y, next_top - 8);
  }
}

// The channel of a device that a wish names: its name trimmed and in lower
// case, found among the network's devices, and what is recorded for its
// number; Stable in every other case.
TEST(UpdatesPage, TheChannelOfADeviceThatAWishNames) {
  const ChannelSettings settings{{{"nas", 3}, {"desk", 4}, {"lab", 5}},
                                 {{3, proto::UpdateChannel::Dev}, {4, proto::UpdateChannel::Stable}}};
  struct Case {
    ChannelWish wish;
    proto::UpdateChannel channel;
  };
  const Case cases[] = {
      {{"nas", true}, proto::UpdateChannel::Dev},
      {{"  NAS\u00a0", true}, proto::UpdateChannel::Dev},
      {{"desk", true}, proto::UpdateChannel::Stable},
      {{"nas", false}, proto::UpdateChannel::Stable},
      {{std::nullopt, true}, proto::UpdateChannel::Stable},
      {{"lab", true}, proto::UpdateChannel::Stable},
      {{"printer", true}, proto::UpdateChannel::Stable},
  };
  for (const auto& c : cases)
    EXPECT_EQ(channel_of_device(settings, c.wish), c.channel) << c.wish.device.value_or("no device");
}

TEST(UpdatesPage, ReleaseNotesAreCutIntoSectionsOfTheirParts) {
  const std::string notes =
      "# Notes\nintro\n- not in a section\n"
      "## 0.6 \xC2\xB7 build 400\r\n"
      "- before any part\n"
      "### New\n- the **map** shows `relays`\n  and their load\n- second\n"
      "### Fixed\n- a crash\n"
      "## 0.5 \xC2\xB7 build 315\n### Improved\n- faster\n"
      "# Other text\n## never shown\n### New\n- hidden\n";
  const auto sections = notes_sections(notes);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].title, "0.6 \xC2\xB7 build 400");
  ASSERT_EQ(sections[0].parts.size(), 2u);
  EXPECT_EQ(sections[0].parts[0].title, "New");
  EXPECT_EQ(sections[0].parts[0].items, (std::vector<std::string>{"the map shows relays and their load", "second"}));
  EXPECT_EQ(sections[0].parts[1].items, std::vector<std::string>{"a crash"});
  EXPECT_EQ(sections[1].parts.at(0).items, std::vector<std::string>{"faster"});
  EXPECT_TRUE(notes_sections("no sections at all\n- item\n").empty());
  EXPECT_FALSE(notes_sections(built_in_notes).empty());

  // The window from the page's header, a section at a time; an index past
  // the last shows the last.
  testing::TestApp t;
  t.app->full_layout = true;
  t.app->state.events.push_back(app_event::OpenPage{Page::updates});
  t.frame();
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "What's new"));
  t.frame();
  t.frame();
  const auto built_in = notes_sections(built_in_notes);
  EXPECT_TRUE(t.ui.shows(built_in.front().title));
  ASSERT_TRUE(t.ui.click_on(*t.app, built_in[1].title));
  t.frame();
  t.frame();
  const ImGuiID whats_new = ui_memory_key("whats-new");
  EXPECT_EQ(ui_memory_value<std::uint64_t>(whats_new), std::optional<std::uint64_t>(1));
  EXPECT_FALSE(t.ui.shows("are not published yet")) << "no notes fetched: the built-in ones, no notice";
  EXPECT_TRUE(t.ui.shows(built_in[1].title));
  // The last section shown; the stored index stays until one is chosen.
  set_ui_memory_value<std::uint64_t>(whats_new, 99);
  t.frame();
  t.frame();
  EXPECT_EQ(ui_memory_value<std::uint64_t>(whats_new), std::optional<std::uint64_t>(99));
  EXPECT_EQ(std::count_if(drawn_items().begin(), drawn_items().end(),
                          [&](const DrawnItem& item) { return item.label == built_in.back().title; }),
            2)
      << "its row and its heading";
  ASSERT_TRUE(t.ui.click_on(*t.app, built_in[0].title));
  t.frame();
  EXPECT_EQ(ui_memory_value<std::uint64_t>(whats_new), std::optional<std::uint64_t>(0));

  // The update service's last answer, as the window memory holds it: its
  // notes replace the built-in ones, and the line about unpublished notes
  // shows only while a newer build is offered whose notes are missing or
  // stop before it.
  const std::string fetched = "## 0.5.315 \xC2\xB7 build 315\n### Fixed\n- A crash.\n";
  struct Case {
    const char* what;
    UpdateNotes notes;
    std::optional<std::uint64_t> unpublished;
  };
  const Case cases[] = {
      {"the notes of the build offered", {true, 315, 315, fetched}, std::nullopt},
      {"notes that stop before the build offered", {true, 316, 315, fetched}, 316},
      {"no notes with the build offered", {true, 316, 0, std::nullopt}, 316},
      {"nothing newer, no notes", {false, 316, 0, std::nullopt}, std::nullopt},
      {"nothing newer, notes of an older build", {false, 320, 10, fetched}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_ui_memory_value<UpdateNotes>(ui_memory_key("whats-new-update-notes"), c.notes);
    t.frame();
    t.frame();
    EXPECT_EQ(t.ui.shows("are not published yet"), c.unpublished.has_value());
    if (c.unpublished)
      EXPECT_TRUE(t.ui.shows(fmt::format(
          "Release notes for build {} are not published yet; showing notes up to this build.", *c.unpublished)));
    const bool own_notes = c.notes.notes_text.has_value();
    EXPECT_EQ(t.ui.shows("0.5.315 \xC2\xB7 build 315"), own_notes);
    EXPECT_EQ(t.ui.shows(built_in.front().title), !own_notes);
  }
  remove_ui_memory_value<UpdateNotes>(ui_memory_key("whats-new-update-notes"));
  // The columns grow with the text size: the notes begin 220 + 14 points
  // right of the list.
  for (const float zoom : {1.f, 1.5f}) {
    SCOPED_TRACE(zoom);
    t.ui.set_zoom(zoom);
    for (int i = 0; i < 4; ++i) t.frame();
    std::optional<float> row, heading;
    for (const auto& item : drawn_items())
      if (item.label == built_in[0].title) (item.clickable ? row : heading) = item.min.x;
    ASSERT_TRUE(row && heading);
    EXPECT_NEAR(*heading - *row, 234 * zoom, 1);
  }
  ASSERT_TRUE(t.ui.click_on(*t.app, "Close"));
  t.frame();
  EXPECT_FALSE(ui_memory_value<std::uint64_t>(whats_new)) << "closing removes the entry";
}

TEST(UpdatesPage, EachStateHasItsLabelAndTheRolloutCountsWhatArrived) {
  mesh::VersionRow online{.id = "a", .name = "nas", .version = "0.5.314", .newest = "0.5.315", .online = true};
  online.has_update = true;
  struct Case {
    std::optional<proto::UpdateState> state;
    bool online, can_update, marked;
    std::optional<std::string> problem, newest;
    std::string label, explanation;
  };
  const std::string newest = "0.5.315";
  const Case cases[] = {
      {us::CannotUpdate{"it runs a development build"},
       true,
       false,
       false,
       {},
       newest,
       "Cannot update itself",
       "It runs a development build."},
      {us::Downloading{40}, true, true, false, {}, newest, "Downloading", ""},
      {us::Failed{"the download is damaged"},
       true,
       true,
       false,
       {},
       newest,
       "Did not work",
       "The download is damaged."},
      {us::Idle{}, true, true, false, {}, newest, "Can be updated", ""},
      {us::Done{}, true, false, false, {}, std::nullopt, "Nothing to compare with", ""},
      {us::Idle{}, true, false, false, {}, newest, "Up to date", ""},
      {std::nullopt, false, true, true, {}, newest, "Restarting", "It comes back with the new version."},
      {std::nullopt, true, true, false, "it does not answer", newest, "Does not answer", std::string(old_agent_text)},
      {std::nullopt, true, true, false, "it does not take updates from this device", newest, "Does not answer",
       "It does not take updates from this device."},
      {std::nullopt, false, true, false, {}, newest, "Offline", "It can be updated when it is back."},
      {std::nullopt, false, false, false, {}, newest, "Offline", ""},
  };
  for (const auto& c : cases) {
    mesh::VersionRow row = online;
    row.state = c.state;
    row.online = c.online;
    row.has_update = c.can_update;
    row.problem = c.problem;
    row.newest = c.newest;
    const auto label = update_state_label(row, c.marked);
    EXPECT_EQ(label.text, c.label) << c.label;
    EXPECT_EQ(label.explanation, c.explanation) << c.label;
  }

  // Four asked: one finished, one at 50 %, one looking, one installing.
  std::vector<mesh::VersionRow> rows(4, online);
  rows[0].id = "done";
  rows[1].id = "half", rows[1].state = us::Downloading{50};
  rows[2].id = "looks", rows[2].state = us::Looking{};
  rows[3].id = "installs", rows[3].state = us::Installing{};
  auto rollout = rollout_progress({"done", "half", "looks", "installs"}, {"half", "looks", "installs"}, rows);
  ASSERT_TRUE(rollout);
  EXPECT_EQ(rollout->text, "1 of 4 finished \xC2\xB7 63% of the downloads arrived");
  EXPECT_FLOAT_EQ(rollout->fraction, 0.625f);
  EXPECT_FALSE(rollout_progress({"done"}, {}, rows)) << "one device shows no rollout";
  EXPECT_EQ(update_dialog_title({rows[0]}), "Update nas?");
  EXPECT_EQ(update_dialog_title(rows), "Update 4 devices?");
}

}  // namespace
}  // namespace quorvel::desktop
