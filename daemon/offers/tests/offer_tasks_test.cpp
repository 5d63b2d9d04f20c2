// The offer tasks of a running daemon against a real control plane of the
// test world: what the machine's files offer reaches the control plane,
// and its answers, an admin's refusals among them, end up in the marker
// files that `quorveld subnet list` and `exit status` read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/tests/program.hpp"
#include "control/services/subnet_server.hpp"
#include "control/store/offers.hpp"
#include "control/world/world.hpp"
#include "daemon/offers/exit_offer.hpp"
#include "daemon/offers/exit_offer_tasks.hpp"
#include "daemon/offers/offer_sync.hpp"
#include "daemon/offers/subnet_offer_tasks.hpp"
#include "daemon/offers/subnet_offers.hpp"
#include "daemon/state_files.hpp"
#include "mesh/control/topic.hpp"

namespace quorvel::daemon {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::must;
using quorvel::testing::World;
using quorvel::testing::WorldDevice;

proto::Subnet net(std::string_view text) { return *proto::Subnet::parse(text); }

// Until `pred` holds, checked every 20 ms, at most 20 seconds: a change of
// the files reaches the control plane within about 2 seconds.
Task<bool> within_seconds(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    if (pred()) co_return true;
    if (std::chrono::steady_clock::now() >= until) co_return false;
    co_await p2p::testing::sleep_ms(20);
  }
}

std::vector<std::string> stored_offers(World& world, const proto::EndpointId& machine) {
  auto locked = world.server().lock_store();
  std::vector<std::string> out;
  for (const auto& offer : must(store::store_subnet_offers(locked, world.network)))
    if (offer.machine == machine) out.push_back(offer.subnet.to_string() + (offer.refused ? " refused" : ""));
  return out;
}

bool stored_exit(World& world, const proto::EndpointId& machine) {
  auto locked = world.server().lock_store();
  for (const auto& offer : must(store::store_exit_offers(locked, world.network)))
    if (offer.machine == machine) return true;
  return false;
}

// An admin's refusal, as the admin's device asks it on quorvel/subnet/1.
void refuse(World& world, const WorldDevice& admin, const proto::SubnetRequest& request) {
  auto answer = services::handle_subnet_request(world.server(), admin.id(), request);
  ASSERT_TRUE(answer && std::holds_alternative<proto::subnet_answer::Done>(*answer));
}

bool there(const fs::path& path) { return offer_file_there(path); }

// The control plane's own subnet service, counting the questions it gets.
class CountingSubnets final : public p2p::ProtocolHandler {
 public:
  CountingSubnets(server::ControlServer server, std::shared_ptr<std::atomic<int>> asked)
      : inner_(std::move(server)), asked_(std::move(asked)) {}
  Task<void> accept(std::shared_ptr<p2p::Connection> conn) override {
    ++*asked_;
    co_await inner_.accept(std::move(conn));
  }

 private:
  services::SubnetServer inner_;
  std::shared_ptr<std::atomic<int>> asked_;
};

quorvel::testing::WorldOptions counting(const std::shared_ptr<std::atomic<int>>& asked) {
  quorvel::testing::WorldOptions options;
  options.handlers.emplace_back(std::string(services::subnet_protocol), [asked](World& world) {
    return std::make_shared<CountingSubnets>(world.server(), asked);
  });
  return options;
}

// Longer than a pass of the watcher: what the tasks would send by now is sent.
Task<void> a_pass() { co_await p2p::testing::sleep_ms(2500); }

