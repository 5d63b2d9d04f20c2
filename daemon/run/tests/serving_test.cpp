// `quorveld run` as a process against the test world: it comes online at
// the control plane, admits peers in the order permission, count, proof,
// follows the network's access rules and ends on SIGTERM.

#include <gtest/gtest.h>

#include "control/server/control_server.hpp"
#include "control/store/rules.hpp"
#include "daemon/run/tests/served_machine.hpp"
#include "daemon/state_files.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/rules/draft.hpp"
#include "mesh/rules/next_version.hpp"

namespace quorvel::daemon::testing {
namespace {

using p2p::testing::run;
using quorvel::testing::Office;
using quorvel::testing::office;

constexpr std::string_view plain_agent = "quorvel/agent/4";

TEST(QuorveldRun, ComesOnlineWithinTwoSecondsAndEndsOnSigtermWithStatusZero) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    auto machine = co_await serve_machine(world, co_await world.join_machine("nas"));
    const auto started = std::chrono::steady_clock::now();
    CO_ASSERT_TRUE(co_await until_online(world, machine));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << machine.err();

    const auto stopping = std::chrono::steady_clock::now();
    const int status = co_await machine.stop();
    EXPECT_EQ(status, 0) << machine.err();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2));
    EXPECT_NE(machine.program->out().find("serving as " + hex(machine.id())), std::string::npos);
    co_await world.stop();
  });
}

TEST(QuorveldRun, APeerWithoutPermissionIsClosedWith403AndRecordedAsRejected) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    auto machine = co_await serve_machine(world, co_await world.join_machine("nas"));
    CO_ASSERT_TRUE(co_await until_online(world, machine));

    WorldDevice stranger = world.device();
    EXPECT_EQ(co_await refusal_of(*stranger.endpoint, machine.id(), std::string(plain_agent)),
              "closed by peer: unauthorized (code 403)");
    EXPECT_TRUE(co_await eventually([&] { return machine.has_record("\"Rejected\"", hex(stranger.id())); }))
        << machine.err();
    EXPECT_NE(machine.err().find("rejected untrusted peer"), std::string::npos);
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

TEST(QuorveldRun, The97thConnectionOfAPeerIsRefusedWith429AndOneMoreFitsAfterOneEnds) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    WorldDevice peer = world.device();
    auto machine = co_await serve_machine(world, co_await world.join_machine("nas"), [&](const auto& state) {
      if (!add_trusted_peer(state, peer.id())) throw std::runtime_error("trusted_peers");
    });
    CO_ASSERT_TRUE(co_await until_online(world, machine));

    std::vector<std::shared_ptr<p2p::Connection>> open;
    for (int i = 0; i < 96; ++i) {
      auto conn = co_await peer.endpoint->connect(machine.id(), std::string(plain_agent));
      CO_ASSERT_TRUE(conn.has_value());
      open.push_back(*conn);
    }
    // Each of them is served: the last one answers a question.
    auto info = co_await ask_agent(*open.back(), proto::agent_request::Info{});
    CO_ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(std::holds_alternative<proto::agent_answer::Info>(*info));

    EXPECT_EQ(co_await refusal_of(*peer.endpoint, machine.id(), std::string(plain_agent)),
              "closed by peer: too many connections (code 429)");
    EXPECT_FALSE(open.front()->close_reason()) << "the first 96 stay open";

    open.front()->close(0, "done");
    co_await open.front()->closed();
    open.erase(open.begin());
    bool admitted = false;
    for (int tries = 0; tries < 100 && !admitted; ++tries) {
      auto again = co_await peer.endpoint->connect(machine.id(), std::string(plain_agent));
      CO_ASSERT_TRUE(again.has_value());
      auto answer = co_await ask_agent(**again, proto::agent_request::Info{});
      admitted = answer.has_value();
      if (admitted) open.push_back(*again);
      else co_await sleep_ms(20);  // the daemon counts the closed one down when it sees the close
    }
    EXPECT_TRUE(admitted);
    for (auto& c : open) c->close(0, "done");
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

TEST(QuorveldRun, APeerThatLosesItsAccessAtTheControlPlaneIsDisconnectedAndRecordedAsRevoked) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    Office o = co_await office(world);
    auto machine = co_await serve_machine(world, std::move(o.nas));
    CO_ASSERT_TRUE(co_await until_online(world, machine));

    // Carol's laptop may do everything here while the network allows all.
    std::shared_ptr<p2p::Connection> conn;
    for (int tries = 0; tries < 200 && !conn; ++tries) {
      auto c = co_await o.carol.endpoint->connect(machine.id(), std::string(plain_agent));
      CO_ASSERT_TRUE(c.has_value());
      if (auto info = co_await ask_agent(**c, proto::agent_request::Info{}); info) conn = *c;
      else co_await sleep_ms(50);  // the access list is not there yet
    }
    CO_ASSERT_TRUE(conn != nullptr);

    // The network's one rule goes: nobody may do anything here any more.
    {
      auto locked = world.server().lock_store();
      const auto rules = store::store_rules(locked, world.network);
      CO_ASSERT_TRUE(rules.has_value());
      for (const auto& rule : *rules) CO_ASSERT_TRUE(store::store_remove_rule(locked, world.network, rule.id).has_value());
    }
    server::announce_change(world.server(), world.network);
    auto reason = co_await closed_within(*conn);
    CO_ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(reason->code, 403u);
    EXPECT_EQ(reason->reason, "unauthorized");
    EXPECT_TRUE(co_await eventually([&] { return machine.has_record("\"Revoked\"", hex(o.carol.id())); }))
        << machine.err();
    EXPECT_NE(machine.err().find("access revoked; disconnecting"), std::string::npos);
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

}  // namespace
}  // namespace quorvel::daemon::testing
