// The daemon's update state: why it cannot update itself, when an update
// may start, how a failure's text is kept, and the update task's download.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/task_group.hpp"
#include "base/text.hpp"
#include "base/tests/listening.hpp"
#include "base/tests/temp_dir.hpp"
#include "control/server/control_server.hpp"
#include "control/updates/tests/release_fixture.hpp"
#include "control/world/world.hpp"
#include "daemon/audit/audit_log.hpp"
#include "mesh/control/release_signatures.hpp"
#include "p2p/tests/harness.hpp"
#include "proto/body.hpp"
#include "crypto/ed25519.hpp"
#include "daemon/run/updates.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "daemon/run/tests/update_rig.hpp"
#include "mesh/control/fleet_updates.hpp"
#include "base/file_snapshot.hpp"
#include "crypto/encoding.hpp"
#include "mesh/rules/keeper.hpp"
#include "mesh/rules/tests/rules_fixture.hpp"
#include "net/helper/helper_service.hpp"

namespace quorvel::daemon {
namespace {

namespace us = proto::update_state;
using quorvel::testing::TempDir;

// The same target and file name that package_install_kind is expected to give for a program from
// the package, so the tests below behave like an installed one.
const InstalledPackage package{"linux-x86_64", "quorvel.deb"};

// Builds a service without an endpoint, control address, rules keeper or task group. That is
// enough for the status methods, but no update task can run on it; UpdatingMachine below is for
// that.
upgrade::Machine service_with(const std::filesystem::path& updates, std::uint64_t build,
                              std::optional<InstalledPackage> installed) {
  upgrade::Options o;
  o.dir = updates;
  o.build = build;
  o.installer = std::move(installed);
  return upgrade::Machine(nullptr, {}, nullptr, new_agent({}, std::chrono::seconds(0), nullptr, nullptr), std::move(o));
}

// Both reasons not to update are decided by the build number and the installer alone, and they are
// the service's status from the start. A refused start must leave that status as it was.
TEST(UpdateState, ADevelopmentBuildOrAProgramPutThereWithoutTheInstallerCannotUpdateAndNeverStarts) {
  TempDir dir;
  struct Case {
    std::uint64_t build;
    std::optional<InstalledPackage> installed;
    std::string_view text;
  };
  // The middle case fixes the order of the reasons: with build 0 and no installer as well, the
  // text is the one for a development build. Only a build other than 0 (314 here) gets as far as
  // the missing installer.
  for (const auto& c : {Case{0, package, development_build_text}, Case{0, std::nullopt, development_build_text},
                        Case{314, std::nullopt, no_installer_text}}) {
    auto service = service_with(dir.path() / "updates", c.build, c.installed);
    EXPECT_EQ(service.status(), proto::UpdateState(us::CannotUpdate{std::string(c.text)})) << c.build;
    EXPECT_FALSE(service.start_if_idle());
    EXPECT_EQ(service.status(), proto::UpdateState(us::CannotUpdate{std::string(c.text)}));
  }
}

// start_if_idle both asks and claims: when it returns true the state is already Looking, so a
// second call is refused before any task has run.
TEST(UpdateState, AnUpdateStartsOnlyFromAnIdleStateAndEarlierDownloadsAreGone) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "updates");
  // The suffix .qvpart marks a download that has not finished; the name without it is for the
  // whole package.
  std::ofstream(dir.path() / "updates" / "quorvel.deb.qvpart") << "half a package";
  auto service = service_with(dir.path() / "updates", 314, package);
  // Building the service is what clears the folder. No update has been started at this point, and
  // the folder itself goes along with the partial file.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "updates"));
  EXPECT_EQ(service.status(), proto::UpdateState(us::Idle{}));
  EXPECT_TRUE(service.start_if_idle());
  EXPECT_EQ(service.status(), proto::UpdateState(us::Looking{}));
  EXPECT_FALSE(service.start_if_idle()) << "one update at a time";
  // set_status puts the state in place directly, without a task. A refused start must keep the
  // details too: Downloading{40} stays at 40 and does not go back to Looking.
  for (const auto& busy : {proto::UpdateState(us::Downloading{40}), proto::UpdateState(us::Installing{})}) {
    service.set_status(busy);
    EXPECT_FALSE(service.start_if_idle());
    EXPECT_EQ(service.status(), busy);
  }
  // A finished update blocks nothing: after Done as well as after Failed the next one may start,
  // without a step back to Idle in between.
  for (const auto& finished : {proto::UpdateState(us::Done{}), proto::UpdateState(us::Failed{"no"})}) {
    service.set_status(finished);
    EXPECT_TRUE(service.start_if_idle());
    EXPECT_EQ(service.status(), proto::UpdateState(us::Looking{}));
  }
  // The context goes before the error's own text, with a colon and a space between them, and the
  // joined text is what the Failed state holds.
  service.note_failure(Error("the download ended early").context("downloading the update"));
  EXPECT_EQ(service.status(), proto::UpdateState(us::Failed{"downloading the update: the download ended early"}));
}

