#include "mesh/forward_pump.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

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

void grow_when_filled(std::vector<std::uint8_t>& buffer, std::size_t got) {
  if (got == buffer.size() && buffer.size() < max_chunk_bytes) buffer.resize(buffer.size() * 2);
}

// Thrown by a direction that failed, so that the other one is cancelled.
// When both fail, the pair throws multiple_exceptions in its place.
struct DirectionFailed {};

Task<void> stream_to_tcp(RecvStream& from, tcp::socket& to, std::atomic<std::uint64_t>& counter) {
  std::vector<std::uint8_t> buffer(first_chunk_bytes);
  for (;;) {
    auto n = co_await from.read_some(buffer);
    if (!n) throw DirectionFailed{};
    if (*n == 0) break;
    auto [error, written] = co_await boost::asio::async_write(to, boost::asio::buffer(buffer.data(), *n), no_throw);
    if (error) throw DirectionFailed{};
    counter.fetch_add(written, std::memory_order_relaxed);
    grow_when_filled(buffer, *n);
  }
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

Task<void> tcp_to_stream(tcp::socket& from, SendStream& to, std::atomic<std::uint64_t>& counter) {
  std::vector<std::uint8_t> buffer(first_chunk_bytes);
  for (;;) {
    auto [error, n] = co_await from.async_read_some(boost::asio::buffer(buffer), no_throw);
    if (error == boost::asio::error::eof) break;
    if (error) throw DirectionFailed{};
    auto written = co_await write_all(to, std::span<const std::uint8_t>(buffer.data(), n));
    if (!written) throw DirectionFailed{};
    counter.fetch_add(n, std::memory_order_relaxed);
    grow_when_filled(buffer, n);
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
