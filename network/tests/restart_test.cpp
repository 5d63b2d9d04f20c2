// quorvel-network restarted while a ping to a machine goes on: stopped as
// its unit stops it, or killed, quorvel-net takes back the tunnel, its
// routes, the nft rules and the name settings as soon as the service is
// gone; started again, the service brings them back and the ping's answers
// resume. The same when quorvel-net itself is killed and started again
// under the running service. The machine is quorveld in a namespace of its
// own, both behind a router. Needs root.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "network/tests/tunnel_world.hpp"

namespace quorvel::network {
namespace {

using namespace quorvel::network::testing;
using namespace std::chrono_literals;

TEST(ServiceRestart, PingsResumeAndNothingStaysBehindWhileTheServiceIsGone) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  quorvel::testing::require_program("ping", "iputils-ping");
  RoutedPair pair;
  net::testing::HelperWorld& computer = pair.computer;
  const std::string before = settled_snapshot(computer);
  ASSERT_TRUE(pair.start());

  InNamespace in_router(pair.router);
  ASSERT_TRUE(in_router.entered());
  run([&](auto ex) -> Task<void> {
    World n(ex, world_at(pair.a + "1"));
    Office o = co_await office(n);
    ComputerService service;
    auto nas = co_await serve_nas_for(n, o, computer, pair.machine, service);
    CO_ASSERT_TRUE(nas);
    const auto ping_program = start_ping(service, computer, nas->v4);
    const Program& ping = *ping_program;
    auto answered = [&](std::size_t count) {
      return net::testing::eventually([&] { return ping_answers(ping) >= count; });
    };
    EXPECT_TRUE(answered(3)) << ping.out() << service.program->err() << nas->daemon->err();

    struct Case {
      const char* what;
      int signal;
    };
    auto ready = [](const mesh::ServiceStatus& s) { return s.ready; };
    auto ms_since = [](std::chrono::steady_clock::time_point t) {
      return static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
    };
    const std::vector<Case> cases = {{"stopped", SIGTERM}, {"killed", SIGKILL}};
    for (const Case& c : cases) {
      service.program->signal(c.signal);
      service.program->wait();
      EXPECT_TRUE(net::testing::eventually([&] { return computer.snapshot() == before; }))
          << c.what << "\nbefore:\n" << before << "\nafter:\n" << computer.snapshot() << "\n" << computer.log();
      const std::size_t gone = ping_answers(ping);
      const auto started = std::chrono::steady_clock::now();
      CO_ASSERT_TRUE(co_await start_service(computer, service));
      const auto up = co_await status_when(service.client, ready);
      EXPECT_TRUE(up && up->ready) << c.what << "\n" << service.program->err();
      EXPECT_TRUE(answered(gone + 3)) << c.what << "\n"
                                      << ping.out() << service.program->err() << nas->daemon->err() << computer.log();
      const long long back_ms = ms_since(started);
      // A restarted service loses a few seconds of traffic at most: some
      // 0.5 s after a stop and 3.6-3.7 s after a kill, the same on a quiet
      // machine and a busy one, as the links' own timers make them; the
      // bound leaves a loaded machine room and stays far below the idle
      // time after which a link that never came back would be given up.
      EXPECT_LT(back_ms, 10000) << c.what << "\n" << service.program->err() << nas->daemon->err();
      std::printf("pings answered again %lld ms after quorvel-network started again (%s)\n", back_ms, c.what);
    }

    // quorvel-net itself killed under the running service: its next start
    // undoes what its journal holds, and the service's link puts it back.
    computer.kill9();
    const std::size_t gone = ping_answers(ping);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(computer.start()) << computer.log();
    EXPECT_TRUE(answered(gone + 3)) << ping.out() << service.program->err() << computer.log();
    std::printf("pings answered again %lld ms after quorvel-net started again\n", ms_since(started));

    ping_program->signal(SIGINT);
    ping_program->wait();
    service.program->signal(SIGTERM);
    EXPECT_EQ(service.program->wait(), 0) << service.program->err();
    nas->daemon->signal(SIGTERM);
    EXPECT_EQ(nas->daemon->wait(), 0) << nas->daemon->err() << pair.machine.log();
    co_await n.stop();
  });
  EXPECT_TRUE(net::testing::eventually([&] { return computer.snapshot() == before; }))
      << "before:\n" << before << "\nafter:\n" << computer.snapshot() << "\n" << computer.log();
  EXPECT_EQ(computer.stop(), 0) << computer.log();
}

// quorvel-network killed again and again while a ping to a machine goes
// on: the machine still holds the link of the killed service when the new
// one's link comes, or gives it up on its own just before or after; either
// way the machine answers again within seconds, never only after a link's
// timeout.
TEST(ServiceRestart, PingsResumeWithinSecondsAfterEveryKill) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  quorvel::testing::require_program("ping", "iputils-ping");
  RoutedPair pair;
  net::testing::HelperWorld& computer = pair.computer;
  ASSERT_TRUE(pair.start());

