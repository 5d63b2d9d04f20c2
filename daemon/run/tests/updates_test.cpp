// The daemon's update state: why it cannot update itself, when an update
// may start, how a failure's text is kept, and the update task's download.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/task_group.hpp"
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

namespace quorvel::daemon {
namespace {

namespace us = proto::update_state;
using quorvel::testing::TempDir;

const InstalledPackage package{"linux-x86_64", "quorvel.deb"};

UpdateService service_with(const std::filesystem::path& updates, std::uint64_t build,
                           std::optional<InstalledPackage> installed) {
  UpdateService::Options o;
  o.updates = updates;
  o.build = build;
  o.package = std::move(installed);
  return UpdateService(new_agent({}, std::chrono::seconds(0), nullptr, nullptr), nullptr, std::move(o));
}

TEST(UpdateState, ADevelopmentBuildOrAProgramPutThereWithoutTheInstallerCannotUpdateAndNeverStarts) {
  TempDir dir;
  struct Case {
    std::uint64_t build;
    std::optional<InstalledPackage> installed;
    std::string_view text;
  };
  for (const auto& c : {Case{0, package, development_build_text}, Case{0, std::nullopt, development_build_text},
                        Case{314, std::nullopt, no_installer_text}}) {
    auto service = service_with(dir.path() / "updates", c.build, c.installed);
    EXPECT_EQ(service.status(), proto::UpdateState(us::CannotUpdate{std::string(c.text)})) << c.build;
    EXPECT_FALSE(service.start_if_idle());
    EXPECT_EQ(service.status(), proto::UpdateState(us::CannotUpdate{std::string(c.text)}));
  }
}

TEST(UpdateState, AnUpdateStartsOnlyFromAnIdleStateAndEarlierDownloadsAreGone) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "updates");
  std::ofstream(dir.path() / "updates" / "quorvel.deb.qvpart") << "half a package";
  auto service = service_with(dir.path() / "updates", 314, package);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "updates"));
  EXPECT_EQ(service.status(), proto::UpdateState(us::Idle{}));
  EXPECT_TRUE(service.start_if_idle());
  EXPECT_EQ(service.status(), proto::UpdateState(us::Looking{}));
  EXPECT_FALSE(service.start_if_idle()) << "one update at a time";
  for (const auto& busy : {proto::UpdateState(us::Downloading{40}), proto::UpdateState(us::Installing{})}) {
    service.set_status(busy);
    EXPECT_FALSE(service.start_if_idle());
    EXPECT_EQ(service.status(), busy);
  }
  for (const auto& finished : {proto::UpdateState(us::Done{}), proto::UpdateState(us::Failed{"no"})}) {
    service.set_status(finished);
    EXPECT_TRUE(service.start_if_idle());
    EXPECT_EQ(service.status(), proto::UpdateState(us::Looking{}));
  }
  service.note_failure(Error("the download ended early").context("downloading the update"));
  EXPECT_EQ(service.status(), proto::UpdateState(us::Failed{"downloading the update: the download ended early"}));
}

TEST(UpdateState, AFailureTextLosesControlCharactersAndEndsWithin300BytesOnACharacter) {
  struct Case {
    std::string in, out;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const Case cases[] = {
      {"first line\nsecond\tpart\r", "first linesecondpart"},
      {"a\x7F" "b\xC2\x85" "c\xC2\xA0" "d", "abc\xC2\xA0" "d"},
      {std::string(400, 'x'), std::string(300, 'x')},
      {std::string(299, 'x') + euro, std::string(299, 'x')},
      {std::string(297, 'x') + euro + "y", std::string(297, 'x') + euro},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_failure_text(c.in), c.out) << c.in.size();
}

TEST(UpdateState, OnlyAProgramInUsrBinThatThePackageDatabaseListsCameFromThePackage) {
  TempDir root;
  EXPECT_FALSE(package_install_kind("/usr/bin/quorveld", root.path()));
  std::filesystem::create_directories(root.path() / "var/lib/dpkg/info");
  std::ofstream(root.path() / "var/lib/dpkg/info/quorvel.list") << "/usr/bin/quorveld\n";
  auto kind = package_install_kind("/usr/bin/quorveld", root.path());
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->target, "linux-x86_64");
  EXPECT_EQ(kind->file_name, "quorvel.deb");
  EXPECT_FALSE(package_install_kind("/usr/local/bin/quorveld", root.path()));
}

// The update task against a real update service of the test world, with
// releases signed by a key of the test's own.

