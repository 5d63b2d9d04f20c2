// The relay program under load and under attack: handshakes that stall or
// are reopened as soon as they end, from a few addresses or from thousands
// of networks; many devices from one address; devices that never read.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/tests/resident.hpp"
#include "p2p/relay/protocol.hpp"
#include "p2p/relay/server.hpp"
#include "p2p/socket_addr.hpp"
#include "p2p/tests/netns.hpp"
#include "relay/tests/reopen_flood.hpp"
#include "relay/tests/running_relay.hpp"

namespace quorvel::relay {
namespace {

using namespace tests;

// Rounds of a thousand clients, from twenty addresses, that send part of
// their hello, or all of it, and then nothing: the relay holds no TLS
// session for a hello that is not whole, bounds the sessions of those that
// are, and gives back what they held once they are gone, round after round.
TEST(RelayProgram, StalledHandshakesLeaveNoMemoryBehind) {
  if (!quorvel::testing::resident_size_tells_holdings) GTEST_SKIP() << "the sanitizer's own memory hides the relay's";
  using quorvel::testing::resident_kib;
  TempDir dir;
  ASSERT_TRUE(allow_descriptors(2100)) << "needs descriptors for a thousand connections on each side";
  const auto port = free_tcp_port();
  const auto running = https_relay(dir, port);
  ASSERT_TRUE(running);
  auto& relay = *running;
  const auto hello = client_hello();
  ASSERT_GT(hello.size(), 200u);
  const long start = resident_kib(relay.pid());
  std::vector<long> after;
  for (int round = 0; round < 4; ++round) {
    std::vector<int> clients;
    for (int i = 0; i < 1000; ++i) {
      const int fd = connect_from(0x7F000100u + static_cast<std::uint32_t>(2 + i % 20), port);  // 127.0.1.2 to .21
      ASSERT_GE(fd, 0) << i;
      const std::size_t sent = i % 2 == 0 ? 120 : hello.size();
      (void)::send(fd, hello.data(), sent, MSG_NOSIGNAL);
      clients.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const long held = resident_kib(relay.pid());
    for (int fd : clients) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    after.push_back(resident_kib(relay.pid()));
    std::printf("round %d: %ld KiB with the clients, %ld KiB after (%ld at the start)\n", round, held, after.back(),
                start);
    EXPECT_LT(held - start, 48 * 1024) << "round " << round;
  }
  // Each of the relay's heaps (one per thread, a few dozen) keeps some hundred
  // KiB of what it still holds between the pages it gave back; what a round
  // held without the handshakes' bounds and the trim was a hundred MiB.
  EXPECT_LT(after.front() - start, 12 * 1024);
  EXPECT_LT(after.back() - after.front(), 4 * 1024) << "what the rounds held stays held";
  EXPECT_EQ(relay.stop(), 0);
}

// Sixteen connections from each of many addresses, each of a network of its
// own, that send a full hello and go no further, or finish the handshake and
// then say nothing: every one costs the relay a TLS session while it stays,
// and they come faster than the handshake's time limit ends them. Once the
// relay has answered all of them, a real client still gets in at once, and
// the relay's memory stays bound.
TEST(RelayProgram, StalledHandshakesFromManyAddressesKeepNobodyOut) {
  TempDir dir;
  ASSERT_TRUE(allow_descriptors(3300)) << "needs descriptors for 1600 connections on each side";
  const auto port = free_tcp_port();
  const auto running = https_relay(dir, port);
  ASSERT_TRUE(running);
  auto& relay = *running;
  const auto hello = client_hello();
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  const long start = quorvel::testing::resident_kib(relay.pid());
  const struct {
    std::uint32_t addresses;
    bool whole_handshake;
  } floods[] = {{16, false}, {100, false}, {100, true}};
  for (const auto [addresses, whole_handshake] : floods) {
    const auto flood_name = fmt::format("{} addresses{}", addresses, whole_handshake ? ", whole handshakes" : "");
    std::vector<pollfd> flood;
    for (std::uint32_t a = 0; a < addresses; ++a) {
      for (int i = 0; i < 16; ++i) {
        const int fd = connect_from((127u << 24) | ((10 + a / 250) << 16) | ((a % 250) << 8) | 2, port);
        ASSERT_GE(fd, 0) << a;
        if (whole_handshake) {
          // The socket stays open when the session goes.
          SSL* ssl = SSL_new(client_ctx);
          SSL_set_fd(ssl, fd);
          (void)SSL_connect(ssl);
          SSL_free(ssl);
          flood.push_back({-fd - 1, 0, 0});  // the relay has done its part
        } else {
          (void)::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
          flood.push_back({fd, POLLIN, 0});
        }
      }
    }
    // The relay has done its part of a handshake once the client can read
    // its answer (or the end, for a connection whose place went to another):
    // from then on the flood costs it no more work, only the places it holds.
    std::size_t answered = whole_handshake ? flood.size() : 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (answered < flood.size() && std::chrono::steady_clock::now() < deadline) {
      (void)::poll(flood.data(), flood.size(), 100);
      for (auto& p : flood) {
        if (p.fd >= 0 && p.revents != 0) {
          p.fd = -p.fd - 1;  // poll looks at it no more
          ++answered;
        }
      }
    }
    ASSERT_EQ(answered, flood.size()) << flood_name;
    const long held = quorvel::testing::resident_kib(relay.pid());
    const auto client = https_get(port);
    std::printf("%s: a client waited %.3f s; the relay held %ld KiB (%ld at the start)\n", flood_name.c_str(),
                client.seconds, held, start);
    EXPECT_TRUE(client.text.starts_with("HTTP/1.1 200") && client.text.ends_with("\r\n\r\nquorvel-relay\n"))
        << flood_name << ": " << client.text;
    EXPECT_LT(client.seconds, 1.0) << flood_name;
    if (quorvel::testing::resident_size_tells_holdings) {
      EXPECT_LT(held - start, 48 * 1024) << flood_name;
    }
    for (const auto& p : flood) ::close(p.fd < 0 ? -p.fd - 1 : p.fd);
  }
  SSL_CTX_free(client_ctx);
  EXPECT_EQ(relay.stop(), 0);
}

// An office's devices behind its one NAT: 300 from one address and 300 more
// from another address of its /24, sixteen connecting at a time, as they do
// when their relay comes back. Every one is let in, each with the relay
// protocol's welcome, and a device from elsewhere still is.
TEST(RelayProgram, DevicesBehindOneAddressAreAllLetIn) {
  TempDir dir;
  ASSERT_TRUE(allow_descriptors(1300)) << "needs descriptors for 600 devices on each side";
  const auto port = free_tcp_port();
  const auto running = https_relay(dir, port);
  ASSERT_TRUE(running);
  const auto key = first_access_key(dir);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  constexpr int per_address = 300, at_once = 16;
  std::mutex mu;
  std::vector<std::unique_ptr<RawDevice>> devices;
  std::set<std::string> refusals;
  for (const std::uint32_t address : {loopback_network(30), loopback_network(30) + 1}) {
    std::vector<std::thread> connecting;
    for (int t = 0; t < at_once; ++t) {
      connecting.emplace_back([&, t] {
        for (int i = t; i < per_address; i += at_once) {
          auto device = std::make_unique<RawDevice>(ctx, address, port, key);
          const std::lock_guard lock(mu);
          if (!device->in()) refusals.insert(device->refusal());
          devices.push_back(std::move(device));
        }
      });
    }
    for (auto& t : connecting) t.join();
  }
  EXPECT_EQ(refusals, std::set<std::string>{});
  EXPECT_EQ(std::count_if(devices.begin(), devices.end(), [](const auto& d) { return d->in(); }), 2 * per_address);
  RawDevice other(ctx, loopback_network(31), port, key);
  EXPECT_TRUE(other.in()) << other.refusal();
  SSL_CTX_free(ctx);
  EXPECT_EQ(running->stop(), 0);
}

// A thousand devices that never read what they are sent, from twenty
// networks, while eight senders send each of them 512 KiB: what the relay
// queues for them is bounded for each and in all, so its memory stays bound,
// and a pair of devices that read gets every datagram meanwhile. In a
// namespace whose loopback has the internet's MTU, so that the kernel's
// buffers take a few segments, as on a real path, rather than megabytes.
TEST(RelayProgram, DevicesThatNeverReadHoldBoundedMemory) {
  if (!quorvel::testing::resident_size_tells_holdings) GTEST_SKIP() << "the sanitizer's own memory hides the relay's";
  using quorvel::testing::resident_kib;
  p2p::testing::Netns ns("sleepers");
  ns.sh("ip link set lo mtu 1500");
  const p2p::testing::InNamespace inside(ns);
  ASSERT_TRUE(inside.entered());
  TempDir dir;
  ASSERT_TRUE(allow_descriptors(2200)) << "needs descriptors for a thousand devices on each side";
  const auto port = free_tcp_port();
  const auto running = https_relay(dir, port);
  ASSERT_TRUE(running);
  const pid_t relay = running->pid();
  const auto key = first_access_key(dir);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  const long start = resident_kib(relay);

  constexpr int sleepers = 1000, networks = 20, senders = 8, pair_datagrams = 2000;
  constexpr std::size_t datagram_bytes = 1200, per_sleeper_bytes = 512 * 1024;
  std::vector<std::unique_ptr<RawDevice>> asleep;
  for (int i = 0; i < sleepers; ++i) {
    // A small window: what the relay sends stays with the relay, not in the
    // kernel's buffers on this side.
    asleep.push_back(std::make_unique<RawDevice>(ctx, loopback_network(40 + i % networks), port, key, 4096));
    ASSERT_TRUE(asleep.back()->in()) << i << ": " << asleep.back()->refusal();
  }
  const long connected = resident_kib(relay);
  std::vector<std::unique_ptr<RawDevice>> sending;
  for (int i = 0; i < senders; ++i) {
    sending.push_back(std::make_unique<RawDevice>(ctx, loopback_network(70), port, key));
    ASSERT_TRUE(sending.back()->in()) << sending.back()->refusal();
  }
  RawDevice talker(ctx, loopback_network(71), port, key), listener(ctx, loopback_network(72), port, key);
  ASSERT_TRUE(talker.in() && listener.in()) << talker.refusal() << listener.refusal();

  std::vector<std::thread> threads;
  const std::vector<std::uint8_t> datagram(datagram_bytes, 0x5a);
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      for (std::size_t sent = 0; sent < per_sleeper_bytes; sent += datagram_bytes)
        for (int i = s; i < sleepers; i += senders) (void)sending[s]->send(asleep[i]->id(), datagram);
    });
  }
  int heard = 0;
  threads.emplace_back([&] {
    while (heard < pair_datagrams) {
      auto frame = listener.next_frame();
      if (!frame) break;
      if (frame->first == p2p::relay::FrameKind::received) ++heard;
    }
  });
  for (int i = 0; i < pair_datagrams; ++i) {
    (void)talker.send(listener.id(), datagram);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  for (auto& t : threads) t.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long held = resident_kib(relay);
  std::printf("%d devices that never read: the relay held %ld KiB with them connected, %ld KiB once they were sent "
              "%zu KiB each (%ld at the start)\n",
              sleepers, connected, held, per_sleeper_bytes / 1024, start);
  EXPECT_EQ(heard, pair_datagrams) << "the pair that reads lost datagrams";
  // The devices' whole budget, and for each the floor that it may take
  // until its writer is seen to wait.
  const p2p::relay::RelayLimits limits;
  EXPECT_LT(held - connected,
            static_cast<long>((limits.queued_bytes_in_all + sleepers * limits.device_queue_floor_bytes) / 1024));
  SSL_CTX_free(ctx);
  EXPECT_EQ(running->stop(), 0);
}

// Real clients' GETs one after the other, each `spacing` after the one
// before began: how many were not answered, and how long they took, in order.
struct RealClients {
  int refused = 0;
  std::vector<double> seconds;
  double median() const { return seconds[seconds.size() / 2]; }
  double slowest() const { return seconds.back(); }
};
RealClients real_clients(const p2p::SocketAddr& relay, int clients,
                         std::chrono::milliseconds spacing = std::chrono::milliseconds(0)) {
  RealClients out;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < clients; ++i) {
    std::this_thread::sleep_until(next);
    next += spacing;
    const auto client = https_get(relay);
    if (!client.text.ends_with("\r\n\r\nquorvel-relay\n")) ++out.refused;
    out.seconds.push_back(client.seconds);
  }
  std::sort(out.seconds.begin(), out.seconds.end());
  return out;
}

