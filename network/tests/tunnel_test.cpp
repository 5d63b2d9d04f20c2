// quorvel-network on a computer of its own: a network namespace with the
// real `quorvel-net run` of this build, reached from the test world's
// control plane over a veth pair. The service joins with a ticket, brings
// the tunnel up with its private addresses through quorvel-net's pipe as the
// Client, and when it stops no tunnel, route or nft rule stays behind.
// Needs root.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/tests/program.hpp"
#include "base/tests/temp_dir.hpp"
#include "control/world/world.hpp"
#include "mesh/control/service_pipe.hpp"
#include "net/tests/helper_world.hpp"
#include "p2p/tests/netns.hpp"

namespace quorvel::network {
namespace {

namespace fs = std::filesystem;
using namespace quorvel::testing;
using namespace std::chrono_literals;

template <class Done>
Task<std::optional<mesh::ServiceStatus>> status_when(const mesh::ServicePipe& pipe, Done done, Duration limit = 30s) {
  std::optional<mesh::ServiceStatus> last;
  const auto until = real_clock().steady_now() + limit;
  while (real_clock().steady_now() < until) {
    auto asked = co_await mesh::service_state(pipe);
    if (asked && *asked) {
      last = **asked;
      if (done(*last)) co_return last;
    }
    co_await real_clock().sleep(100ms);
  }
  co_return last;
}

// The calling thread in another network namespace until it goes; threads
// started meanwhile stay there.
class InNamespace {
 public:
  explicit InNamespace(const p2p::testing::Netns& ns) : home_(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
    const int fd = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~InNamespace() {
    if (home_ >= 0) {
      (void)::setns(home_, CLONE_NEWNET);
      ::close(home_);
    }
  }
  bool entered() const { return entered_; }

 private:
  int home_ = -1;
  bool entered_ = false;
};

TEST(ServiceTunnel, BringsTheTunnelUpWithItsAddressesAndLeavesNothingWhenItStops) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  const int pid = ::getpid();
  const std::string subnet = "10." + std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(pid & 0xFF) + ".";
  p2p::testing::Netns router("router");
  net::testing::HelperWorld computer("pc");
  p2p::testing::link(router, "r0", subnet + "1/30", computer.ns(), "eth0", subnet + "2/30");
  // The kernel finishes eth0's link-local address first, so that only what
  // the service and quorvel-net do differs from this.
  ASSERT_TRUE(net::testing::eventually([&] {
    return computer.in_ns("ip -6 route show dev eth0").find("fe80::/64") != std::string::npos &&
           computer.in_ns("ip -6 addr show dev eth0").find("tentative") == std::string::npos;
  }));
  const std::string before = computer.snapshot();
  ASSERT_TRUE(computer.start()) << computer.log();

  InNamespace in_router(router);
  ASSERT_TRUE(in_router.entered());
  run([&](auto ex) -> Task<void> {
    WorldOptions options;
    options.relay = false;
    p2p::EndpointOptions control;
    control.bind = must(p2p::SocketAddr::parse(subnet + "1:0"));
    options.control_endpoint = control;
    World n(ex, options);
    (void)co_await office(n);

    TempDir dir;
    const fs::path pipe = dir / "pipe";
    const fs::path state = dir / "state";
    Program service(dir.path(),
                    {"netns", "exec", computer.ns().name(), program_path("quorvel-network").string(), "--state-dir",
                     state.string(), "--pipe", pipe.string(), "--net-pipe", computer.pipe().string()},
                    {{"QUORVEL_DEVICE_NAME", "laptop"}}, "/usr/sbin/ip");
    const mesh::ServicePipe client{pipe.string(), nullptr};
    auto any = [](const mesh::ServiceStatus&) { return true; };
    auto started = co_await status_when(client, any);
    CO_ASSERT_TRUE(started);

    const std::string ticket = World::text_of(n.ticket(proto::DeviceKind::Client, proto::Role::Member));
    const ip::NetworkServiceRequest join = ip::service_request::Join{ticket};
    auto joined = co_await mesh::ask_service_checked(client, join);
    if (!joined) ADD_FAILURE() << joined.error().text() << "\n" << service.err();
    CO_ASSERT_TRUE(joined && *joined);

    auto ready = [](const mesh::ServiceStatus& s) { return s.ready; };
    auto up = co_await status_when(client, ready);
    CO_ASSERT_TRUE(up);
    EXPECT_TRUE(up->ready) << up->problem.value_or("") << "\n" << service.err() << computer.log();
    CO_ASSERT_TRUE(up->addresses);
    EXPECT_EQ(up->problem, std::nullopt);
    EXPECT_TRUE(up->here);
    EXPECT_TRUE(up->machine);
    // The tunnel carries the private IPv6 address the status shows.
    const std::string v6 = up->addresses->v6.to_string();
    const std::string addrs = computer.in_ns("ip -6 addr show dev quorvel0");
    EXPECT_NE(addrs.find(v6), std::string::npos) << v6 << "\n" << addrs;

    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0) << service.err();
    co_await n.stop();
  });
  // quorvel-net takes back what it did for the service once it left.
  EXPECT_TRUE(net::testing::eventually([&] { return computer.snapshot() == before; }))
      << "before:\n" << before << "\nafter:\n" << computer.snapshot() << "\n" << computer.log();
  EXPECT_EQ(computer.stop(), 0) << computer.log();
}

}  // namespace
}  // namespace quorvel::network