namespace fs = std::filesystem;
using p2p::testing::run;
using p2p::testing::sleep_ms;
using quorvel::testing::World;
using quorvel::testing::WorldOptions;

boost::asio::io_context& io_of(boost::asio::any_io_executor ex) {
  return static_cast<boost::asio::io_context&>(boost::asio::query(ex, boost::asio::execution::context));
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A machine of the world on build 314, installed by the package, whose
// update service trusts `trusted` as the release key.
struct UpdatingMachine {
  TempDir state;
  std::shared_ptr<TaskGroup> tasks;
  std::shared_ptr<UpdateService> service;

  UpdatingMachine(World& w, std::shared_ptr<p2p::Endpoint> endpoint, crypto::EndpointId trusted) {
    tasks = std::make_shared<TaskGroup>(io_of(w.executor()));
    auto audit = check_audit_log(state.path() / "audit.log", crypto::SecretKey::generate());
    if (!audit) throw std::runtime_error(audit.error().text());
    UpdateService::Options o;
    o.updates = state.path() / "updates";
    o.build = 314;
    o.package = package;
    o.release_key = trusted;
    o.endpoint = std::move(endpoint);
    o.control = mesh::ControlAddress{w.control_id(), {w.control_addr()}};
    service = std::make_shared<UpdateService>(new_agent({}, std::chrono::seconds(0), *audit, tasks), nullptr, o);
  }
  fs::path updates() const { return service->options().updates; }
  std::string audit_text() const { return file_text(state.path() / "audit.log"); }
  // An update asked by `peer`, until it ends.
  Task<proto::UpdateState> update(const proto::EndpointId& peer) {
    EXPECT_TRUE(service->start_if_idle());
    start_update_task(service, peer);
    co_await tasks->join();
    co_return service->status();
  }
};

// Places a release of "linux-x86_64" with `payload` on the dev channel,
// signed by `key`; the stored package file is `stored` (the payload when
// empty).
void place_release(World& w, const crypto::SecretKey& key, std::uint64_t build, const std::string& payload,
                   const std::string& stored = {}) {
  const auto signed_release = mesh::sign_release(key, updates::testing::release_of("linux-x86_64", build, payload));
  const auto file = w.update_server()->releases().payload_path(signed_release.release);
  fs::create_directories(file.parent_path());
  updates::testing::write_file(file, stored.empty() ? payload : stored);
  updates::testing::write_bytes(file.parent_path() / "linux-x86_64.release", proto::encode_body(signed_release));
}

// A world whose update service takes releases signed by `key`.
WorldOptions releases_signed_by(const crypto::SecretKey& key) {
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
    auto downloaded = co_await install_offered_update(machine.service);
    if (!downloaded) ADD_FAILURE() << downloaded.error().text();
    CO_ASSERT_TRUE(downloaded && *downloaded);
    EXPECT_EQ((*downloaded)->release.release.build, 315u);
    EXPECT_EQ((*downloaded)->file, machine.updates() / "quorvel.deb");
    EXPECT_EQ(file_text((*downloaded)->file), payload);
    EXPECT_FALSE(fs::exists(machine.updates() / "quorvel.deb.qvpart"));
    EXPECT_EQ(machine.service->status(), proto::UpdateState(us::Downloading{100}));

    // The task goes on to the install, which this agent cannot do yet.
    machine.service->set_status(us::Idle{});
    {
      const proto::UpdateState ended = co_await machine.update(admin);
      EXPECT_EQ(ended, proto::UpdateState(us::Failed{"this agent cannot install updates yet"}));
    }
    EXPECT_NE(machine.audit_text().find("installing version 0.5.315 (build 315)"), std::string::npos);
    co_await w.stop();
  });
}

TEST(UpdateTask, AReleaseNotSignedByTheTrustedKeyOrADamagedDownloadLeavesNothing) {
  run([](auto ex) -> Task<void> {
    const auto key = crypto::SecretKey::generate();
    World w(ex, releases_signed_by(key));
    on_dev_channel(w);
    auto nas = co_await w.join_machine("nas");
    const proto::EndpointId admin{};
    const std::string payload = std::string(100'000, 'p') + "build 315";
    std::string damaged = payload;
    damaged[70'000] = 'q';
    place_release(w, key, 315, payload, damaged);

    UpdatingMachine other_key(w, nas.endpoint, crypto::SecretKey::generate().public_key());
    {
      const proto::UpdateState ended = co_await other_key.update(admin);
      EXPECT_EQ(ended, proto::UpdateState(us::Failed{"the offered update is not signed by Quorvel for its channel"}));
    }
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

}  // namespace
}  // namespace quorvel::daemon
