// The outbox of one caller of quorvel-net's pipe, over a real socket pair:
// the tunnel's reader writes handed-on packets to the pipe while nothing
// waits before them, the pipe that fills leaves the rest to the writer (the
// end of a frame it took a part of before any message), and no more than
// 1,024 packets wait.

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "ip/local.hpp"
#include "ip/wire.hpp"
#include "net/server/outbox.hpp"

namespace quorvel::net {
namespace {

namespace nm = ip::net_message;

// A packet that its first two bytes tell apart from another's.
std::vector<std::uint8_t> numbered(std::uint16_t n, std::size_t bytes) {
  std::vector<std::uint8_t> p(bytes);
  p[0] = static_cast<std::uint8_t>(n >> 8);
  p[1] = static_cast<std::uint8_t>(n);
  for (std::size_t i = 2; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(n * 31 + i);
  return p;
}

struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
  ~SocketPair() {
    if (fds[0] >= 0) ::close(fds[0]);
    ::close(fds[1]);
  }
  // What the pipe holds for its reader.
  std::vector<std::uint8_t> drain() const {
    std::vector<std::uint8_t> out;
    std::uint8_t buf[65536];
    for (ssize_t n; (n = ::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) out.insert(out.end(), buf, buf + n);
    return out;
  }
};

struct Heard {
  // The packets' numbers, in order, with the stream's offset after each.
  std::vector<std::uint16_t> packets;
  std::vector<std::size_t> ends;
  // How many packets came before each message.
  std::vector<std::size_t> messages;
  bool whole = true;
};

Heard hear(const std::vector<std::uint8_t>& stream, std::size_t packet_bytes) {
  Heard heard;
  for (std::size_t at = 0; at < stream.size();) {
    if (stream.size() - at < ip::pipe_header_bytes) return heard.whole = false, heard;
    const std::size_t body = (std::size_t{stream[at]} << 8) | stream[at + 1];
    const std::uint8_t kind = stream[at + 2];
    at += ip::pipe_header_bytes;
    if (stream.size() - at < body) return heard.whole = false, heard;
    std::vector<std::uint8_t> bytes(stream.begin() + at, stream.begin() + at + body);
    at += body;
    if (kind == static_cast<std::uint8_t>(ip::PipeKind::raw)) {
      const std::uint16_t n = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
      if (bytes != numbered(n, packet_bytes)) heard.whole = false;
      heard.packets.push_back(n);
      heard.ends.push_back(at);
    } else {
      auto item = ip::pipe_item_of<ip::NetMessage>(ip::PipeFrame{kind, std::move(bytes)});
      if (!item || !item->as_message()) heard.whole = false;
      heard.messages.push_back(heard.packets.size());
    }
  }
  return heard;
}

TEST(Outbox, APipeThatFillsLeavesTheRestToTheWriterAndAtMost1024PacketsWait) {
  SocketPair pipe;
  ASSERT_GE(pipe.fds[0], 0);
  const int small = 65536;
  ASSERT_EQ(::setsockopt(pipe.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  Runtime runtime;
  auto socket = runtime.block_on(ip::adopt_local_socket(std::exchange(pipe.fds[0], -1)));
  ASSERT_TRUE(socket);
  Outbox outbox;
  outbox.use_pipe(socket->native_handle());
  // Pieces of 16 as the tunnel's reader hands them on, with no writer
  // running. The pipe fills; its reader empties it twice, so that the pipe
  // takes a part of a frame and then goes on from its middle, then reads no
  // more; a message comes once it is full again.
  constexpr std::uint16_t count = 3000;
  constexpr std::size_t packet_bytes = 1000;
  std::vector<std::uint8_t> direct;
  std::size_t dropped = 0;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (!outbox.hold_packet(numbered(i, packet_bytes))) ++dropped;
    if (i % 16 == 15) outbox.hand_on();
    if (i == 799 || i == 1199) {
      const auto taken = pipe.drain();
      direct.insert(direct.end(), taken.begin(), taken.end());
    }
    if (i == 2000) outbox.put_message(nm::Ping{});
  }
  outbox.hand_on();
  const auto last = pipe.drain();
  direct.insert(direct.end(), last.begin(), last.end());

  // The writer writes the rest and ends, as the outbox is closed.
  outbox.close();
  std::thread writer([&] {
    runtime.block_on(outbox.write_out(*socket));
    ::shutdown(socket->native_handle(), SHUT_WR);
  });
  auto stream = direct;
  std::uint8_t buf[65536];
  for (ssize_t n; (n = ::read(pipe.fds[1], buf, sizeof buf)) > 0;) stream.insert(stream.end(), buf, buf + n);
  writer.join();

  const Heard heard = hear(stream, packet_bytes);
  ASSERT_TRUE(heard.whole);
  for (std::size_t i = 0; i < heard.packets.size(); ++i) ASSERT_EQ(heard.packets[i], i);
  const auto on_pipe = static_cast<std::size_t>(
      std::count_if(heard.ends.begin(), heard.ends.end(), [&](std::size_t end) { return end <= direct.size(); }));
  EXPECT_GT(on_pipe, 0u);
  EXPECT_EQ(heard.packets.size() - on_pipe, outbox_packets);
  EXPECT_EQ(dropped, count - heard.packets.size());
  // The pipe took a part of a frame; the message comes right after its end.
  EXPECT_NE(direct.size(), on_pipe == 0 ? 0 : heard.ends[on_pipe - 1]);
  EXPECT_EQ(heard.messages, std::vector<std::size_t>{on_pipe + 1});
}

TEST(Outbox, PacketsWaitBehindAMessageAndWhileTheWriterWrites) {
  SocketPair pipe;
  Outbox outbox;
  outbox.use_pipe(pipe.fds[0]);
  Runtime runtime;
  Outbox::Batch batch;
  auto held_piece = [&](std::uint16_t from) {
    for (std::uint16_t i = from; i < from + 16; ++i) ASSERT_TRUE(outbox.hold_packet(numbered(i, 100)));
    outbox.hand_on();
  };
  auto pipe_holds = [&] {
    int bytes = -1;
    ::ioctl(pipe.fds[1], FIONREAD, &bytes);
    return bytes;
  };

  // A message waits for the writer: the packets go behind it.
  outbox.put_message(nm::Ping{});
  held_piece(0);
  ASSERT_EQ(pipe_holds(), 0);
  ASSERT_TRUE(runtime.block_on(outbox.take(batch)));
  EXPECT_EQ(batch.messages.size(), 1u);
  EXPECT_EQ(hear(batch.frames, 100).packets.size(), 16u);

  // The writer writes what it took: the next piece waits for it too.
  held_piece(16);
  ASSERT_EQ(pipe_holds(), 0);
  ASSERT_TRUE(runtime.block_on(outbox.take(batch)));
  EXPECT_EQ(hear(batch.frames, 100).packets,
            (std::vector<std::uint16_t>{16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}));

  // Closed, the pipe is not written any more and nothing more is taken.
  outbox.close();
  EXPECT_FALSE(outbox.hold_packet(numbered(32, 100)));
  EXPECT_EQ(pipe_holds(), 0);
  EXPECT_FALSE(runtime.block_on(outbox.take(batch)));
}

}  // namespace
}  // namespace quorvel::net