TEST(UpdateState, AFailureTextLosesControlCharactersAndEndsWithin300BytesOnACharacter) {
  struct Case {
    std::string in, out;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // Control characters are dropped and no space takes their place, so "line\nsecond" becomes
  // "linesecond"; U+0085 goes while the no-break space U+00A0 stays. For the limit, 299 + 3 bytes
  // would be 302, so the whole euro sign goes and 299 are left, while 297 + 3 = 300 just fits and
  // only the "y" is cut. The last case shows that bytes are replaced before the cut: 298 + 3 = 301
  // is too long. The literals are split because a hex escape would otherwise take in a following
  // letter such as "b".
  const Case cases[] = {
      {"first line\nsecond\tpart\r", "first linesecondpart"},
      {"a\x7F" "b\xC2\x85" "c\xC2\xA0" "d", "abc\xC2\xA0" "d"},
      {std::string(400, 'x'), std::string(300, 'x')},
      {std::string(299, 'x') + euro, std::string(299, 'x')},
      {std::string(297, 'x') + euro + "y", std::string(297, 'x') + euro},
      // Bytes that are no UTF-8 are replacement characters (three bytes each).
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {std::string(298, 'x') + "\xFF", std::string(298, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_failure_text(c.in), c.out) << c.in.size();
  // These are characters cut short, continuation bytes without a start and an encoded surrogate.
  // utf8_lossy leaves valid UTF-8 as it is, so a result that it does not change is valid.
  for (const std::string in : {"\xC2", "a\xE2\x82", "\x80\x80", "\xF0\x9F\x98", "\xED\xA0\x80"}) {
    const std::string out = clean_failure_text(in);
    EXPECT_EQ(utf8_lossy(out), out) << "valid UTF-8 from " << in.size() << " bytes";
  }
}

// Under signed rules only an admin's device may ask, and one past the
// network's age limit (here a day after it joined, long ago) is none.
TEST(UpdateState, UnderSignedRulesOnlyAnAdminsDeviceWithinTheAgeLimitMayAsk) {
  namespace rt = mesh::rules::testing;
  const auto admin = rt::key_of(1);
  const auto nas = rt::key_of(2);
  // An age limit of 0 means no limit; 86,400 seconds are one day. The rules of the two rounds
  // differ in nothing else, so the age alone decides whether the admin's device may ask.
  for (const std::uint64_t age_secs : {std::uint64_t{0}, std::uint64_t{86'400}}) {
    auto overview = rt::sample_overview(admin, nas);
    overview.settings.max_device_age_secs = age_secs;
    auto draft = mesh::rules::first_signed_rules(overview, admin.public_key(), rt::t0);
    ASSERT_TRUE(draft.has_value()) << draft.error().text();
    // The null pointer stands for the previous version, as this is the first. The result can be an
    // error or hold no new version at all, which is why two levels are checked before `**first` is
    // used.
    auto first = mesh::rules::make_next_version(std::move(*draft), nullptr, admin);
    ASSERT_TRUE(first.has_value() && first->has_value());
    auto checked = mesh::rules::check_first_version(rt::as_trust_state(**first));
    ASSERT_TRUE(checked.has_value()) << checked.error().text();
    // The checked rules are put straight into the keeper's state, so no control plane is needed to
    // deliver them.
    auto keeper = std::make_shared<mesh::rules::Keeper>(proto::EndpointId{});
    keeper->state.rules = std::make_shared<const mesh::rules::CheckedRules>(std::move(*checked));
    upgrade::Options o;
    o.build = 314;
    o.installer = package;
    upgrade::Machine service(nullptr, {}, keeper, new_agent({}, std::chrono::seconds(0), nullptr, nullptr),
                             std::move(o));
    // The key is the same in both rounds and also signed the rules. Having signed them gives no
    // right to ask once the device is past the limit.
    EXPECT_EQ(service.may_ask(admin.public_key()), age_secs == 0) << age_secs;
    EXPECT_FALSE(service.may_ask(nas.public_key())) << "a machine is no admin's device";
  }
}

// The second argument is the root under which the package database is looked up, so the test does
// not depend on the packages of the computer it runs on. No program file is created under it: the
// path and the list decide.
TEST(UpdateState, OnlyAProgramInUsrBinThatThePackageDatabaseListsCameFromThePackage) {
  TempDir root;
  EXPECT_FALSE(package_install_kind("/usr/bin/quorveld", root.path()));
  std::filesystem::create_directories(root.path() / "var/lib/dpkg/info");
  std::ofstream(root.path() / "var/lib/dpkg/info/quorvel.list") << "/usr/bin/quorveld\n";
  auto kind = package_install_kind("/usr/bin/quorveld", root.path());
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->target, "linux-x86_64");
  EXPECT_EQ(kind->file_name, "quorvel.deb");
  // The list is in place by now, so this refusal comes from the path alone.
  EXPECT_FALSE(package_install_kind("/usr/local/bin/quorveld", root.path()));
}

// The update task against a real update service of the test world, with
// releases signed by a key of the test's own.

namespace fs = std::filesystem;
using p2p::testing::run;
using p2p::testing::sleep_ms;
using quorvel::testing::World;
using quorvel::testing::WorldOptions;

// The downcast is valid only for an executor that belongs to an io_context, as those of these
// tests must; with another kind of context the behaviour would be undefined.
boost::asio::io_context& io_of(boost::asio::any_io_executor ex) {
  return static_cast<boost::asio::io_context&>(boost::asio::query(ex, boost::asio::execution::context));
}

// Reads in binary, so that packages compare byte for byte. A file that cannot be opened gives an
// empty string, the same as an empty file.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A machine of the world on build 314, installed by the package, whose
// update service trusts `trusted` as the release key.
struct UpdatingMachine {
  // Declared first and so destroyed last: the folder with the audit log and the downloads outlasts
  // the members that use it.
  TempDir state;
  std::shared_ptr<TaskGroup> tasks;
  std::shared_ptr<upgrade::Machine> service;

  UpdatingMachine(World& w, std::shared_ptr<p2p::Endpoint> endpoint, crypto::EndpointId trusted,
                  InstallPlaces places = {}) {
    // The update task runs on the same io_context as the world, so the service that answers it
    // makes progress while a test awaits tasks->join().
    tasks = std::make_shared<TaskGroup>(io_of(w.executor()));
    auto audit = check_audit_log(state.path() / "audit.log", crypto::SecretKey::generate());
    if (!audit) throw std::runtime_error(audit.error().text());
    upgrade::Options o;
    o.dir = state.path() / "updates";
    o.build = 314;
    o.installer = package;
    o.key = trusted;
    // A test that names no helper gets a path where nothing listens, which leads the update to the
    // install without a helper.
    if (places.helper_pipe.empty()) places.helper_pipe = (state.path() / "no-helper").string();
    o.install = std::move(places);
    // After an install the task waits this long for the restart. Nothing restarts the test's
    // process, so the update ends with still_old_text after a second instead of staying in
    // Installing.
    o.restart_wait = std::chrono::seconds(1);
    // The null pointer is the rules keeper, so no signed rules take part in these tests. The agent
    // gets the audit log and the task group whose end update() waits for.
    service = std::make_shared<upgrade::Machine>(std::move(endpoint),
                                                 mesh::ControlAddress{w.control_id(), {w.control_addr()}}, nullptr,
                                                 new_agent({}, std::chrono::seconds(0), *audit, tasks), o);
  }
  // Taken from the service's options and not put together a second time, so the tests look in the
  // folder that the service really uses.
  fs::path updates() const { return service->options().dir; }
  std::string audit_text() const { return file_text(state.path() / "audit.log"); }
  // An update asked by `peer`, until it ends.
  Task<proto::UpdateState> update(const proto::EndpointId& peer) {
    // The state must be idle or finished here. The claim comes before the task, and the status is
    // read only after the join, when the task has set its last one. The group can be joined again,
    // so one machine can run several updates in turn.
    EXPECT_TRUE(service->start_if_idle());
    start_update_task(service, peer);
    co_await tasks->join();
    co_return service->status();
  }
};

using testing::place_release;

// A world whose update service takes releases signed by `key`.
WorldOptions releases_signed_by(const crypto::SecretKey& key) {
  // The world gets only the public half; place_release signs with the secret half that the test
  // keeps. A machine's own trusted key is set apart from this, so a test can make the two differ.
  WorldOptions options;
  options.release_key = key.public_key();
  return options;
}
// Its first network follows the dev channel, which offers a release as soon
// as it is placed.
void on_dev_channel(World& w) {
  auto s = w.server().lock_store();
  EXPECT_TRUE(store::store_set_update_channel(s, w.network, proto::UpdateChannel::Dev));
}

// The steps build on each other in one world: no release, build 314 (the machine's own), then 315.
// "Newer" means a greater build number, so 314 against 314 ends as Done.
TEST(UpdateTask, ANewerReleaseIsDownloadedAndCheckedAndOneNoNewerEndsAsTheNewest) {
  run([](auto ex) -> Task<void> {
    const auto key = crypto::SecretKey::generate();
    World w(ex, releases_signed_by(key));
    on_dev_channel(w);
    auto nas = co_await w.join_machine("nas");
    UpdatingMachine machine(w, nas.endpoint, key.public_key());
    const proto::EndpointId admin{};

    // Nothing published, then this very build: nothing newer.
    {
      // Done stands for "nothing to do" here as well as for a finished update, so an empty channel
      // is no failure.
      const proto::UpdateState ended = co_await machine.update(admin);
      EXPECT_EQ(ended, proto::UpdateState(us::Done{}));
    }
    place_release(w, key, 314, "the same build");
    {
      const proto::UpdateState ended = co_await machine.update(admin);
      EXPECT_EQ(ended, proto::UpdateState(us::Done{}));
    }
    EXPECT_FALSE(fs::exists(machine.updates())) << "nothing is downloaded for a release that is not newer";
    EXPECT_NE(machine.audit_text().find("already the newest version"), std::string::npos);

    // A newer one, larger than one piece, arrives whole under its own name.
    const std::string payload = std::string(200'000, 'p') + "build 315";
    place_release(w, key, 315, payload);
    // Called directly, this stops after the check and hands over the release and the file. An
    // error means the attempt failed, while an empty value inside a success means nothing newer is
    // offered, hence the test of both levels. The payload has 200,000 + 9 bytes.
    auto downloaded = co_await install_offered_update(machine.service);
    if (!downloaded) ADD_FAILURE() << downloaded.error().text();
    CO_ASSERT_TRUE(downloaded && *downloaded);
    EXPECT_EQ((*downloaded)->release.release.build, 315u);
    EXPECT_EQ((*downloaded)->file, machine.updates() / "quorvel.deb");
    EXPECT_EQ(file_text((*downloaded)->file), payload);
    EXPECT_FALSE(fs::exists(machine.updates() / "quorvel.deb.qvpart"));
    // No one called start_if_idle for this download, and nothing moves the state on after it.
    // Downloading would refuse the next start, so the state is set back to Idle before the whole
    // task runs.
    EXPECT_EQ(machine.service->status(), proto::UpdateState(us::Downloading{100}));

    // The task goes on to the install: without a helper, an ordinary
    // account cannot.
    machine.service->set_status(us::Idle{});
    {
      const proto::UpdateState ended = co_await machine.update(admin);
      EXPECT_EQ(ended, proto::UpdateState(us::Failed{std::string(no_right_to_install_text)}));
    }
    // The record is written before the install is tried, so it is there although this install
    // failed.
    EXPECT_NE(machine.audit_text().find("installing version 0.5.315 (build 315)"), std::string::npos);
    co_await w.stop();
  });
}

// One placed release serves both checks. The signature is tested first, so the machine with the
// wrong key never gets to the damaged file.
TEST(UpdateTask, AReleaseNotSignedByTheTrustedKeyOrADamagedDownloadLeavesNothing) {
  run([](auto ex) -> Task<void> {
    const auto key = crypto::SecretKey::generate();
    World w(ex, releases_signed_by(key));
    on_dev_channel(w);
    auto nas = co_await w.join_machine("nas");
    const proto::EndpointId admin{};
    const std::string payload = std::string(100'000, 'p') + "build 315";
    std::string damaged = payload;
    // One byte changes and the length stays at 100,009, so a check of the size would pass and only
    // the hash shows the damage. The signed release still describes the undamaged payload.
    damaged[70'000] = 'q';
    place_release(w, key, 315, payload, damaged);

    // Trusts a fresh key while the world and the release stay on `key`, so the release that the
    // world takes is refused by the machine itself.
    UpdatingMachine other_key(w, nas.endpoint, crypto::SecretKey::generate().public_key());
    {
      const proto::UpdateState ended = co_await other_key.update(admin);
      EXPECT_EQ(ended, proto::UpdateState(us::Failed{"the offered update is not signed by Quorvel for its channel"}));
    }
    // The refusal comes before the download, so not even the folder was made. After the damaged
    // download below, the folder exists but is empty.
    EXPECT_FALSE(fs::exists(other_key.updates()));

    UpdatingMachine machine(w, nas.endpoint, key.public_key());
    {
      const proto::UpdateState ended = co_await machine.update(admin);
      EXPECT_EQ(ended, proto::UpdateState(us::Failed{"the download is damaged"}));
    }
    EXPECT_TRUE(fs::is_empty(machine.updates())) << "neither the package nor its partial file is left";
    EXPECT_NE(machine.audit_text().find("the download is damaged"), std::string::npos);
    co_await w.stop();
  });
}

// An update service that does not know the channel question: it closes the
// connection on it, and answers the question for the newest release with
// what `newest` holds then.
class NoChannelQuestion : public p2p::ProtocolHandler {
 public:
  // The value is shared with the test, which changes it between updates; each answer holds what is
  // there at that moment.
  explicit NoChannelQuestion(std::shared_ptr<std::optional<proto::SignedRelease>> newest)
      : newest_(std::move(newest)) {}
  Task<void> accept(std::shared_ptr<p2p::Connection> conn) override {
    // Takes one stream and one question for each connection. After a refused question the
    // connection is closed, so the client can get its answer only by connecting again.
    auto stream = co_await conn->accept_bi_stream();
    if (!stream) co_return;
    // A request frame may have at most 4096 bytes; a longer or unreadable one ends the handler
    // without an answer.
    auto request = co_await proto::recv_frame_limited<proto::UpdateRequest>(*stream->recv, 4096);
    if (!request) co_return;
    if (!std::holds_alternative<proto::update_request::NewestForTarget>(*request)) {
      conn->close(1, "no such question");
      co_return;
    }
    // Waiting for the close after the answer keeps this handler, and with it its share of the
    // connection, until the other side is done with it.
    const proto::UpdateAnswer answer = proto::update_answer::Latest{*newest_};
    (void)co_await proto::send_frame(*stream->send, answer);
    (void)co_await stream->send->finish();
    (void)co_await conn->closed();
  }

 private:
  std::shared_ptr<std::optional<proto::SignedRelease>> newest_;
};

TEST(UpdateTask, WhenTheChannelQuestionFailsTheNewestReleaseIsAskedForOnANewConnectionAndCheckedAsWell) {
  run([](auto ex) -> Task<void> {
    const auto key = crypto::SecretKey::generate();
    auto newest = std::make_shared<std::optional<proto::SignedRelease>>();
    WorldOptions options = releases_signed_by(key);
    // Puts this handler in place of the world's own update service for the protocol. The lambda
    // copies the shared pointer, so the handler and the test look at the same value.
    options.handlers.emplace_back(std::string(mesh::update_protocol), [newest](World&) {
      return std::make_shared<NoChannelQuestion>(newest);
    });
    World w(ex, options);
    auto nas = co_await w.join_machine("nas");
    UpdatingMachine machine(w, nas.endpoint, key.public_key());
    struct Case {
      std::optional<proto::SignedRelease> newest;
      proto::UpdateState ended;
    };
    // The fallback must check as much as the channel question does. No release and the machine's
    // own build 314 both end as Done; a foreign signature and a foreign target each fail, the
    // latter although its signature is good. The signature text names no channel here, since none
    // was asked about.
    const Case cases[] = {
        {std::nullopt, us::Done{}},
        {mesh::sign_release(key, updates::testing::release_of("linux-x86_64", 314, "this build")), us::Done{}},
        {mesh::sign_release(crypto::SecretKey::generate(), updates::testing::release_of("linux-x86_64", 315, "x")),
         us::Failed{"the offered update is not signed by Quorvel"}},
        {mesh::sign_release(key, updates::testing::release_of("windows-x86_64", 315, "x")),
         us::Failed{"the offered update is for another system"}},
    };
    // The value is set before the update starts, because the handler reads it only when the
    // question arrives.
    for (const auto& c : cases) {
      *newest = c.newest;
      const proto::UpdateState ended = co_await machine.update(proto::EndpointId{});
      EXPECT_EQ(ended, c.ended) << (c.newest ? c.newest->release.build : 0);
    }
    co_await w.stop();
  });
}

// Installing: quorvel-net's helper service runs in this process with the
// test's release key; systemd-run and systemctl are stand-ins that write
// down how they were called.

using testing::write_script;

// A stand-in that writes its arguments, one a line, beside itself.
void write_recorder(const fs::path& path, const std::string& then = "exit 0") {
  write_script(path, "printf '%s\\n' \"$@\" > '" + path.string() + ".args'\n" + then);
}

// The helper service, trusting `key`, whose package installer copies the
// package to installed().
struct Helper {
  TempDir dir;
  net::HelperConfig config;
  std::shared_ptr<TaskGroup> group;
  // `script` installs the package it gets as "$1"; it copies it by default.
  Helper(boost::asio::any_io_executor ex, const crypto::EndpointId& key, std::string script = {}) {
    fs::create_directories(dir.path() / "state");
    config.pipe = dir.path() / "pipe";
    config.state_folder = dir.path() / "state";
    if (script.empty()) script = "cp \"$1\" '" + (dir.path() / "installed").string() + "'";
    config.installer = [script](const fs::path& package) {
      // With `sh -c`, the first word after the script becomes $0, so the extra "sh" is needed for
      // the package path to arrive as $1.
      return Command{"sh", {"-c", script, "sh", package.string()}};
    };
    config.set_up = [](const std::string&) -> Result<void> { return fail("not here"); };
    // The key and the build are the helper's own grounds for refusal, whatever the daemon has
    // checked: a release signed by another key or not newer than 314 is not installed.
    config.release_key = key;
    config.build = 314;
    group = std::make_shared<TaskGroup>(io_of(ex));
    // The lambda captures nothing and takes the config as a parameter, because a coroutine keeps
    // its parameters but not the closure it was called on, and this closure is a temporary. The
    // task therefore works on a copy, and stop() reaches it through the `stop` that the copies
    // share.
    group->spawn([](net::HelperConfig c) -> Task<void> { (void)co_await net::run_helper(std::move(c)); }(config),
                 "helper");
  }
  fs::path installed() const { return dir.path() / "installed"; }
  // Polls for at most 3000 × 20 ms = 60 s. It returns after that even if nothing listens, and the
  // test's own expectations then fail.
  Task<void> ready() {
    for (int i = 0; i < 3000 && !quorvel::testing::local_socket_listening(config.pipe); ++i) co_await sleep_ms(20);
  }
  // The signal must come before the join, which would otherwise wait for a service that has no
  // reason to end. Call it while this object is alive, as the service uses its folders.
  Task<void> stop() {
    config.stop.set(true);
    co_await group->join();
  }
};

// Places in `dir` for a daemon that is root or not: no helper, systemd
// running, the stand-ins in `dir`.
InstallPlaces places_in(const fs::path& dir, bool root) {
  // The existence of systemd_dir is what counts as "systemd is running", so a test removes the
  // folder to get a computer without it. Nothing ever listens at no-helper; a test with a helper
  // puts its pipe there instead.
  InstallPlaces p;
  p.root = root;
  p.helper_pipe = (dir / "no-helper").string();
  p.systemd_dir = dir / "systemd";
  p.systemd_run = dir / "systemd-run";
  p.systemctl = (dir / "systemctl").string();
  fs::create_directories(p.systemd_dir);
  write_recorder(p.systemd_run);
  write_recorder(dir / "systemctl");
  return p;
}

// The helper installs with its own rights, which is why a daemon that is not root gets this far.
// Its own restart is then up to it, through the user's systemd.
TEST(UpdateInstall, TheHelperTakesTheCheckedPackageAndAPerUserDaemonThenAsksForItsRestart) {
  run([](auto ex) -> Task<void> {
    const auto key = crypto::SecretKey::generate();
    World w(ex, releases_signed_by(key));
    on_dev_channel(w);
    auto nas = co_await w.join_machine("nas");
    Helper helper(ex, key.public_key());
    co_await helper.ready();
    TempDir tools;
    InstallPlaces places = places_in(tools.path(), false);
    places.helper_pipe = helper.config.pipe.string();
    UpdatingMachine machine(w, nas.endpoint, key.public_key(), places);
    const std::string payload = std::string(150'000, 'p') + "build 315";
    place_release(w, key, 315, payload);

    const proto::UpdateState ended = co_await machine.update(proto::EndpointId{});
    EXPECT_EQ(ended, proto::UpdateState(us::Failed{std::string(still_old_text)}))
        << "installed, but nothing restarted this process";
    EXPECT_EQ(file_text(helper.installed()), payload);
    EXPECT_EQ(file_text(tools.path() / "systemctl.args"), "--user\n--no-block\ntry-restart\nquorveld\n");
    // The helper's success ends the install; the way through systemd-run is not tried after it.
    EXPECT_FALSE(fs::exists(tools.path() / "systemd-run.args"));
    EXPECT_NE(machine.audit_text().find("installing version 0.5.315 (build 315)"), std::string::npos);
    EXPECT_EQ(machine.audit_text().find("Failed"), std::string::npos) << machine.audit_text();
    co_await helper.stop();
    co_await w.stop();
  });
}

// The release, file, program and places are taken by value because the coroutine is spawned and
// outlives the expression that made them. `out` must stay alive until the group is joined; it is
// empty until the install has ended, which tells "not finished" from a failure.
Task<void> install_into(std::optional<Result<void>>* out, proto::SignedRelease release, fs::path file,
                        std::optional<ProgramFile> program, InstallPlaces places) {
  out->emplace(co_await install_update_via_helper(release, file, program, places));
}

// When the connection to the helper breaks during the install, the outcome is read from the
// program file: a stamp other than the one at the start means that the package was installed.
TEST(UpdateInstall, AHelperGoneAfterTheInstallerStartedInstalledTheUpdateOnlyWhenThisProgramWasReplaced) {
  run([](auto ex) -> Task<void> {
    const auto key = crypto::SecretKey::generate();
    TempDir dir;
    const std::string payload = "build 315";
    const fs::path file = dir.path() / "quorvel.deb";
    updates::testing::write_file(file, payload);
    const auto release = mesh::sign_release(key, updates::testing::release_of("linux-x86_64", 315, payload));
    for (const bool replaced : {true, false}) {
      const std::string name = replaced ? "replaced" : "kept";
      const fs::path program = dir.path() / (name + "-program");
      const fs::path started = dir.path() / (name + "-started");
      updates::testing::write_file(program, "the old program");
      // The stamp must be taken before the installer can run. The replacement also differs in
      // length (24 bytes with its newline, against 15), so the two files are not told apart by
      // their times alone.
      const auto at_start = file_stamp(program);
      CO_ASSERT_TRUE(at_start.has_value());
      // The installer replaces the program (or not) and goes on; the helper
      // is stopped meanwhile, as a package that restarts it would.
      Helper helper(ex, key.public_key(),
                    (replaced ? "echo 'the new program, longer' > '" + program.string() + "'; " : std::string()) +
                        "touch '" + started.string() + "'; sleep 3");
      co_await helper.ready();
      TempDir tools;
      InstallPlaces places = places_in(tools.path(), true);
      places.helper_pipe = helper.config.pipe.string();
      std::optional<Result<void>> installed;
      TaskGroup install(io_of(ex));
      install.spawn(install_into(&installed, release, file, ProgramFile{program, *at_start}, places), "install");
      // The script touches `started` after it has replaced the program and then sleeps 3 seconds,
      // so the helper is stopped in the middle of the install and the program is already in its
      // final form.
      for (int i = 0; i < 3000 && !fs::exists(started); ++i) co_await sleep_ms(20);
      co_await helper.stop();
      // `installed` may be read only after this join, as the spawned coroutine writes to it.
      co_await install.join();
      CO_ASSERT_TRUE(installed.has_value());
      if (replaced) {
        EXPECT_TRUE(*installed) << installed->error().text();
      } else {
        CO_ASSERT_FALSE(*installed);
        // Only the beginning is compared, because the rest is the text of whatever broke the
        // connection.
        EXPECT_TRUE(installed->error().text().starts_with("the helper stopped during the update: "))
            << installed->error().text();
      }
      // The places are those of a root daemon with systemd, so the way through systemd-run was
      // open. It must not be taken once the helper's installer has started, or two installs could
      // run at once.
      EXPECT_FALSE(fs::exists(tools.path() / "systemd-run.args")) << name;
    }
  });
}

// A refusal by the helper (another key, not newer) leads on to systemd-run, but a file that does
// not match its release ends the install there. Without the helper, both root and a running
// systemd are required.
TEST(UpdateInstall, WhatTheHelperWillNotInstallIsLeftToTheInstallWithoutItWhichOnlyRootRunsThroughSystemdRun) {
  run([](auto ex) -> Task<void> {
    const auto key = crypto::SecretKey::generate();
    Helper helper(ex, key.public_key());
    Helper other(ex, crypto::SecretKey::generate().public_key());
    co_await helper.ready();
    co_await other.ready();
    TempDir dir;
    const std::string payload = std::string(100'000, 'p') + "build 315";
    const fs::path file = dir.path() / "quorvel.deb";
    updates::testing::write_file(file, payload);
    const auto release = mesh::sign_release(key, updates::testing::release_of("linux-x86_64", 315, payload));
    // Build 314 is the helper's own build, so it refuses this one as not newer. The payload is the
    // same, so the hash expected in the arguments below fits both releases.
    const auto same_build = mesh::sign_release(key, updates::testing::release_of("linux-x86_64", 314, payload));
    std::string changed = payload;
    // changed.deb keeps the length of 100,009 bytes and is caught by its content; short.deb has
    // one byte less and is caught by the file's end.
    changed[5] = 'q';
    updates::testing::write_file(dir.path() / "changed.deb", changed);
    updates::testing::write_file(dir.path() / "short.deb", payload.substr(1));

    struct Case {
      std::string name;
      std::string helper;  // the helper's pipe; none when empty
      bool root;
      bool systemd;
      std::string installer_says;  // what the systemd-run stand-in does
      proto::SignedRelease release;
      fs::path file;
      std::string error;  // success when empty
      bool systemd_run_ran;
    };
    // Blank lines follow the message on stderr, so the error text has to come from the last line
    // that is not blank rather than simply the last one.
    const std::string broken = "echo 'E: broken package' >&2; printf '\\n   \\n\\n' >&2; exit 100";
    const std::vector<Case> cases{
        {"another key", other.config.pipe.string(), true, true, "exit 0", release, file, "", true},
        {"another key, not root", other.config.pipe.string(), false, true, "exit 0", release, file,
         std::string(no_right_to_install_text), false},
        {"already newer", helper.config.pipe.string(), true, true, "exit 0", same_build, file, "", true},
        {"changed", helper.config.pipe.string(), true, true, "exit 0", release, dir.path() / "changed.deb",
         "the installer was changed after the download", false},
        {"short", helper.config.pipe.string(), true, true, "exit 0", release, dir.path() / "short.deb",
         "the file ended early", false},
        {"root", "", true, true, "exit 0", release, file, "", true},
        {"installer fails", "", true, true, broken, release, file, "the installer failed: E: broken package", true},
        {"not root", "", false, true, "exit 0", release, file, std::string(no_right_to_install_text), false},
        {"no systemd", "", true, false, "exit 0", release, file, std::string(no_right_to_install_text), false},
    };
    for (const auto& c : cases) {
      TempDir tools;
      InstallPlaces places = places_in(tools.path(), c.root);
      // An empty name leaves no-helper from places_in, where nothing listens.
      if (!c.helper.empty()) places.helper_pipe = c.helper;
      if (!c.systemd) fs::remove(places.systemd_dir);
      // Replaces the recorder that places_in wrote, which exits with 0, by one that ends the way
      // this case needs.
      write_recorder(places.systemd_run, c.installer_says);
      auto installed = co_await install_update_via_helper(c.release, c.file, std::nullopt, places);
      EXPECT_EQ(installed ? std::string() : installed.error().text(), c.error) << c.name;
      EXPECT_EQ(fs::exists(tools.path() / "systemd-run.args"), c.systemd_run_ran) << c.name;
      EXPECT_FALSE(fs::exists(tools.path() / "systemctl.args"))
          << c.name << ": a root daemon restarts with its package";
      if (c.systemd_run_ran) {
        std::string expected;
        for (const std::string& arg : {std::string("--quiet"), std::string("--collect"), std::string("--wait"),
                                       std::string("--pipe"), std::string("--unit=quorvel-update"),
                                       std::string("/bin/sh"), std::string("-c"), std::string(install_script),
                                       std::string("sh"), file.string(), crypto::to_hex(release.release.sha256)})
          expected += arg + "\n";
        EXPECT_EQ(file_text(tools.path() / "systemd-run.args"), expected) << c.name;
      }
    }
    EXPECT_FALSE(fs::exists(helper.installed())) << "the helper installed nothing it refused";
    EXPECT_FALSE(fs::exists(other.installed()));

    // A package file whose reads stop answering (here a FIFO that nobody
    // writes to) ends the install within the time limit of a piece.
    const fs::path stalled = dir.path() / "stalled.deb";
    CO_ASSERT_EQ(::mkfifo(stalled.c_str(), 0600), 0);
    // Opening a FIFO for reading and writing does not wait for another end on Linux. This
    // descriptor keeps a write end open, so a reader finds neither data nor an end of file and has
    // to wait.
    const int writer = ::open(stalled.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    CO_ASSERT_TRUE(writer >= 0);
    {
      TempDir tools;
      InstallPlaces places = places_in(tools.path(), true);
      places.helper_pipe = helper.config.pipe.string();
      // The limit applies to one piece, so half a second without data is enough to give up; the
      // whole install has no part in it.
      places.piece_limit = std::chrono::milliseconds(500);
      auto installed = co_await install_update_via_helper(release, stalled, std::nullopt, places);
      EXPECT_EQ(installed ? std::string() : installed.error().text(), "the connection stalled");
      // A stalled file is no refusal by the helper, so root does not go on to systemd-run with it
      // either.
      EXPECT_FALSE(fs::exists(tools.path() / "systemd-run.args"));
    }
    ::close(writer);
    // A change to the script's length must be carried over to this number.
    EXPECT_EQ(install_script.size(), 252u);
    co_await helper.stop();
    co_await other.stop();
  });
}

// `quorveld run` as a process (quorveld-testing) updates itself when
// Alice's device says "update now".
using testing::UpdateRig;

// The machine's answer to Alice's device once `done` holds for it (or the
// last one after the guard).
Task<proto::upgrade_answer::Status> status_when(const quorvel::testing::WorldDevice& admin,
                                                const proto::EndpointId& machine,
                                                std::function<bool(const proto::UpdateState&)> done) {
  // Only the id is filled in; the other fields of the device keep their defaults.
  proto::Device device;
  device.id = machine;
  proto::upgrade_answer::Status last;
  const auto until = std::chrono::steady_clock::now() + testing::test_guard;
  while (std::chrono::steady_clock::now() < until) {
    // The last argument is false to ask for the state only; update_now passes true to start an
    // update. An error is skipped and asked again, since the daemon may still be starting.
    auto answer = co_await mesh::ask_device_upgrade(admin.client, device, false);
    if (answer) {
      if (const auto* status = std::get_if<proto::upgrade_answer::Status>(&*answer)) {
        last = *status;
        if (done(last.state)) break;
      }
    }
    co_await sleep_ms(100);
  }
  // After the time limit this is the last answer, which did not satisfy `done`, or a default one
  // if none came. Callers therefore check the state they get.
  co_return last;
}

// Installing counts as an end because the rig's daemon stays in it for up to 600 seconds, waiting
// for a restart that the test itself makes. Looking and Downloading are still on their way.
bool settled(const proto::UpdateState& s) {
  return std::holds_alternative<us::Failed>(s) || std::holds_alternative<us::Installing>(s) ||
         std::holds_alternative<us::Done>(s);
}

// "update now" from Alice's device, and where the machine's update ends.
Task<proto::upgrade_answer::Status> update_now(const quorvel::testing::WorldDevice& admin,
                                               const proto::EndpointId& machine) {
  proto::Device device;
  device.id = machine;
  // A refused request is reported as a failure, but the state is still polled, so the test also
  // shows where the machine ended up.
  auto started = co_await mesh::ask_device_upgrade(admin.client, device, true);
  if (!started) ADD_FAILURE() << started.error().text();
  co_return co_await status_when(admin, machine, settled);
}

TEST(SelfUpdate, UpdateNowInstallsASignedReleaseThatTheRestartRunsAndABadSignatureOrHashInstallsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only a root daemon installs through systemd-run";
  run([](auto ex) -> Task<void> {
    const auto key = crypto::SecretKey::generate();
    World w(ex, releases_signed_by(key));
    on_dev_channel(w);
    co_await w.ready();
    quorvel::testing::Office o = co_await quorvel::testing::office(w);
    const std::string payload = "315\n";
    place_release(w, key, 315, payload);

    // A daemon that trusts another key refuses the release.
    UpdateRig other(crypto::SecretKey::generate().public_key());
    auto served = co_await testing::serve_signed_machine(w, o, other.env, "quorveld-testing");
    CO_ASSERT_TRUE(served.has_value());
    testing::ServedMachine& machine = *served;
    const fs::path state = machine.device.state;
    {
      const auto ended = co_await update_now(o.alice, machine.id());
      EXPECT_EQ(ended.state,
                proto::UpdateState(us::Failed{"the offered update is not signed by Quorvel for its channel"}))
          << machine.err();
    }
    EXPECT_FALSE(other.installed());
    EXPECT_FALSE(fs::exists(state / "updates"));
    // The first daemon must have ended before start() runs another on the same state folder.
    EXPECT_EQ(co_await machine.stop(), 0) << machine.err();

    // The same machine, trusting the key; the stored package is damaged.
    UpdateRig rig(key.public_key());
    // Starts the program again with the same state folder and the environment of `rig`, which
    // trusts the release key. It is used twice: to change the trusted key and later as the restart
    // after the install.
    auto start = [&] {
      machine.program = std::make_unique<quorvel::testing::Program>(
          state, std::vector<std::string>{"--state-dir", state.string(), "run"}, rig.env, "quorveld-testing");
    };
    start();
    // The stored file has the same four bytes in length as the signed payload, so the hash is what
    // gives it away.
    place_release(w, key, 315, payload, "316\n");
    {
      const auto ended = co_await update_now(o.alice, machine.id());
      EXPECT_EQ(ended.state, proto::UpdateState(us::Failed{"the download is damaged"})) << machine.err();
      // The machine still reports the build it runs, as the failed update has changed nothing.
      EXPECT_EQ(ended.build, 314u);
    }
    EXPECT_FALSE(rig.installed());
    EXPECT_TRUE(fs::is_empty(state / "updates")) << "nothing of the damaged download is left";

    // The package as signed: installed, and the machine waits for its restart.
    place_release(w, key, 315, payload);
    {
      const auto ended = co_await update_now(o.alice, machine.id());
      EXPECT_EQ(ended.state, proto::UpdateState(us::Installing{})) << machine.err();
    }
    EXPECT_TRUE(rig.installed());
    // This is what makes the restart below a new build: the running daemon read the file at its
    // start and is still on 314.
    EXPECT_EQ(file_text(rig.build_file()), payload);
    EXPECT_TRUE(machine.has_record("installing version 0.5.315 (build 315)"));
    EXPECT_EQ(co_await machine.stop(), 0) << "a daemon waiting for its restart still ends on SIGTERM";

    // The restart: the new build, its state kept, ready for the next update.
    start();
    {
      // Waits for Idle and not for `settled`: a new process begins there, having kept nothing of
      // the Installing state of the one before.
      const auto now = co_await status_when(
          o.alice, machine.id(), [](const proto::UpdateState& s) { return std::holds_alternative<us::Idle>(s); });
      EXPECT_EQ(now.build, 315u) << machine.err();
      EXPECT_EQ(now.version, "0.5.315");
      EXPECT_EQ(now.state, proto::UpdateState(us::Idle{}));
    }
    EXPECT_FALSE(fs::exists(state / "updates")) << "the downloaded package goes at the start";
    EXPECT_EQ(co_await machine.stop(), 0) << machine.err();
    co_await w.stop();
  });
}

}  // namespace
}  // namespace quorvel::daemon