// The processor time a process has had, user and system, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Clients that send a whole hello and, as soon as the relay closes the
// connection (its place went to a newer one), open another and send it
// again, for as long as the test runs: sixteen from each of a hundred
// addresses of networks of their own, or four from each of 400 IPv6 /64s. A
// real client's handshakes meanwhile get in at once, every one of them. In a
// namespace whose loopback routes the /64s.
TEST(RelayProgram, HandshakesReopenedWithoutEndKeepNobodyOut) {
  p2p::testing::Netns ns("reopened");
  ns.sh("ip -6 route add local fd00::/16 dev lo");
  const p2p::testing::InNamespace inside(ns);
  ASSERT_TRUE(inside.entered());
  ASSERT_TRUE(allow_descriptors(3300)) << "needs descriptors for 1600 connections on each side";
  const struct {
    const char* name;
    int sources, per_source;
    std::function<std::string(int)> address;
  } floods[] = {
      {"100 addresses", 100, 16, [](int a) { return fmt::format("127.{}.{}.2:0", 10 + a / 250, a % 250); }},
      {"400 /64s", 400, 4, [](int a) { return fmt::format("[fd00:0:0:{:x}::2]:0", a); }},
  };
  for (const auto& f : floods) {
    TempDir dir;
    const auto port = free_tcp_port();
    const auto running = https_relay(dir, port, "[::]");
    ASSERT_TRUE(running) << f.name;
    auto relay = *p2p::SocketAddr::parse("127.0.0.1:0");
    relay.set_port(port);
    std::vector<p2p::SocketAddr> from;
    for (int a = 0; a < f.sources; ++a)
      for (int i = 0; i < f.per_source; ++i) from.push_back(*p2p::SocketAddr::parse(f.address(a)));
    auto to = *p2p::SocketAddr::parse(from.front().is_v6() ? "[::1]:0" : "127.0.0.1:0");
    to.set_port(port);
    RealClients clients;
    double rate = 0;
    {
      const ReopenFlood flood(std::move(from), to);
      // Past the first round of the flood, which every relay answers whole:
      // what counts is how it goes on.
      std::this_thread::sleep_for(std::chrono::seconds(4));
      const auto flooding = std::chrono::steady_clock::now();
      const auto reopened_before = flood.reopened();
      clients = real_clients(relay, 36);
      rate = static_cast<double>(flood.reopened() - reopened_before) /
             std::chrono::duration<double>(std::chrono::steady_clock::now() - flooding).count();
    }
    std::printf("%s, %.0f handshakes reopened a second: %d of %zu real clients refused; theirs took %.3f s (median), "
                "%.3f s (slowest)\n",
                f.name, rate, clients.refused, clients.seconds.size(), clients.median(), clients.slowest());
    EXPECT_EQ(clients.refused, 0) << f.name;
    EXPECT_LT(clients.median(), 0.2) << f.name;
    EXPECT_EQ(running->stop(), 0) << f.name;
  }
}

