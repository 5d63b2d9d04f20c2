// The first packets to a machine once the computer's private network comes
// up: quorvel-network is turned off and on again through its pipe while a
// program keeps trying to open a TCP connection to the machine; its first
// try that leaves (the computer has no route there but the tunnel's) has to
// get through at once, on a path of a few veths, not after its first
// packet was lost and sent again a second later. The machine is quorveld in
// a namespace of its own, both behind a router that holds the world's
// control plane and relay. Needs root.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "network/tests/tunnel_world.hpp"

namespace quorvel::network {
namespace {

using namespace quorvel::network::testing;

// Tries to connect to host:port until a try leaves this computer (one that
// finds no route is tried again 10 ms later); prints how many milliseconds
// that try took to connect, or "failed" and why.
constexpr const char* first_connect_script =
    "import errno, socket, sys, time\n"
    "end = time.time() + 60\n"
    "while time.time() < end:\n"
    "  s = socket.socket()\n"
    "  s.settimeout(10)\n"
    "  start = time.time()\n"
    "  try:\n"
    "    s.connect((sys.argv[1], int(sys.argv[2])))\n"
    "  except OSError as e:\n"
    "    if e.errno in (errno.ENETUNREACH, errno.EHOSTUNREACH):\n"
    "      s.close()\n"
    "      time.sleep(0.01)\n"
    "      continue\n"
    "    print('failed', e, flush=True)\n"
    "    sys.exit(1)\n"
    "  print(round((time.time() - start) * 1000), flush=True)\n"
    "  sys.exit(0)\n"
    "print('failed: no route all along', flush=True)\n";

TEST(FirstPackets, TheFirstConnectionOnceThePrivateNetworkIsUpGetsThroughWithoutWaiting) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  quorvel::testing::require_program("python3", "python3");
  RoutedPair pair;
  // Only the world's and the machine's networks have routes: a packet for
  // the private network finds none before the tunnel's.
  pair.computer.ns().sh("ip route del default && ip route add " + pair.b + "0/30 via " + pair.a + "1");
  TempDir pages;
  auto served = address_teller(pair.machine.ns(), pages.path(), "nas", 8080);
  ASSERT_TRUE(pair.start());
  InNamespace in_router(pair.router);
  ASSERT_TRUE(in_router.entered());
  run([&](auto ex) -> Task<void> {
    // The control plane and relay on the router, as machines have them.
    WorldOptions options = world_at(pair.a + "1");
    options.relay = true;
    options.relay_address = pair.a + "1";
    World n(ex, options);
    Office o = co_await office(n);
    ComputerService service;
    auto nas = co_await serve_nas_for(n, o, pair.computer, pair.machine, service);
    CO_ASSERT_TRUE(nas);
    auto ask = [&](ip::NetworkServiceRequest request) -> Task<bool> {
      auto answered = co_await mesh::ask_service_checked(service.client, request);
      co_return answered&&* answered;
    };
    // nas learns of the rule from its own watch, a moment after the computer.
    const std::string reached = "hello from nas, you are ";
    const bool ready = net::testing::eventually(
        [&] { return pair.computer.in_ns("curl -s -m 2 http://" + nas->v4 + ":8080/").starts_with(reached); });
    CO_ASSERT_TRUE(ready);
    std::vector<long> took;
    for (int trial = 0; trial < 10; ++trial) {
      CO_ASSERT_TRUE(co_await ask(ip::service_request::TurnOff{}));
      CO_ASSERT_TRUE(co_await status_when(service.client, [](const mesh::ServiceStatus& s) { return !s.on; }));
      Program connecting(
          service.dir.path(),
          {"netns", "exec", pair.computer.ns().name(), "python3", "-c", first_connect_script, nas->v4, "8080"}, {},
          "/usr/sbin/ip");
      CO_ASSERT_TRUE(co_await ask(ip::service_request::TurnOn{}));
      const int status = co_await run_blocking([&] { return connecting.wait(); });
      EXPECT_EQ(status, 0) << connecting.out() << connecting.err() << service.program->err();
      took.push_back(status == 0 ? std::stol(connecting.out()) : 100'000);
    }
    std::string shown;
    for (long t : took) shown += " " + std::to_string(t);
    std::printf("the first connection after the network came up took (ms):%s\n", shown.c_str());
    // A first packet lost is sent again after the kernel's first
    // retransmission time, a second: every try that connects sooner had its
    // first packet through (a few to tens of milliseconds here).
    EXPECT_TRUE(std::all_of(took.begin(), took.end(), [](long t) { return t < 1000; })) << shown;

    service.program->signal(SIGTERM);
    EXPECT_EQ(service.program->wait(), 0) << service.program->err();
    nas->daemon->signal(SIGTERM);
    EXPECT_EQ(nas->daemon->wait(), 0) << nas->daemon->err();
    co_await n.stop();
  });
  EXPECT_EQ(pair.computer.stop(), 0) << pair.computer.log();
}

}  // namespace
}  // namespace quorvel::network
