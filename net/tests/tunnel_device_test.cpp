// The tunnel device itself, made in a network namespace of the test's own
// (on a thread of its own, which alone enters it): what its writes take and
// what they refuse. Needs root.

#include "net/system/tunnel_device.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

namespace quorvel::net {
namespace {

// An IPv4 packet of no protocol the kernel answers, between two test
// addresses.
std::vector<std::uint8_t> ipv4_packet() {
  return {0x45, 0, 0, 20, 0, 0, 0x40, 0, 64, 253, 0, 0, 198, 18, 0, 1, 198, 18, 0, 2};
}

TEST(TunnelDevice, WritesCountWhatTheDeviceRefuses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for a network namespace and the tunnel device";
  const std::vector<std::uint8_t> good = ipv4_packet();
  // The device takes only IPv4 and IPv6: it refuses a packet of another
  // version whole.
  std::vector<std::uint8_t> bad = good;
  bad[0] = 0x05;
  struct Case {
    const char* what;
    std::vector<std::vector<std::uint8_t>> packets;
    std::size_t taken;
    std::uint64_t refused;  // in all, since the device was made
  };
  const Case cases[] = {
      {"an IPv4 packet", {good}, 1, 0},
      {"a packet that is not IP", {bad}, 0, 1},
      {"one refused between two taken", {good, bad, good}, 2, 2},
      {"nothing", {}, 0, 2},
  };
  std::string failure;
  std::thread inside([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = "cannot make a network namespace";
      return;
    }
    auto device = TunnelDevice::open("qvtest0");
    if (!device) {
      failure = device.error().text();
      return;
    }
    for (const auto& c : cases) {
      std::vector<std::span<const std::uint8_t>> views(c.packets.begin(), c.packets.end());
      EXPECT_EQ((*device)->write(views), c.taken) << c.what;
      EXPECT_EQ((*device)->refused().packets, c.refused) << c.what;
    }
    EXPECT_EQ((*device)->refused().last, "Invalid argument");
  });
  inside.join();
  ASSERT_EQ(failure, "");
}

}  // namespace
}  // namespace quorvel::net