// The relay and its clients in namespaces of their own, with a veth between
// them: the relay at fd10::1, real clients at fd10::2, and the clients' side
// takes every address of fd20::/16 as its own, for floods from anywhere in it.
class VethSides {
 public:
  VethSides() {
    p2p::testing::link(relay, "qvrelay", "fd10::1/64 nodad", clients, "qvclients", "fd10::2/64 nodad");
    relay.sh("ip -6 route add fd20::/16 via fd10::2");
    clients.sh("ip -6 route add local fd20::/16 dev lo");
  }
  p2p::testing::Netns relay{"relayside"}, clients{"clientside"};
};

// A reopening flood of one connection from each of 5,000 IPv6 networks,
// spread so that no /64 reopens often enough to count on its own (each
// reopens every 5 s, some 1,000 a second in all): from 5,000 /64s of one /48,
// which together are one source that reopens, and from 5,000 /48s, each
// quiet on its own; and from 5,000 /48s that reopen as soon as they can,
// more than a count of 4,096 networks kept. Real clients' GETs meanwhile take
// about what they take without the flood, every one is answered, and the
// relay does no more handshakes than its budget; the figures of one run are
// printed beside the relay's processor time.
TEST(RelayProgram, HandshakesReopenedFromThousandsOfNetworksKeepNobodyOut) {
  ASSERT_TRUE(allow_descriptors(10'400)) << "needs descriptors for 5,000 connections on each side";
  const auto in_one_48 = [](int a) { return fmt::format("[fd20:0:0:{:x}::2]:0", a); };
  const auto in_own_48 = [](int a) { return fmt::format("[fd20:{:x}::2]:0", a + 1); };
  const struct {
    const char* name;
    std::function<std::string(int)> address;
    std::chrono::seconds gap;
  } floods[] = {
      {"5,000 /64s of one /48, each every 5 s", in_one_48, std::chrono::seconds(5)},
      {"5,000 /48s, each every 5 s", in_own_48, std::chrono::seconds(5)},
      {"5,000 /48s, each at once", in_own_48, std::chrono::seconds(0)},
  };
  constexpr int sources = 5'000, clients_asked = 21;
  for (const auto& f : floods) {
    const VethSides sides;
    TempDir dir;
    const auto port = free_tcp_port();
    std::unique_ptr<RunningRelay> running;
    {
      const p2p::testing::InNamespace inside(sides.relay);
      ASSERT_TRUE(inside.entered());
      running = https_relay(dir, port, "[::]");
    }
    ASSERT_TRUE(running) << f.name;
    const p2p::testing::InNamespace inside(sides.clients);
    ASSERT_TRUE(inside.entered());
    auto relay = *p2p::SocketAddr::parse("[fd10::1]:0");
    relay.set_port(port);
    const auto quiet = real_clients(relay, clients_asked);
    std::vector<p2p::SocketAddr> from;
    for (int a = 0; a < sources; ++a) from.push_back(*p2p::SocketAddr::parse(f.address(a)));
    RealClients flooded;
    double rate = 0, handshakes = 0, cpu = 0;
    {
      const ReopenFlood flood(std::move(from), relay, f.gap);
      // Past the first rounds of the flood: what counts is how it goes on.
      std::this_thread::sleep_for(std::chrono::seconds(8));
      const auto flooding = std::chrono::steady_clock::now();
      const auto reopened_before = flood.reopened();
      const auto answered_before = flood.answered();
      const double cpu_before = cpu_seconds(running->pid());
      flooded = real_clients(relay, clients_asked, std::chrono::milliseconds(250));
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - flooding).count();
      rate = static_cast<double>(flood.reopened() - reopened_before) / took;
      handshakes = static_cast<double>(flood.answered() - answered_before) / took;
      cpu = (cpu_seconds(running->pid()) - cpu_before) / took;
    }
    std::printf("%s: real clients took %.3f s (median) without the flood; with %.0f connections reopened a second, "
                "of which the relay answered %.0f, %d of %d were refused and they took %.3f s (median), %.3f s "
                "(slowest); the relay had %.0f %% of a processor\n",
                f.name, quiet.median(), rate, handshakes, flooded.refused, clients_asked, flooded.median(),
                flooded.slowest(), cpu * 100);
    EXPECT_EQ(quiet.refused + flooded.refused, 0) << f.name;
    EXPECT_LT(flooded.median(), 0.2) << f.name;
    // The relay's work on handshakes is bounded, whatever the spread (the
    // real clients' own handshakes are a few in all).
    EXPECT_LT(handshakes, 1.25 * p2p::relay::RelayLimits{}.tls_handshakes_per_sec) << f.name;
    EXPECT_EQ(running->stop(), 0) << f.name;
  }
}

}  // namespace
}  // namespace quorvel::relay
