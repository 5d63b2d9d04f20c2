// The control plane's state folder on a disk that fills up (a tmpfs of the
// test's own: needs root): a machine's join, an admin's removal and a
// command beside the running server each say that the control plane's disk
// is full, rather than that its storage failed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/tests/program.hpp"
#include "base/tests/small_disk.hpp"
#include "control/cli/tests/running_server.hpp"
#include "control/server/caller.hpp"
#include "control/world/world.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/join_ticket.hpp"

namespace quorvel::control {
namespace {

using quorvel::testing::Program;
using quorvel::testing::ticket_of;
using quorvel::testing::World;

TEST(ControlRun, AFullDiskIsWhatAJoinARemovalAndACommandAreTold) {
  if (::geteuid() != 0) GTEST_SKIP() << "a tmpfs is mounted only by root";
  quorvel::testing::TempDir dir;
  const quorvel::testing::SmallDisk disk(dir / "disk", "size=4m,mode=0700");
  quorvel::testing::run([&](auto ex) -> Task<void> {
    World world(ex, quorvel::testing::beside_the_program());
    const quorvel::testing::ControlFolder control{dir.path(), disk.path() / "state"};
    auto admin_ticket = ticket_of(control.command({"network", "create", "office"}));
    auto machine_ticket = ticket_of(control.command({"key", "create", "office", "--agent", "--reusable"}));
    CO_ASSERT_TRUE(admin_ticket && machine_ticket);

    Program server = control.server();
    const std::uint16_t port = co_await quorvel::testing::serving_port(server);
    CO_ASSERT_TRUE(port != 0);
    for (auto* t : {&*admin_ticket, &*machine_ticket})
      t->control_addrs = {{}, {p2p::SocketAddr::loopback_v4(port).text()}};
    auto admin = quorvel::testing::direct_device(world, dir / "admin");
    auto nas = quorvel::testing::direct_device(world, dir / "nas");
    for (auto [device, host] : {std::pair{&admin, "admin-laptop"}, std::pair{&nas, "nas"}}) {
      auto in = co_await world.join_with(*device, host == std::string("nas") ? *machine_ticket : *admin_ticket, host);
      if (!in) ADD_FAILURE() << in.error().text();
      CO_ASSERT_TRUE(in);
    }

    disk.fill(disk.path() / "filler");
    const std::string told(server::disk_full_message);
    const auto joined = quorvel::testing::run(
        dir.path(), {"--state-dir", (dir / "machine").string(), "join", mesh::encode_join_ticket(*machine_ticket)},
        {{"QUORVEL_DEVICE_NAME", "build-box"}}, "quorveld");
    EXPECT_EQ(joined.status, 1);
    EXPECT_NE(joined.err.find(told), std::string::npos) << joined.err;
    // Named: g++ 12 destroys a temporary argument of a coroutine twice.
    const proto::ControlRequestKind removal = proto::control_request::RemoveDevice{nas.name};
    auto removed = co_await admin.ask(removal);
    EXPECT_EQ(removed ? std::string("removed") : removed.error().text(), told);
    const auto key = control.command({"key", "create", "office"});
    EXPECT_EQ(key.status, 1);
    EXPECT_TRUE(
        key.err.starts_with("Error: the control plane's disk is full: " + (control.state / "control.db").string()))
        << key.err;

    std::filesystem::remove(disk.path() / "filler");
    co_await quorvel::testing::stop_server(server);
    co_await world.stop();
  });
}

}  // namespace
}  // namespace quorvel::control
