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
      // A restarted service loses a few seconds of traffic at most.
      EXPECT_LT(back_ms, 5000) << c.what << "\n" << service.program->err() << nas->daemon->err();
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

}  // namespace
}  // namespace quorvel::network
