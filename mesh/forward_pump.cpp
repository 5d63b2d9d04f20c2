#include "mesh/forward_pump.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "mesh/shared_write.hpp"
#include "p2p/endpoint.hpp"

namespace quorvel::mesh {

namespace {

using boost::asio::ip::tcp;
constexpr auto no_throw = boost::asio::as_tuple(boost::asio::use_awaitable);
// Each direction reads into one buffer that starts small (a connection that
// greets and closes needs no more) and doubles while reads fill it: a bulk
// transfer then moves in reads and writes of up to 256 KiB, a quarter of the
// system calls and wake-ups that 64 KiB ones take.
constexpr std::size_t first_chunk_bytes = 16 * 1024;
constexpr std::size_t max_chunk_bytes = 256 * 1024;
// From a QUIC stream, what arrived is taken whole, up to this much, and
// written to the socket from the stream's own buffer.
constexpr std::size_t max_taken_bytes = 1 << 20;
// Towards a QUIC stream, while reads come in bulk (the largest buffer, and
// at least this much each), each read goes into a buffer of its own that the
// stream sends from and lets go once the peer acknowledged it; other reads
// are copied. The buffers are used again, no more than this many are held
// at once (the stream's send buffer in full reads; past that, reads are
// copied), and a read below bulk lets them all go, so that a connection
// that went quiet after a transfer holds none.
constexpr std::size_t shared_read_bytes = 64 * 1024;
constexpr std::size_t held_buffers = 16;

void grow_when_filled(std::vector<std::uint8_t>& buffer, std::size_t got) {
  if (got == buffer.size() && buffer.size() < max_chunk_bytes) buffer.resize(buffer.size() * 2);
}

// Thrown by a direction that failed, so that the other one is cancelled.
// When both fail, the pair throws multiple_exceptions in its place.
struct DirectionFailed {};

// All of data, in as few writes as the socket takes: async_write would cut it
// into writes of 64 KiB.
Task<void> write_whole(tcp::socket& to, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto [error, written] = co_await to.async_write_some(boost::asio::buffer(data.data(), data.size()), no_throw);
    if (error) throw DirectionFailed{};
    data = data.subspan(written);
  }
}

Task<void> stream_to_tcp(RecvStream& from, tcp::socket& to, std::atomic<std::uint64_t>& counter) {
  auto* quic = dynamic_cast<p2p::QuicRecvStream*>(&from);
  std::vector<std::uint8_t> buffer(quic ? 0 : first_chunk_bytes);
  for (;;) {
    Result<std::size_t> n = std::size_t{0};
    if (quic) {
      n = co_await quic->read_taking(buffer, max_taken_bytes);
    } else {
      n = co_await from.read_some(buffer);
    }
    if (!n) throw DirectionFailed{};
    if (*n == 0) break;
    co_await write_whole(to, std::span<const std::uint8_t>(buffer.data(), *n));
    counter.fetch_add(*n, std::memory_order_relaxed);
    if (!quic) grow_when_filled(buffer, *n);
  }
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

// Read buffers that a QUIC stream holds until they are acknowledged.
class HeldBuffers {
 public:
  // One that nobody holds now, or nullptr when all that may be are held.
  std::shared_ptr<std::vector<std::uint8_t>> free_one() {
    for (auto& b : buffers_) {
      if (b.use_count() == 1) {
        // The stream let it go, maybe on another thread: its reads of the
        // bytes come before this side writes new ones.
        std::atomic_thread_fence(std::memory_order_acquire);
        return b;
      }
    }
    if (buffers_.size() == held_buffers) return nullptr;
    return buffers_.emplace_back(std::make_shared<std::vector<std::uint8_t>>(max_chunk_bytes));
  }
  // Those the stream still holds go once it lets them go.
  void let_go() { buffers_.clear(); }

 private:
  std::vector<std::shared_ptr<std::vector<std::uint8_t>>> buffers_;
};

Task<void> tcp_to_stream(tcp::socket& from, SendStream& to, std::atomic<std::uint64_t>& counter) {
  auto* quic = dynamic_cast<p2p::QuicSendStream*>(&to);
  std::vector<std::uint8_t> buffer(first_chunk_bytes);
  HeldBuffers held;
  bool bulk = false;
  for (;;) {
    std::shared_ptr<std::vector<std::uint8_t>> shared;
    if (quic && bulk) shared = held.free_one();
    std::vector<std::uint8_t>& into = shared ? *shared : buffer;
    auto [error, n] = co_await from.async_read_some(boost::asio::buffer(into), no_throw);
    if (error == boost::asio::error::eof) break;
    if (error) throw DirectionFailed{};
    if (shared && n >= shared_read_bytes) {
      const std::shared_ptr<const std::vector<std::uint8_t>> bytes = shared;
      auto written = co_await write_all_shared(*quic, bytes, 0, n);
      if (!written) throw DirectionFailed{};
    } else {
      auto written = co_await write_all(to, std::span<const std::uint8_t>(into.data(), n));
      if (!written) throw DirectionFailed{};
    }
    counter.fetch_add(n, std::memory_order_relaxed);
    if (!shared) grow_when_filled(buffer, n);
    bulk = buffer.size() == max_chunk_bytes && n >= shared_read_bytes;
    if (!bulk) held.let_go();
  }
  auto finished = co_await to.finish();
  if (!finished) throw DirectionFailed{};
}

}  // namespace

Task<bool> pump_forward_bytes(RecvStream& from_stream, SendStream& to_stream, tcp::socket& tcp,
                              std::atomic<std::uint64_t>& received, std::atomic<std::uint64_t>& sent) {
  using namespace boost::asio::experimental::awaitable_operators;
  try {
    co_await (stream_to_tcp(from_stream, tcp, received) && tcp_to_stream(tcp, to_stream, sent));
  } catch (const DirectionFailed&) {
    co_return false;
  } catch (const boost::asio::multiple_exceptions&) {
    // Both directions failed (the connection went).
    co_return false;
  }
  co_return true;
}

}  // namespace quorvel::mesh
