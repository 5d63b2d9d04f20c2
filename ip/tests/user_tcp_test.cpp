// The user-space TCP endpoint against the kernel's TCP, over a tun device
// in a namespace of the test's own. Needs root.

#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <array>
#include <numeric>

#include "ip/tests/tun_peer.hpp"

namespace quorvel::ip::testing {
namespace {

#define NEEDS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for a network namespace and a tun device"

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Sends `bytes` and reads the echo back on one socket, from two threads.
std::vector<std::uint8_t> echo_round(int s, const std::vector<std::uint8_t>& bytes) {
  std::thread writer([&] {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const auto n = ::send(s, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
    ::shutdown(s, SHUT_WR);
  });
  std::vector<std::uint8_t> back;
  std::vector<std::uint8_t> chunk(65536);
  for (;;) {
    const auto n = ::recv(s, chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    back.insert(back.end(), chunk.begin(), chunk.begin() + n);
  }
  writer.join();
  return back;
}

struct EchoCase {
  const char* name;
  const char* address;
  std::size_t buffers;
  unsigned drop_every;
  std::size_t bytes;
};

// Received bytes as the endpoint keeps them: a full segment stays in its
// packet's buffer and is read there; small segments are copied together, so
// that a stream of them holds few buffers; every byte once and in order,
// however much the owner takes at a time; a buffer goes back once every byte
// of it was taken.
TEST(HeldBytes, EveryByteOnceInOrderFullSegmentsInPlaceSmallOnesTogether) {
  constexpr std::size_t full = 1240, header = 40;
  struct Step {
    std::size_t segment;  // payload bytes, in a packet's buffer of 1,536 bytes behind a 40-byte header
    std::size_t take;     // bytes the owner takes then
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::size_t pieces;  // buffers holding what is left
    std::size_t done;    // buffers given back, every byte of them taken
  };
  std::vector<Step> small(1000, Step{10, 0});
  std::vector<Step> mixed{{full, 0}, {10, 0}, {10, 0}, {10, 0}, {full, 0}};
  const Case cases[] = {
      {"full segments", {{full, 0}, {full, 0}, {full, 0}}, 3, 0},
      {"a thousand small segments", small, 1, 0},
      {"small ones in the room behind a full one", mixed, 2, 0},
      {"taken part way and whole", {{full, 100}, {full, full}, {full, 0}, {10, 5}, {full, 2 * full}}, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldBytes held;
    std::vector<std::vector<std::uint8_t>> done;
    std::vector<std::uint8_t> expected;
    std::size_t taken = 0, next = 0;
    for (const auto& step : c.steps) {
      Packet packet;
      packet.reserve(1536);
      packet.resize(header);
      for (std::size_t i = 0; i < step.segment; ++i) packet.push_back(static_cast<std::uint8_t>(next++ * 7 + 3));
      expected.insert(expected.end(), packet.begin() + header, packet.end());
      const std::uint8_t* payload = packet.data() + header;
      held.append(std::move(packet), header, step.segment);
      std::array<std::span<const std::uint8_t>, 64> pieces;
      const std::size_t filled = held.spans(pieces);
      ASSERT_GT(filled, 0u);
      if (step.segment == full) EXPECT_EQ(pieces[filled - 1].data(), payload);
      held.drop_front(step.take, done);
      taken += step.take;
    }
    const std::vector<std::uint8_t> left(expected.begin() + static_cast<std::ptrdiff_t>(taken), expected.end());
    EXPECT_EQ(held.size(), left.size());
    std::vector<std::uint8_t> copied(left.size() + 10);
    copied.resize(held.copy_front(copied));
    EXPECT_TRUE(copied == left);
    std::array<std::span<const std::uint8_t>, 64> pieces;
    const std::size_t filled = held.spans(pieces);
    EXPECT_EQ(filled, c.pieces);
    std::vector<std::uint8_t> in_place;
    for (std::size_t i = 0; i < filled; ++i) in_place.insert(in_place.end(), pieces[i].begin(), pieces[i].end());
    EXPECT_TRUE(in_place == left);
    EXPECT_EQ(done.size(), c.done);
  }
}

// What a peer's segments can make the endpoint hold: the buffers that come
// back once every byte was taken hold at most twice the bytes of the
// packets they came from, and one copying piece's room (16 KiB), however
// the peer mixes small segments (copied) with full ones (kept in place).
TEST(HeldBytes, HoldsAtMostTwiceItsPacketsBytesHoweverSmallAndFullSegmentsMix) {
  constexpr std::size_t header = 40, copying_piece = 16384;
  struct Case {
    const char* name;
    std::vector<std::size_t> segments;  // payload bytes, in a packet's buffer of 1,536 bytes
  };
  std::vector<std::size_t> small_full, tiny_full, small;
  for (int i = 0; i < 200; ++i) small_full.insert(small_full.end(), {300, 1240});
  for (int i = 0; i < 200; ++i) tiny_full.insert(tiny_full.end(), {1, 1496});
  small.assign(2000, 10);
  const Case cases[] = {
      {"small and full alternating", small_full},
      {"a byte and a packet filled to its end alternating", tiny_full},
      {"small segments", small},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldBytes held;
    std::size_t packet_bytes = 0;
    for (std::size_t segment : c.segments) {
      Packet packet;
      packet.reserve(1536);
      packet.resize(header + segment, 7);
      packet_bytes += packet.size();
      held.append(std::move(packet), header, segment);
    }
    std::vector<std::vector<std::uint8_t>> done;
    held.drop_front(held.size(), done);
    std::size_t room = 0;
    for (const auto& buffer : done) room += buffer.capacity();
    EXPECT_LE(room, 2 * packet_bytes + copying_piece);
  }
}

TEST(UserTcp, EchoesEveryByteAndClosesBothWays) {
  NEEDS_ROOT();
  const EchoCase cases[] = {
      {"v4 small buffers", "10.77.0.2", 32768, 0, 3 << 20},
      {"v6 large buffers", "fd77::2", 262144, 0, 3 << 20},
      // Every 37th packet lost both ways, retransmissions too.
      {"v4 with losses", "10.77.0.2", 262144, 37, 300000},
      {"v6 with losses", "fd77::2", 32768, 37, 300000},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunPeer peer("tcp" + std::to_string(index++), c.address, 7000, TunRole::echo, c.buffers);
    peer.drop_every = c.drop_every;
    const int s = connect_through(peer, c.address, 7000);
    ASSERT_GE(s, 0) << std::strerror(-s);
    // The kernel's last handshake packet reaches the endpoint after connect returned.
    EXPECT_TRUE(wait_for([&] { return peer.state() == TcpState::established; }));
    std::vector<std::uint8_t> bytes(c.bytes + 17);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    const auto back = echo_round(s, bytes);
    EXPECT_EQ(back.size(), bytes.size());
    EXPECT_TRUE(back == bytes);
    ::close(s);
    // The kernel's FIN was taken, the endpoint closed too, and the kernel's
    // last ACK ends it (TIME-WAIT stays on the kernel's side).
    EXPECT_TRUE(wait_for([&] { return peer.state() == TcpState::closed; })) << static_cast<int>(peer.state());
    EXPECT_FALSE(peer.was_reset());
  }
}

// The window the kernel was last offered: the kernel's tcpi_snd_wnd, at byte
// 228 of its TCP_INFO (glibc's struct stops short of it); 0 when unknown.
std::uint32_t offered_window(int s) {
  constexpr std::size_t snd_wnd_at = 228;
  std::array<std::uint8_t, 256> info{};
  socklen_t length = info.size();
  if (::getsockopt(s, IPPROTO_TCP, TCP_INFO, info.data(), &length) != 0 || length < snd_wnd_at + 4) return 0;
  std::uint32_t window = 0;
  std::memcpy(&window, info.data() + snd_wnd_at, sizeof window);
  return window;
}

TEST(UserTcp, AnOwnerThatTakesEveryByteAtOnceLeavesThePeerItsWholeWindow) {
  NEEDS_ROOT();
  // Each write is a segment or a few, under half the buffer: the window
  // never falls far enough for an update of its own to follow the take.
  const EchoCase cases[] = {
      {"v4 small buffers", "10.77.0.2", 32768, 0, 1000},
      {"v6 large buffers", "fd77::2", 262144, 0, 60000},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunPeer peer("win" + std::to_string(index++), c.address, 7004, TunRole::sink, c.buffers);
    const int s = connect_through(peer, c.address, 7004);
    ASSERT_GE(s, 0) << std::strerror(-s);
    const std::vector<std::uint8_t> bytes(c.bytes, 0x5a);
    for (int round = 1; round <= 3; ++round) {
      ASSERT_EQ(::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
      ASSERT_TRUE(wait_for([&] { return peer.sunk.load() == round * bytes.size(); }));
      // Every byte is taken and acknowledged: the last acknowledgement offers the whole buffer.
      EXPECT_TRUE(wait_for([&] { return offered_window(s) == c.buffers; }, std::chrono::seconds(3)))
          << "round " << round << ": " << offered_window(s);
    }
    ::close(s);
  }
}

// The TCP payload of an IPv4 packet.
std::size_t tcp_payload_bytes(const Packet& p) {
  const std::size_t header = 20 + static_cast<std::size_t>(p[20 + 12] >> 4) * 4;
  return p.size() - std::min(p.size(), header);
}

// Packets in flight from the kernel's socket, by its TCP_INFO.
std::uint32_t unacknowledged(int s) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return ~0u;
  return info.tcpi_unacked;
}

// A burst that reaches the endpoint at once costs the peer one
// acknowledgement for each piece of up to 32 segments, sent once the owner
// took the piece's bytes, instead of one for each segment or for every two,
// or one only when the whole of a long burst was taken; a lone segment is
// still acknowledged.
TEST(UserTcp, ABurstHandledAtOnceIsAcknowledgedOnceAPieceAndALoneSegmentStillIs) {
  NEEDS_ROOT();
  // A window and a first congestion window wide enough for the kernel to
  // send the longest burst at once.
  TunPeer peer("ack", "10.77.0.2", 7005, TunRole::sink, 262144);
  peer.ns.sh("ip route replace 10.77.0.2/32 dev qvt0 initcwnd 100");
  const int s = connect_through(peer, "10.77.0.2", 7005);
  ASSERT_GE(s, 0) << std::strerror(-s);
  ASSERT_TRUE(wait_for([&] { return peer.state() == TcpState::established; }));
  // From here the test carries the packets: a whole burst reaches the
  // endpoint in one poll, as the forwarder hands it one.
  peer.paused = true;
  ASSERT_TRUE(wait_for([&] { return peer.parked.load(); }));
  constexpr std::size_t mss = 1280 - 40;
  struct Case {
    const char* name;
    std::size_t bytes;
    std::size_t segments;
    std::size_t acks;
  };
  const Case cases[] = {
      {"ten full-sized segments", 10 * mss, 10, 1},
      {"seven full-sized segments", 7 * mss, 7, 1},
      {"a lone small segment", 100, 1, 1},
      {"seventy full-sized segments", 70 * mss, 70, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> bytes(c.bytes, 0x42);
    ASSERT_EQ(::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    std::vector<Packet> burst;
    std::size_t segments = 0;
    ASSERT_TRUE(wait_for([&] {
      std::vector<std::uint8_t> buffer(65536);
      for (ssize_t n; (n = ::read(peer.fd, buffer.data(), buffer.size())) > 0;) {
        burst.emplace_back(buffer.begin(), buffer.begin() + n);
        if (tcp_payload_bytes(burst.back()) > 0) ++segments;
      }
      return segments == c.segments;
    }));
    std::size_t acks = 0;
    std::lock_guard lock(peer.mutex);
    for (auto& packet : burst) peer.tcp->receive(std::move(packet));
    // The burst, then the owner takes its bytes and polls again, as long
    // as the endpoint has input or writes.
    bool wrote = false;
    for (int poll = 0; poll < 2 || wrote || peer.tcp->has_input(); ++poll) {
      peer.tcp->poll(wall_us(), 64);
      peer.tcp->consume(peer.tcp->readable());
      const auto output = peer.tcp->take_output();
      wrote = !output.empty();
      for (const auto& packet : output) {
        if (tcp_payload_bytes(packet) == 0) ++acks;
        (void)!::write(peer.fd, packet.data(), packet.size());
      }
    }
    EXPECT_EQ(acks, c.acks);
    // The last of them acknowledged every byte.
    EXPECT_TRUE(wait_for([&] { return unacknowledged(s) == 0; }));
  }
  peer.paused = false;
  ::close(s);
}

TEST(UserTcp, AResetFromThePeerClosesAtOnceAndLateSegmentsGetResets) {
  NEEDS_ROOT();
  TunPeer peer("rst", "10.77.0.2", 7001, TunRole::sink);
  const int s = connect_through(peer, "10.77.0.2", 7001);
  ASSERT_GE(s, 0);
  const std::string hello = "hello";
  ASSERT_EQ(::send(s, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
  ASSERT_TRUE(wait_for([&] { return peer.sunk.load() == hello.size(); }));
  linger hard{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(s);
  EXPECT_TRUE(wait_for([&] { return peer.state() == TcpState::closed; }));
  EXPECT_TRUE(peer.was_reset());
  // A new connection to the same endpoint finds nothing listening.
  const int again = connect_through(peer, "10.77.0.2", 7001);
  EXPECT_EQ(again, -ECONNREFUSED);
}

TEST(UserTcp, AbortSendsOneResetThatTheKernelSees) {
  NEEDS_ROOT();
  TunPeer peer("abort", "fd77::2", 7002, TunRole::sink);
  const int s = connect_through(peer, "fd77::2", 7002);
  ASSERT_GE(s, 0);
  {
    std::lock_guard lock(peer.mutex);
    peer.tcp->abort();
    for (auto& packet : peer.tcp->take_output()) (void)!::write(peer.fd, packet.data(), packet.size());
  }
  char byte = 0;
  const auto n = ::recv(s, &byte, 1, 0);
  EXPECT_LT(n, 0);
  EXPECT_EQ(errno, ECONNRESET);
  ::close(s);
}

TEST(UserTcp, ADestinationThatClosesFirstSendsFinAfterItsData) {
  NEEDS_ROOT();
  TunPeer peer("fin", "10.77.0.2", 7003, TunRole::sink);
  const int s = connect_through(peer, "10.77.0.2", 7003);
  ASSERT_GE(s, 0);
  std::vector<std::uint8_t> reply(200000);
  std::iota(reply.begin(), reply.end(), 0);
  // The send buffer takes 32 KiB at a time; the rest goes as it drains.
  std::thread feeder([&] {
    std::size_t at = 0;
    while (at < reply.size()) {
      {
        std::lock_guard lock(peer.mutex);
        at += peer.tcp->write(std::span(reply).subspan(at));
        if (at == reply.size()) peer.tcp->close();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> chunk(65536);
  for (;;) {
    const auto n = ::recv(s, chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    got.insert(got.end(), chunk.begin(), chunk.begin() + n);
  }
  feeder.join();
  EXPECT_TRUE(got == reply);
  EXPECT_TRUE(wait_for([&] { return peer.state() == TcpState::fin_wait_2; })) << static_cast<int>(peer.state());
  // The peer may still send after the destination closed.
  const std::string late = "still here";
  ASSERT_EQ(::send(s, late.data(), late.size(), 0), static_cast<ssize_t>(late.size()));
  EXPECT_TRUE(wait_for([&] { return peer.sunk.load() == late.size(); }));
  ::close(s);
  EXPECT_TRUE(wait_for([&] { return peer.state() == TcpState::time_wait; }));
}

}  // namespace
}  // namespace quorvel::ip::testing
