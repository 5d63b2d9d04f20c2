#include "ip/buffered_frames.hpp"

#include <gtest/gtest.h>

#include "base/memory_stream.hpp"

namespace quorvel::ip {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes frame(PipeKind kind, const Bytes& body) {
  Bytes out;
  EXPECT_TRUE(append_pipe_frame(kind, body, out));
  return out;
}

// Reads every frame as a pipe's reader does: those read whole already from
// the buffer, the others with a read of the pipe. The bodies, their kinds,
// and how many came from the buffer.
struct Read {
  std::vector<Bytes> bodies;
  std::vector<std::uint8_t> kinds;
  std::size_t buffered = 0;
  std::string error;
};

Read read_all(const Bytes& bytes, std::size_t chunk, std::size_t capacity) {
  BufferedRecv pipe(std::make_unique<BytesRecvStream>(bytes, chunk), capacity);
  Read out;
  for (;;) {
    auto taken = take_buffered_pipe_frame(pipe);
    if (taken) {
      ++out.buffered;
    } else {
      auto read = block_on(read_pipe_frame(pipe));
      if (!read) {
        out.error = read.error().text();
        return out;
      }
      taken = std::move(*read);
    }
    out.bodies.push_back(taken->body);
    out.kinds.push_back(taken->kind);
  }
}

TEST(BufferedFrames, FramesComeOnceInOrderHoweverThePipeCutsThem) {
  std::vector<Bytes> bodies = {Bytes{}, Bytes(1280, 0xA5), Bytes{1, 2, 3}, Bytes(300, 7), Bytes{9}};
  for (std::size_t i = 0; i < bodies[1].size(); ++i) bodies[1][i] = static_cast<std::uint8_t>(i);
  Bytes stream;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const Bytes f = frame(i == 2 ? PipeKind::message : PipeKind::raw, bodies[i]);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  struct Case {
    const char* what;
    std::size_t chunk;
    std::size_t capacity;
    std::size_t buffered;  // frames taken from the buffer
  };
  const Case cases[] = {
      {"one read holds every frame", 100000, 65536, 4},
      {"reads of 1 byte", 1, 65536, 0},
      {"reads that cut headers and bodies", 7, 65536, 0},
      {"a buffer smaller than a frame", 100000, 512, 2},
      {"reads of 1,000 bytes", 1000, 65536, 3},
  };
  for (const auto& c : cases) {
    const Read r = read_all(stream, c.chunk, c.capacity);
    EXPECT_EQ(r.error, "early eof") << c.what;
    EXPECT_EQ(r.bodies, bodies) << c.what;
    EXPECT_EQ(r.kinds, (std::vector<std::uint8_t>{0, 0, 1, 0, 0})) << c.what;
    EXPECT_EQ(r.buffered, c.buffered) << c.what;
  }
}

TEST(BufferedFrames, ALengthOverTheBoundIsLeftForTheReadToRefuse) {
  // The frame over the bound is whole in the buffer once the first is read.
  Bytes stream = frame(PipeKind::raw, Bytes{1});
  const Bytes over = {0x40, 0x01, 0};  // 16,385 bytes
  stream.insert(stream.end(), over.begin(), over.end());
  stream.resize(stream.size() + 16385);
  const Read r = read_all(stream, 100000, 65536);
  EXPECT_EQ(r.bodies, std::vector<Bytes>{Bytes{1}});
  EXPECT_EQ(r.buffered, 0u);
  EXPECT_EQ(r.error, "a message that is too long");
}

}  // namespace
}  // namespace quorvel::ip
