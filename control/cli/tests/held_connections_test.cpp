// `quorvel-control run` beside members that hold connections of
// quorvel/control/4 open and send nothing on them but keep-alives: a member
// holds no more than a device needs, and the server's memory what that
// costs; with the refused ones asked for again at once, an admin's requests
// are answered in their time.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "base/tests/program.hpp"
#include "base/tests/resident.hpp"
#include "control/server/control_server.hpp"
#include "control/cli/tests/running_server.hpp"
#include "control/world/world.hpp"

namespace quorvel::control {
namespace {

using quorvel::testing::direct_device;
using quorvel::testing::eventually;
using quorvel::testing::Program;
using quorvel::testing::ticket_of;
using quorvel::testing::World;
using quorvel::testing::WorldDevice;

constexpr int members = 3;
// A member stops asking for more once one is refused, or at this many.
constexpr int most_asked = 300;
// What one device holds at once, on all protocols together: a machine four
// watches, an app some ten beside the questions its pages ask at once; and
// room to spare for them, but no more.
constexpr int device_places = 32;
// What a member that holds what a device needs may cost the server's memory
// at most: some 170 KiB a connection, and room to spare. A member that held
// 256 connections, as each could, cost some 43 MiB.
constexpr long kib_per_member = 16 * 1024;
// Places that members ask for again as soon as they are refused, while an
// admin asks the control plane a question now and then.
constexpr int flood_places = 100;
constexpr int admin_questions = 5;

p2p::ConnectOptions idle_options() {
  p2p::ConnectOptions options;
  options.connection = p2p::ConnectionOptions{};
  options.connection->keep_alive = std::chrono::seconds(5);
  return options;
}

// Connections of one member that send nothing but keep-alives, opened one
// after the other until the server refuses one (it closes it at once).
Task<void> hold_all_it_may(std::shared_ptr<p2p::Endpoint> endpoint, proto::EndpointId control,
                           std::vector<std::shared_ptr<p2p::Connection>>& held, std::atomic<int>& done) {
  while (held.size() < most_asked) {
    auto conn = co_await endpoint->connect(control, std::string(server::control_protocol), idle_options());
    if (!conn) break;
    held.push_back(std::move(*conn));
    co_await p2p::testing::sleep_ms(10);
    if (held.back()->close_reason()) break;
  }
  ++done;
}

int still_open(const std::vector<std::shared_ptr<p2p::Connection>>& held) {
  return static_cast<int>(
      std::count_if(held.begin(), held.end(), [](const auto& c) { return !c->close_reason(); }));
}

// One place of a flood: asked for again as soon as it ends or is refused.
Task<void> keep_asking(std::shared_ptr<p2p::Endpoint> endpoint, proto::EndpointId control,
                       std::shared_ptr<std::atomic<bool>> stop) {
  while (!*stop) {
    auto conn = co_await endpoint->connect(control, std::string(server::control_protocol), idle_options());
    if (conn) (void)co_await (*conn)->closed();
    co_await p2p::testing::sleep_ms(20);
  }
}

TEST(ControlRun, MembersHoldingIdleConnectionsGetWhatADeviceNeedsAndAnAdminIsAnswered) {
  quorvel::testing::TempDir dir;
  quorvel::testing::run([&](auto ex) -> Task<void> {
    World world(ex, quorvel::testing::beside_the_program());
    const quorvel::testing::ControlFolder control{dir.path(), dir / "state"};
    auto admin_ticket = ticket_of(control.command({"network", "create", "office"}));
    auto member_ticket = ticket_of(control.command({"key", "create", "office", "--reusable"}));
    CO_ASSERT_TRUE(admin_ticket && member_ticket);

    Program server = control.server();
    const std::uint16_t port = co_await quorvel::testing::serving_port(server);
    CO_ASSERT_TRUE(port != 0);
    for (auto* t : {&*admin_ticket, &*member_ticket})
      t->control_addrs = {{}, {p2p::SocketAddr::loopback_v4(port).text()}};

    auto admin = direct_device(world, dir / "admin");
    auto joined = co_await world.join_with(admin, *admin_ticket, "admin-laptop");
    if (!joined) ADD_FAILURE() << joined.error().text();
    CO_ASSERT_TRUE(joined);
    std::vector<WorldDevice> crowd;
    for (int m = 0; m < members; ++m) {
      crowd.push_back(direct_device(world, dir / ("member-" + std::to_string(m))));
      auto in = co_await world.join_with(crowd.back(), *member_ticket, "member-" + std::to_string(m));
      if (!in) ADD_FAILURE() << in.error().text();
      CO_ASSERT_TRUE(in);
    }
    co_await p2p::testing::sleep_ms(500);
    const long quiet = quorvel::testing::resident_kib(server.pid());

    // Each member holds what it may at once.
    std::vector<int> holding;
    std::vector<std::vector<std::shared_ptr<p2p::Connection>>> held(members);
    std::atomic<int> done{0};
    for (int m = 0; m < members; ++m) {
      crowd[m].endpoint->add_addresses(admin_ticket->control, {p2p::SocketAddr::loopback_v4(port)});
      boost::asio::co_spawn(ex, hold_all_it_may(crowd[m].endpoint, admin_ticket->control, held[m], done),
                            boost::asio::detached);
    }
    CO_ASSERT_TRUE(co_await eventually([&] { return done == members; }));
    co_await p2p::testing::sleep_ms(1000);
    for (const auto& h : held) holding.push_back(still_open(h));
    const long busy = quorvel::testing::resident_kib(server.pid());

    // Beside them, the members' refused connections come again at once
    // while an admin asks its questions.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    for (auto& member : crowd)
      for (int i = 0; i < flood_places; ++i)
        boost::asio::co_spawn(ex, keep_asking(member.endpoint, admin_ticket->control, stop), boost::asio::detached);
    co_await p2p::testing::sleep_ms(1000);
    std::chrono::steady_clock::duration slowest{};
    const proto::ControlRequestKind list = proto::control_request::ListDevices{};
    for (int q = 0; q < admin_questions; ++q) {
      const auto asked = std::chrono::steady_clock::now();
      auto listed = co_await admin.ask(list);
      slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
      EXPECT_TRUE(listed) << (listed ? "" : listed.error().text());
      co_await p2p::testing::sleep_ms(300);
    }
    const long flooded = quorvel::testing::resident_kib(server.pid());
    *stop = true;
    std::fprintf(stderr,
                 "quorvel-control: resident %ld KiB quiet, %ld KiB with members holding %d, %d and %d connections, "
                 "%ld KiB with their refused ones asked for again at once; the admin's slowest answer beside "
                 "them in %.0f ms\n",
                 quiet, busy, holding[0], holding[1], holding[2], flooded,
                 std::chrono::duration<double, std::milli>(slowest).count());
    // Each holds what a device may, and the server (not the member's own
    // bound) refused the next one with 429.
    for (int m = 0; m < members; ++m) {
      EXPECT_EQ(holding[m], device_places) << "member " << m;
      CO_ASSERT_FALSE(held[m].empty());
      const auto refused = held[m].back()->close_reason();
      EXPECT_TRUE(refused && refused->code == server::too_many_connections_code)
          << "member " << m << ": " << (refused ? refused->text() : "its last connection is open");
    }
    // Some 50 ms beside the flood (5 ms quiet).
    EXPECT_LT(slowest, std::chrono::seconds(5));
    if (quorvel::testing::resident_size_tells_holdings)
      EXPECT_LT(busy - quiet, members * kib_per_member) << quiet << " KiB quiet, " << busy << " KiB busy";

    EXPECT_TRUE(server.running()) << server.err();
    co_await quorvel::testing::stop_server(server);
    co_await world.stop();
  });
}

}  // namespace
}  // namespace quorvel::control
