// Stream frames and pipe frames through a connected pair of Unix stream
// sockets on one thread: each round one task writes frames of the given body
// size while another reads them.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/memory_stream.hpp"
#include "ip/local.hpp"
#include "ip/wire.hpp"
#include "proto/frame.hpp"

namespace {

using namespace quorvel;
using namespace boost::asio::experimental::awaitable_operators;
// The writer and the reader both loop to this count. Were they to differ, the round would wait for
// a frame that never comes or leave bytes over for the next one.
constexpr int frames_per_round = 64;

struct SocketPair {
  ip::LocalSocket a;
  ip::LocalSocket b;
};

Task<SocketPair> socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  auto a = co_await ip::adopt_local_socket(fds[0]);
  auto b = co_await ip::adopt_local_socket(fds[1]);
  if (!a || !b) std::abort();
  co_return SocketPair{std::move(*a), std::move(*b)};
}

Task<void> stream_frames(benchmark::State& state) {
  auto pair = co_await socket_pair();
  std::vector<std::uint8_t> body(static_cast<std::size_t>(state.range(0)), 0x5A);
  // Named locals, because each coroutine reaches its captures through the closure, which has to
  // outlive the co_await below.
  auto write = [&]() -> Task<void> {
    for (int i = 0; i < frames_per_round; ++i)
      if (auto sent = co_await proto::write_frame(pair.a, body); !sent) std::abort();
  };
  auto read = [&]() -> Task<void> {
    for (int i = 0; i < frames_per_round; ++i)
      if (auto got = co_await proto::read_frame(pair.b, proto::MAX_FRAME_LEN); !got) std::abort();
  };
  // Both tasks have to run together: a 1 MiB body can be more than the socket buffer holds, so a
  // writer run to its end first would wait for a reader not yet started.
  for (auto _ : state) co_await (write() && read());
}

Task<void> pipe_frames(benchmark::State& state) {
  auto pair = co_await socket_pair();
  std::vector<std::uint8_t> body(static_cast<std::size_t>(state.range(0)), 0x5A);
  auto write = [&]() -> Task<void> {
    for (int i = 0; i < frames_per_round; ++i) {
      // Built anew for each frame, so the allocation and the copy of the body count in the
      // measured time.
      std::vector<std::uint8_t> frame;
      if (!ip::append_pipe_frame(ip::PipeKind::raw, body, frame)) std::abort();
      if (auto sent = co_await write_all(pair.a, frame); !sent) std::abort();
    }
  };
  auto read = [&]() -> Task<void> {
    for (int i = 0; i < frames_per_round; ++i)
      if (auto got = co_await ip::read_pipe_frame(pair.b); !got) std::abort();
  };
  for (auto _ : state) co_await (write() && read());
}

void BM_StreamFramesOverUnixSocket(benchmark::State& state) {
  block_on(stream_frames(state));
  // Counts body bytes without the frame headers: with 64-byte bodies a round is 64 * 64 = 4096
  // bytes.
  state.SetBytesProcessed(state.iterations() * frames_per_round * state.range(0));
  state.SetItemsProcessed(state.iterations() * frames_per_round);
}
BENCHMARK(BM_StreamFramesOverUnixSocket)->Arg(64)->Arg(16 << 10)->Arg(1 << 20);

void BM_PipeFramesOverUnixSocket(benchmark::State& state) {
  block_on(pipe_frames(state));
  state.SetBytesProcessed(state.iterations() * frames_per_round * state.range(0));
  state.SetItemsProcessed(state.iterations() * frames_per_round);
}
// Every size here has to be one append_pipe_frame accepts, as a refusal aborts the run.
BENCHMARK(BM_PipeFramesOverUnixSocket)->Arg(64)->Arg(1500)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
