// Fleet updates from an admin's app over real endpoints: a real control
// server (control and update services) and devices that answer the upgrade
// protocol.

#include "mesh/control/fleet_updates.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/timeout.hpp"
#include "control/store/people.hpp"
#include "control/updates/tests/service_fixture.hpp"

namespace quorvel::mesh {
namespace {

using namespace updates::testing;
using p2p::testing::run;
using p2p::testing::sleep_ms;
namespace ua = proto::upgrade_answer;

// Answers every upgrade question with one fixed answer.
struct Responder : p2p::ProtocolHandler {
  proto::UpgradeAnswer answer;
  std::atomic<int> update_now{0};
  explicit Responder(proto::UpgradeAnswer a) : answer(std::move(a)) {}
  Task<void> accept(std::shared_ptr<p2p::Connection> conn) override {
    auto s = co_await conn->accept_bi_stream();
    if (!s) co_return;
    auto q = co_await proto::recv_frame_limited<proto::UpgradeQuestion>(*s->recv, proto::upgrade_frame_limit_bytes);
    if (!q) co_return;
    if (*q == proto::UpgradeQuestion::UpdateNow) ++update_now;
    (void)co_await proto::send_frame(*s->send, answer);
    (void)co_await s->send->finish();
    (void)co_await conn->closed();
  }
};

// Takes the question and never answers it.
struct Silent : p2p::ProtocolHandler {
  Task<void> accept(std::shared_ptr<p2p::Connection> conn) override {
    auto s = co_await conn->accept_bi_stream();
    if (!s) co_return;
    (void)co_await conn->closed();
  }
};

struct Computer {
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::unique_ptr<p2p::Router> router;
  std::shared_ptr<Responder> responder;
  std::string hex;
};

struct Fleet {
  Service s;
  std::vector<Computer> computers;
  std::shared_ptr<p2p::Endpoint> admin_endpoint;
  RulesClient admin;

  boost::asio::any_io_executor ex;

  Task<void> start() {
    co_await s.start();
    ex = co_await boost::asio::this_coro::executor;
    // The world's endpoint serves the control protocol beside the update service.
    {
      auto locked = s.control().lock_store();
      auto user = store::store_add_user(locked, s.network, "admin@example.com", proto::Role::Admin, std::nullopt,
                                        s.control().now_ms());
      if (!user) throw std::runtime_error(user.error().display());
    }
    admin_endpoint = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {}, loopback_options()));
    enrol(admin_endpoint->id(), proto::DeviceKind::Client, proto::Role::Admin, "admin-desk", "linux", "x86_64",
          "admin@example.com");
    admin = RulesClient{.endpoint = admin_endpoint, .control = s.addr.id, .control_direct = s.addr.direct, .name = {}};
  }

  // A device that answers the upgrade protocol with `answer`. Not a
  // coroutine: the tests pass temporaries, which g++ 12 would destroy twice.
  std::string add(std::string name, proto::DeviceKind kind, std::string os, std::string arch,
                  proto::UpgradeAnswer answer, bool silent = false) {
    Computer c;
    c.endpoint = must(
        p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {std::string(upgrade_protocol)}, loopback_options()));
    c.responder = std::make_shared<Responder>(std::move(answer));
    c.router = std::make_unique<p2p::Router>(ex, c.endpoint);
    if (silent)
      c.router->add(std::string(upgrade_protocol), std::make_shared<Silent>());
    else
      c.router->add(std::string(upgrade_protocol), c.responder);
    c.router->start();
    c.hex = crypto::to_hex(c.endpoint->id());
    enrol(c.endpoint->id(), kind, proto::Role::Member, name, os, arch,
          kind == proto::DeviceKind::Client ? std::optional<std::string>("admin@example.com") : std::nullopt);
    s.control().inner().presence.add(c.endpoint->id());
    s.control().inner().addrs.set(c.endpoint->id(), proto::DeviceAddrs{{}, {c.endpoint->local_addr().text()}});
    computers.push_back(std::move(c));
    return computers.back().hex;
  }

  void enrol(const proto::EndpointId& id, proto::DeviceKind kind, proto::Role role, const std::string& host,
             const std::string& os, const std::string& arch, const std::optional<std::string>& person) {
    auto locked = s.control().lock_store();
    proto::DeviceInfo info{host, os, arch, "0.5.0-beta"};
    auto r = store::store_enrol_device(locked, s.network, id, info, kind, role, person, store::EnrolOptions{true, ""},
                                       s.control().now_ms());
    if (!r) throw std::runtime_error(r.error().display());
  }

  Task<void> stop() {
    // The computers were put online by hand; they go offline the same way,
    // as their watches would when they end.
    for (auto& c : computers) s.control().inner().presence.remove(c.endpoint->id());
    for (auto& c : computers) (void)co_await c.router->shutdown();
    co_await admin_endpoint->close();
    co_await s.stop();
  }
};