  InNamespace in_router(pair.router);
  ASSERT_TRUE(in_router.entered());
  run([&](auto ex) -> Task<void> {
    WorldOptions options = world_at(pair.a + "1");
    options.relay = true;
    options.relay_address = pair.a + "1";
    World n(ex, options);
    Office o = co_await office(n);
    ComputerService service;
    auto nas = co_await serve_nas_for(n, o, computer, pair.machine, service);
    CO_ASSERT_TRUE(nas);
    const auto ping_program = start_ping(service, computer, nas->v4);
    const Program& ping = *ping_program;
    const bool answering = net::testing::eventually([&] { return ping_answers(ping) >= 3; });
    EXPECT_TRUE(answering) << ping.out() << service.program->err() << nas->daemon->err();
    CO_ASSERT_TRUE(answering);

    auto ready = [](const mesh::ServiceStatus& s) { return s.ready; };
    std::vector<long long> back;
    for (int kill = 0; kill < 10; ++kill) {
      // The machine's link carries traffic when the service dies.
      const std::size_t before = ping_answers(ping);
      const bool carries = net::testing::eventually([&] { return ping_answers(ping) >= before + 2; });
      EXPECT_TRUE(carries) << ping.out() << service.program->err() << nas->daemon->err();
      CO_ASSERT_TRUE(carries);
      service.program->signal(SIGKILL);
      service.program->wait();
      const std::size_t gone = ping_answers(ping);
      // Started again at once, after the unit's 3 s, and later, up to when
      // the machine gives the old link up on its own and beyond: the new
      // link comes before, beside and after the old one's end.
      co_await real_clock().sleep(std::chrono::seconds(kill));
      const auto started = std::chrono::steady_clock::now();
      CO_ASSERT_TRUE(co_await start_service(computer, service));
      const auto up = co_await status_when(service.client, ready);
      EXPECT_TRUE(up && up->ready) << service.program->err();
      // Asked every 50 ms for 40 s: long enough to see a link wait for its timeout.
      bool answered = false;
      for (int i = 0; i < 800 && !answered; ++i) {
        answered = ping_answers(ping) >= gone + 3;
        if (!answered) co_await real_clock().sleep(50ms);
      }
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      back.push_back(answered ? ms.count() : -1);
      EXPECT_TRUE(answered) << "kill " << kill + 1 << "\n" << service.program->err() << nas->daemon->err();
    }
    std::string shown;
    for (long long ms : back) shown += " " + std::to_string(ms);
    std::printf("pings answered again after each kill of quorvel-network (ms):%s\n", shown.c_str());
    for (long long ms : back) EXPECT_TRUE(ms >= 0 && ms < 5000) << shown << "\n" << nas->daemon->err();

    ping_program->signal(SIGINT);
    ping_program->wait();
    service.program->signal(SIGTERM);
    EXPECT_EQ(service.program->wait(), 0) << service.program->err();
    nas->daemon->signal(SIGTERM);
    EXPECT_EQ(nas->daemon->wait(), 0) << nas->daemon->err() << pair.machine.log();
    co_await n.stop();
  });
  EXPECT_EQ(computer.stop(), 0) << computer.log();
}

}  // namespace
}  // namespace quorvel::network
