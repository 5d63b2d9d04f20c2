// The tunnel device itself, made in a network namespace of the test's own
// (on a thread of its own, which alone enters it): what its writes take and
// what they refuse. Needs root.

#include "net/system/tunnel_device.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "ip/packet.hpp"
#include "net/system_command.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace quorvel::net {
namespace {

// An IPv4 packet of no protocol the kernel answers, between two test
// addresses.
std::vector<std::uint8_t> ipv4_packet() {
  return {0x45, 0, 0, 20, 0, 0, 0x40, 0, 64, 253, 0, 0, 198, 18, 0, 1, 198, 18, 0, 2};
}

// The tunnel qvtest0 with the address 198.18.0.1/24, in a network namespace
// that the calling thread enters alone; null, with `failure` said, when a
// step fails.
std::shared_ptr<TunnelDevice> addressed_tunnel(std::string& failure) {
  if (::unshare(CLONE_NEWNET) != 0) {
    failure = "cannot make a network namespace";
    return nullptr;
  }
  auto device = TunnelDevice::open("qvtest0");
  if (!device) {
    failure = device.error().text();
    return nullptr;
  }
  if (auto added = run_system_command("ip", {"addr", "add", "198.18.0.1/24", "dev", "qvtest0"}); !added) {
    failure = added.error().text();
    return nullptr;
  }
  return std::move(*device);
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

// A program's UDP send of many datagrams at once (UDP_SEGMENT) reaches the
// tunnel as one large packet where the kernel can hand it over so, and as
// many where it cannot: either way the owner takes every datagram, whole,
// with its own header and checksum, in order.
TEST(TunnelDevice, ReadsHandOverEachDatagramOfALargeSendInOrder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for a network namespace and the tunnel device";
  constexpr std::size_t cut = 1000;
  struct Case {
    std::size_t bytes;
    std::size_t datagrams;
  };
  const Case cases[] = {{cut, 1}, {10 * cut + 1, 11}, {40 * cut, 40}};
  std::string failure;
  std::thread inside([&] {
    auto device = addressed_tunnel(failure);
    if (!device) return;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::vector<std::uint8_t>> taken;
    std::map<proto::IpAddr, TunnelDevice::Sink> owners;
    owners[proto::IpAddr::v4({198, 18, 0, 1})] = TunnelDevice::Sink{[&](std::span<const std::uint8_t> packet) {
                                                                      std::lock_guard lock(mutex);
                                                                      taken.emplace_back(packet.begin(), packet.end());
                                                                      arrived.notify_all();
                                                                    },
                                                                    {}};
    device->set_owners(std::move(owners));
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, "198.18.0.1", &from.sin_addr);
    sockaddr_in to = from;
    ::inet_pton(AF_INET, "198.18.0.2", &to.sin_addr);
    to.sin_port = htons(9);
    int size = static_cast<int>(cut);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, sizeof size) != 0) {
      failure = "cannot send datagrams in one go";
      ::close(fd);
      return;
    }
    for (const auto& c : cases) {
      std::vector<std::uint8_t> sent(c.bytes);
      for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 13 + i / 256);
      {
        std::lock_guard lock(mutex);
        taken.clear();
      }
      ASSERT_EQ(::sendto(fd, sent.data(), sent.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(sent.size()));
      std::unique_lock lock(mutex);
      // Only a limit for a kernel that loses them: they come at once.
      arrived.wait_for(lock, std::chrono::seconds(10), [&] { return taken.size() >= c.datagrams; });
      ASSERT_EQ(taken.size(), c.datagrams) << c.bytes << " bytes";
      std::vector<std::uint8_t> received;
      for (const auto& p : taken) {
        ASSERT_GE(p.size(), 28u);
        EXPECT_EQ(p[9], 17);
        EXPECT_EQ(ip::fold_sum(ip::sum_words({p.data(), 20})), 0xffff);
        const std::size_t udp = p.size() - 20;
        EXPECT_EQ((p[24] << 8) | p[25], static_cast<int>(udp));
        std::uint32_t pseudo = 17 + static_cast<std::uint32_t>(udp);
        pseudo = ip::sum_words({p.data() + 12, 8}, pseudo);
        EXPECT_EQ(ip::fold_sum(ip::sum_words({p.data() + 20, udp}, pseudo)), 0xffff);
        received.insert(received.end(), p.begin() + 28, p.end());
      }
      EXPECT_EQ(received, sent) << c.bytes << " bytes";
    }
    ::close(fd);
  });
  inside.join();
  ASSERT_EQ(failure, "");
}


// A device that never runs dry: the first owner answers every packet it
// takes with one more (for at most 10 s), so the tunnel always has the next
// to read. A new owner still gets the packets from the next read on, and the
// device stops while its stream goes on. Needs root.
TEST(TunnelDevice, ADeviceThatNeverRunsDrySeesNewOwnersAndStillStops) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for a network namespace and the tunnel device";
  std::string failure;
  std::thread inside([&] {
    auto device = addressed_tunnel(failure);
    if (!device) return;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    ::inet_pton(AF_INET, "198.18.0.2", &to.sin_addr);
    to.sin_port = htons(9);
    using Clock = std::chrono::steady_clock;
    std::atomic<Clock::time_point> stream_ends{Clock::now() + std::chrono::seconds(10)};
    std::atomic<int> first_took{0}, second_took{0};
    const std::uint8_t byte = 1;
    auto send_one = [&] {
      if (Clock::now() < stream_ends.load())
        (void)::sendto(fd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };
    auto owners_with = [](std::function<void(std::span<const std::uint8_t>)> take) {
      std::map<proto::IpAddr, TunnelDevice::Sink> owners;
      owners[proto::IpAddr::v4({198, 18, 0, 1})] = TunnelDevice::Sink{std::move(take), {}};
      return owners;
    };
    auto answering = [&] {
      return owners_with([&](std::span<const std::uint8_t>) {
        ++first_took;
        send_one();
      });
    };
    device->set_owners(answering());
    send_one();
    while (first_took < 1000 && Clock::now() < stream_ends.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    device->set_owners(owners_with([&](std::span<const std::uint8_t>) { ++second_took; }));
    while (second_took == 0 && Clock::now() < stream_ends.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (first_took < 1000) {
      failure = "the first owner's stream did not keep going";
    } else if (second_took == 0) {
      failure = "the new owner got nothing while the device stayed busy";
    }
    // Busy again, for another 10 s at most, then stopped.
    stream_ends = Clock::now() + std::chrono::seconds(10);
    device->set_owners(answering());
    send_one();
    const int before = first_took;
    while (first_took < before + 1000 && Clock::now() < stream_ends.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    device.reset();
    if (failure.empty() && Clock::now() >= stream_ends.load())
      failure = "the device stopped only once its stream ended";
    ::close(fd);
  });
  inside.join();
  ASSERT_EQ(failure, "");
}

}  // namespace
}  // namespace quorvel::net