proto::UpgradeAnswer status(std::string version, std::uint64_t build) {
  return ua::Status{std::move(version), build, proto::update_state::Idle{}};
}

TEST(FleetUpdates, UpdateNowCountsWhoTookItAndListsTheProblems) {
  run([](auto) -> Task<void> {
    Fleet f;
    co_await f.start();
    std::string a = f.add("nas", proto::DeviceKind::Agent, "linux", "x86_64", status("0.5.0-beta", 300));
    std::string b = f.add("pi", proto::DeviceKind::Agent, "linux", "aarch64", status("0.4.0", 200));
    std::string c = f.add("cellar", proto::DeviceKind::Agent, "linux", "x86_64", ua::Refused{"busy installing"});
    // A Windows computer: its daemon and the app beside it, which takes the update.
    std::string win = f.add("gaming", proto::DeviceKind::Agent, "windows", "x86_64", status("0.4.0", 1));
    std::string app = f.add("gaming", proto::DeviceKind::Client, "windows", "x86_64", status("0.4.0", 1));

    std::vector<std::string> nobody{std::string(64, '0')};
    auto none = co_await update_devices_now(f.admin, nobody);
    CO_ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "none of these devices can be asked");

    std::vector<std::string> three{a, b, c};
    auto report = co_await update_devices_now(f.admin, three);
    CO_ASSERT_TRUE(report);
    EXPECT_EQ(report->summary, "2 devices update themselves now.");
    EXPECT_EQ(report->problems, std::vector<std::string>{"cellar: busy installing"});

    std::vector<std::string> windows{win};
    auto via_app = co_await update_devices_now(f.admin, windows);
    CO_ASSERT_TRUE(via_app);
    EXPECT_EQ(via_app->summary, "1 device updates itself now. The app on the same computer also updates gaming.");
    EXPECT_EQ(f.computers[3].responder->update_now.load(), 0);  // the daemon itself was not asked
    EXPECT_EQ(f.computers[4].responder->update_now.load(), 1);
    co_await f.stop();
  });
}

TEST(FleetUpdates, AppThatRefusesHandsTheQuestionToItsDaemon) {
  run([](auto) -> Task<void> {
    Fleet f;
    co_await f.start();
    std::string win = f.add("office", proto::DeviceKind::Agent, "windows", "x86_64", status("0.4.0", 1));
    f.add("office", proto::DeviceKind::Client, "windows", "x86_64", ua::Refused{"a person said no"});
    std::vector<std::string> windows{win};
    auto report = co_await update_devices_now(f.admin, windows);
    CO_ASSERT_TRUE(report);
    EXPECT_EQ(report->summary, "1 device updates itself now.");
    EXPECT_TRUE(report->problems.empty());
    EXPECT_EQ(f.computers[0].responder->update_now.load(), 1);
    co_await f.stop();
  });
}