TEST(OfferTasks, TheSubnetOffersReachTheControlPlaneAndItsRefusalsTheFile) {
  quorvel::testing::run([](boost::asio::any_io_executor ex) -> Task<void> {
    auto asked = std::make_shared<std::atomic<int>>(0);
    World world(ex, counting(asked));
    world.add_person("alice@example.com", proto::Role::Admin, "Alice");
    auto alice = co_await world.join_app("alice@example.com", "alice-laptop");
    auto nas = co_await world.join_machine("nas");
    const fs::path refused = nas.state / "subnet_refused";
    auto tasks = co_await mesh::task_group_here();
    auto offered = load_subnet_offers(nas.state, nas.client, *tasks);
    co_await a_pass();
    EXPECT_EQ(asked->load(), 0) << "a machine that offers nothing tells nobody";

    EXPECT_TRUE(offer_subnet(nas.state, net("10.1.0.0/16")));
    const bool told = co_await within_seconds([&] { return there(refused); });
    EXPECT_TRUE(told);
    EXPECT_EQ(stored_offers(world, nas.id()), std::vector<std::string>{"10.1.0.0/16"});
    EXPECT_EQ(asked->load(), 1);
    EXPECT_EQ(offered.get(), std::vector<proto::Subnet>{net("10.1.0.0/16")});
    // Nothing refused: the file holds its comment line alone.
    EXPECT_EQ(quorvel::testing::file_text(refused), "# An admin said no to these.\n");

    // The next offer hears of the admin's refusal.
    refuse(world, alice, proto::subnet_request::Refuse{nas.id(), net("10.1.0.0/16")});
    EXPECT_TRUE(offer_subnet(nas.state, net("192.168.5.0/24")));
    const bool heard = co_await within_seconds([&] {
      auto list = read_refused_subnets(nas.state);
      return list && *list == std::vector<proto::Subnet>{net("10.1.0.0/16")};
    });
    EXPECT_TRUE(heard) << quorvel::testing::file_text(refused);
    EXPECT_EQ(stored_offers(world, nas.id()), (std::vector<std::string>{"10.1.0.0/16 refused", "192.168.5.0/24"}));

    // A file that is not a list offers nothing, until it is mended.
    std::ofstream(nas.state / "subnet_offers") << "10.1.0.0/x\n";
    const bool nothing = co_await within_seconds([&] { return stored_offers(world, nas.id()).empty(); });
    EXPECT_TRUE(nothing) << ::testing::PrintToString(stored_offers(world, nas.id()));
    const bool forgotten = co_await within_seconds([&] { return !there(refused); });
    EXPECT_TRUE(forgotten) << "the control plane was told that nothing is offered";
    EXPECT_TRUE(offered.get().empty());
    const int told_so_far = asked->load();
    co_await a_pass();
    EXPECT_EQ(asked->load(), told_so_far) << "nothing offered, and the control plane knows it";

    tasks->close();
    co_await tasks->join();
    co_await world.stop();
  });
}

TEST(OfferTasks, TheExitOfferLeavesOneMarkerForTheControlPlanesAnswer) {
  quorvel::testing::run([](boost::asio::any_io_executor ex) -> Task<void> {
    World world(ex);
    world.add_person("alice@example.com", proto::Role::Admin, "Alice");
    auto alice = co_await world.join_app("alice@example.com", "alice-laptop");
    auto nas = co_await world.join_machine("nas");
    const fs::path known = nas.state / "exit_known";
    const fs::path said_no = nas.state / "exit_refused";
    auto tasks = co_await mesh::task_group_here();
    auto offered = start_exit_offer(nas.state, nas.client, *tasks);
    EXPECT_FALSE(offered.get());

    EXPECT_TRUE(offer_exit(nas.state));
    const bool told = co_await within_seconds([&] { return there(known); });
    EXPECT_TRUE(told);
    EXPECT_FALSE(there(said_no));
    EXPECT_TRUE(stored_exit(world, nas.id()));
    EXPECT_TRUE(offered.get());

    // Withdrawn: the control plane hears it, and neither marker stays.
    refuse(world, alice, proto::subnet_request::RefuseExit{nas.id()});
    EXPECT_TRUE(withdraw_exit(nas.state));
    const bool withdrawn = co_await within_seconds([&] { return !there(known) && !there(said_no); });
    EXPECT_TRUE(withdrawn);
    EXPECT_FALSE(stored_exit(world, nas.id()));

    // Offered again: the admin's refusal stands, and the markers say so.
    EXPECT_TRUE(offer_exit(nas.state));
    const bool refused = co_await within_seconds([&] { return there(said_no); });
    EXPECT_TRUE(refused);
    EXPECT_FALSE(there(known));

    tasks->close();
    co_await tasks->join();
    co_await world.stop();
  });
}

TEST(OfferTasks, FailuresInARowWaitLongerUpToFiveMinutes) {
  using std::chrono::milliseconds;
  const std::vector<std::pair<std::uint32_t, milliseconds>> table{
      {0, milliseconds(500)},  {1, milliseconds(1000)}, {2, milliseconds(2000)},   {3, milliseconds(4000)},
      {4, milliseconds(8000)}, {8, milliseconds(8000)}, {9, milliseconds(300000)}, {UINT32_MAX, milliseconds(300000)}};
  for (const auto& [failures, wait] : table) EXPECT_EQ(offer_retry_delay(failures), wait) << failures;
}

}  // namespace
}  // namespace quorvel::daemon
