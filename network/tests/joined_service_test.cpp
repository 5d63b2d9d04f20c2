// quorvel-network as a member of a real network: the program of this build
// joins with a ticket through its pipe, keeps its watch on the control plane
// of the test world and hears when an admin removes it. No quorvel-net runs
// here, so the private network starts but has no adapter, and is never on.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/tests/temp_dir.hpp"
#include "control/world/world.hpp"
#include "crypto/encoding.hpp"
#include "crypto/endpoint_id.hpp"
#include "ip/net_pipe_client.hpp"
#include "mesh/control/device_removal.hpp"
#include "mesh/control/service_pipe.hpp"
#include "network/run_service.hpp"
#include "network/tests/service_status.hpp"

namespace quorvel::network {
namespace {

namespace fs = std::filesystem;
using namespace quorvel::testing;
using namespace std::chrono_literals;
using testing::status_when;

bool stored_named(World& n, const std::string& name) {
  for (const auto& d : n.stored_devices()) {
    if (d.name == name) return true;
  }
  return false;
}

TEST(JoinedService, JoinsAsItsOwnDeviceAndLeavesWhenAnAdminRemovesIt) {
  run([](auto ex) -> Task<void> {
    World n(ex);
    Office o = co_await office(n);
    TempDir dir;
    const std::string pipe = (dir / "pipe").string();
    auto service = n.start_program("quorvel-network", {"--pipe", pipe, "--net-pipe", (dir / "no-net").string()},
                                   {{"QUORVEL_DEVICE_NAME", "berlin"}});
    const mesh::ServicePipe client{pipe, nullptr};
    auto any = [](const mesh::ServiceStatus&) { return true; };
    auto has_name = [](const mesh::ServiceStatus& s) { return s.dns_name.has_value(); };
    auto no_member = [](const mesh::ServiceStatus& s) { return !s.member; };
    auto before = co_await status_when(client, any);
    CO_ASSERT_TRUE(before);
    EXPECT_FALSE(before->member);
    EXPECT_FALSE(before->on);

    // A sign-in ticket of a person is not the service's.
    const std::string person_ticket = World::text_of(n.ticket_with("qvl-nothing"));
    const ip::NetworkServiceRequest person_join = ip::service_request::Join{person_ticket};
    auto refused = co_await mesh::ask_network_service(client, person_join);
    CO_ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("the network service needs a ticket with a key"), std::string::npos)
        << refused.error().text();

    const std::string ticket = World::text_of(n.ticket(proto::DeviceKind::Client, proto::Role::Member));
    const ip::NetworkServiceRequest join = ip::service_request::Join{ticket};
    auto joined = co_await mesh::ask_service_checked(client, join);
    if (!joined) ADD_FAILURE() << joined.error().text();
    CO_ASSERT_TRUE(joined && *joined);
    const mesh::ServiceStatus& status = **joined;
    CO_ASSERT_TRUE(status.member);
    EXPECT_EQ(status.member->name, "berlin-network");
    EXPECT_EQ(status.control, crypto::format_endpoint_id(n.control_id()));
    EXPECT_TRUE(status.on);
    EXPECT_FALSE(status.ready) << "no quorvel-net runs here";
    EXPECT_TRUE(stored_named(n, "berlin-network"));
    EXPECT_TRUE(fs::exists(service.state / "device.key"));
    EXPECT_TRUE(fs::exists(service.state / "control.toml"));
    EXPECT_FALSE(fs::exists(service.state / "joining"));

    // The running network hears its map: addresses and name, and the
    // adapter's absence as its problem.
    // The map and the link's first report come in either order.
    auto mapped_and_reported = [&](const mesh::ServiceStatus& s) {
      return has_name(s) && s.problem == std::string(ip::net_not_running_text);
    };
    auto mapped = co_await status_when(client, mapped_and_reported);
    CO_ASSERT_TRUE(mapped && mapped->dns_name);
    EXPECT_EQ(mapped->dns_name->substr(0, 15), "berlin-network.");
    EXPECT_TRUE(mapped->addresses);
    EXPECT_TRUE(fs::exists(service.state / "network_map"));
    EXPECT_EQ(mapped->problem, std::string(ip::net_not_running_text));
    // Its membership holds the network's id; the name comes from the
    // control plane's watch.
    EXPECT_EQ(status.member->network, n.network);
    auto named = co_await status_when(client, [](const mesh::ServiceStatus& s) { return s.network_name.has_value(); });
    CO_ASSERT_TRUE(named);
    EXPECT_EQ(named->network_name, std::optional<std::string>("office"));
    // The control plane answers its watch, which the status says.
    auto answered = co_await status_when(client, [](const mesh::ServiceStatus& s) { return s.server_answers == true; });
    CO_ASSERT_TRUE(answered);

    // An admin removes it: without signed rules it leaves the network.
    auto removed = co_await mesh::remove_device(o.alice.client, n.net, "berlin-network");
    if (!removed) ADD_FAILURE() << removed.error().text();
    CO_ASSERT_TRUE(removed);
    auto left = co_await status_when(client, no_member);
    CO_ASSERT_TRUE(left);
    EXPECT_FALSE(left->member);
    EXPECT_EQ(left->problem, std::string(removed_text));
    EXPECT_FALSE(fs::exists(service.state / "control.toml"));
    EXPECT_FALSE(fs::exists(service.state / "device.key"));
    EXPECT_FALSE(fs::exists(service.state / "network_map"));

    auto ran = service.stop();
    EXPECT_EQ(ran.status, 0) << ran.err;
    co_await n.stop();
  });
}

// What the log says of a service that has not joined, of a network that is
// on without quorvel-net, and of the control-plane watch, which stays up
// while the network is quiet for longer than a connection's idle limit.
TEST(JoinedService, SaysWhatItLacksAndKeepsItsWatchWhileNothingHappens) {
  run([](auto ex) -> Task<void> {
    World n(ex);
    TempDir dir;
    const std::string pipe = (dir / "pipe").string();
    auto service = n.start_program("quorvel-network", {"--pipe", pipe, "--net-pipe", (dir / "no-net").string()},
                                   {{"QUORVEL_DEVICE_NAME", "paris"},
                                    {"QUORVEL_LOG", "info,quorvel_network::service=debug,quorvel_mesh::dns=debug"}});
    const mesh::ServicePipe client{pipe, nullptr};
    auto any = [](const mesh::ServiceStatus&) { return true; };
    CO_ASSERT_TRUE(co_await status_when(client, any));
    EXPECT_NE(service.program->err().find("this computer has not joined a network yet: the private network stays off "
                                          "until it joins one"),
              std::string::npos)
        << service.program->err();

    const std::string ticket = World::text_of(n.ticket(proto::DeviceKind::Client, proto::Role::Member));
    const ip::NetworkServiceRequest join = ip::service_request::Join{ticket};
    auto joined = co_await mesh::ask_service_checked(client, join);
    if (!joined) ADD_FAILURE() << joined.error().text();
    CO_ASSERT_TRUE(joined && *joined);
    auto reported = [](const mesh::ServiceStatus& s) {
      return s.dns_name.has_value() && s.problem == std::string(ip::net_not_running_text);
    };
    CO_ASSERT_TRUE(co_await status_when(client, reported));
    const std::string on = service.program->err();
    EXPECT_NE(on.find("the private network is starting"), std::string::npos) << on;
    EXPECT_NE(on.find("the private network has no adapter: " + std::string(ip::net_not_running_text)),
              std::string::npos)
        << on;
    EXPECT_EQ(on.find("the private network is on"), std::string::npos) << "without an adapter it is not on\n" << on;

    // Twice a connection's idle limit without a change in the network.
    co_await real_clock().sleep(75s);
    const std::string later = service.program->err();
    EXPECT_EQ(later.find("no connection to the control plane"), std::string::npos) << later;
    EXPECT_EQ(later.find("waiting for the DNS settings"), std::string::npos) << later;

    auto ran = service.stop();
    EXPECT_EQ(ran.status, 0) << ran.err;
    co_await n.stop();
  });
}

}  // namespace
}  // namespace quorvel::network