TEST(FleetUpdates, VersionOverviewWithTheNewestReleaseOfEachPlatform) {
  run([](auto) -> Task<void> {
    Fleet f;
    co_await f.start();
    f.s.place("linux-x86_64", 400, false, true);
    f.s.place("macos", 400, false, true);
    std::string nas = f.add("nas", proto::DeviceKind::Agent, "linux", "x86_64", status("0.5.0", 300));
    std::string pi = f.add("pi", proto::DeviceKind::Agent, "linux", "aarch64", status("0.5.0", 300));
    std::string mac = f.add("laptop", proto::DeviceKind::Agent, "macos", "aarch64", status("0.5.400", 400));
    // Releases compare by their builds, whatever the version texts say.
    std::string desk = f.add("desk", proto::DeviceKind::Agent, "linux", "x86_64", status("0.5.0-beta (build 400)", 0));
    std::string ahead = f.add("lab", proto::DeviceKind::Agent, "linux", "x86_64", status("0.6.0", 401));

    ReleaseCache cache;
    auto overview = co_await newest_releases(f.admin, cache, f.s.release_key.public_key(), std::nullopt);
    CO_ASSERT_TRUE(overview);
    EXPECT_FALSE(overview->release_failure);
    std::map<std::string, VersionRow> rows;
    for (const auto& r : overview->rows) rows[r.id] = r;
    EXPECT_EQ(rows[nas].version, "0.5.0 (build 300)");
    EXPECT_EQ(rows[nas].newest, std::optional<std::string>("0.5.400 (build 400)"));
    EXPECT_TRUE(rows[nas].has_update);
    EXPECT_EQ(rows[pi].newest, std::nullopt);  // no release for linux on arm
    EXPECT_EQ(rows[mac].newest, std::optional<std::string>("0.5.400 (build 400)"));
    EXPECT_FALSE(rows[mac].has_update);
    EXPECT_EQ(rows[desk].version, "0.5.0-beta (build 400)");
    EXPECT_FALSE(rows[desk].has_update);
    EXPECT_FALSE(rows[ahead].has_update);

    // Within a minute the platform's newest release is not asked again.
    fs::remove(f.s.updates_dir() / "linux-x86_64.stable");
    std::vector<std::string> only_nas{nas};
    auto again = co_await newest_releases(f.admin, cache, f.s.release_key.public_key(), only_nas);
    CO_ASSERT_TRUE(again);
    CO_ASSERT_EQ(again->rows.size(), 1u);
    EXPECT_EQ(again->rows[0].newest, std::optional<std::string>("0.5.400 (build 400)"));
    ReleaseCache empty;
    auto fresh = co_await newest_releases(f.admin, empty, f.s.release_key.public_key(), only_nas);
    CO_ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->rows.at(0).newest, std::nullopt);
    co_await f.stop();
  });
}

}  // namespace
}  // namespace quorvel::mesh

namespace quorvel::mesh {
namespace {

// The overview is dropped (the page loads again) while its devices are
// being asked: the asks still running end on their own afterwards and
// have to find what they write their answers into.
TEST(FleetUpdates, AnOverviewDroppedWhileItsDevicesAreAskedLeavesTheirAsksSomewhereToAnswer) {
  run([](auto) -> Task<void> {
    Fleet f;
    co_await f.start();
    // More than are asked at once: some asks wait for their turn.
    for (int i = 0; i < 18; ++i)
      f.add(fmt::format("nas{}", i), proto::DeviceKind::Agent, "linux", "x86_64", status("0.5.0", 300), true);
    ReleaseCache cache;
    auto dropped = co_await with_timeout(std::chrono::milliseconds(2500),
                                         newest_releases(f.admin, cache, f.s.release_key.public_key(), std::nullopt));
    EXPECT_FALSE(dropped);
    // The cancelled asks end now, and write what they end with.
    co_await sleep_ms(500);
    co_await f.stop();
  });
}

}  // namespace
}  // namespace quorvel::mesh
