// `quorveld run` ends at SIGTERM without waiting on its network: here in a
// namespace with loopback only, where neither its control plane nor its
// relay answers, both while it still waits for a relay before its banner and
// once it serves.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "daemon/run/tests/served_machine.hpp"
#include "p2p/tests/netns.hpp"

namespace quorvel::daemon::testing {
namespace {

using p2p::testing::run;
using Clock = std::chrono::steady_clock;

// How long a stop may take here. It takes some 20 ms on a quiet machine;
// the bound leaves room for a loaded one and for a sanitizer build's check
// at exit, and still fails the wait for a relay that held a stop for 13 s.
constexpr auto stop_limit = std::chrono::seconds(3);

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(QuorveldStop, EndsAtSigtermWithoutWaitingOnANetworkWhereNothingAnswers) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for a network namespace";
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    const p2p::testing::Netns alone("stop");
    const std::vector<std::string> in_namespace{"/usr/sbin/ip", "netns", "exec", alone.name()};
    for (const bool serving : {false, true}) {
      const char* what = serving ? "serving" : "waiting for a relay";
      const auto started = Clock::now();
      auto machine =
          co_await serve_machine(world, co_await world.join_machine(serving ? "nas" : "db"), {}, {}, in_namespace);
      const auto banner = [&] { return machine.program->out().find(" serving as ") != std::string::npos; };
      if (serving) {
        const bool served = co_await eventually(banner);
        EXPECT_TRUE(served) << what << "\n" << machine.err();
        std::printf("the banner came %.2f s after the start\n", secs(Clock::now() - started));
      } else {
        // In the wait for a relay that cannot be reached.
        co_await sleep_ms(1000);
        EXPECT_FALSE(banner()) << what << "\n" << machine.program->out();
      }
      const auto stopping = Clock::now();
      const int status = co_await machine.stop(SIGTERM);
      const auto took = Clock::now() - stopping;
      EXPECT_EQ(status, 0) << what << "\n" << machine.err();
      std::printf("%s, it ended %.3f s after SIGTERM\n", what, secs(took));
      EXPECT_LT(took, stop_limit) << what << "\n" << machine.err();
      EXPECT_EQ(banner(), serving) << what << "\n" << machine.program->out();
    }
    co_await world.stop();
  });
}

}  // namespace
}  // namespace quorvel::daemon::testing
