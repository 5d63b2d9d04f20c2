/*
 * Repeats a stream's partial writes or reads until a whole span has passed, cutting the span by
 * the count of each round. An empty span succeeds without touching the stream.
 */
#include "base/stream.hpp"

namespace quorvel {

Task<Result<void>> write_all(SendStream& stream, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = co_await stream.write_some(data);
    if (!n) {
      // A signal that cut a write short says nothing about the stream: try again.
      if (n.error().kind() == ErrorKind::interrupted) continue;
      co_return fail(std::move(n).error());
    }
    if (*n == 0) co_return fail("failed to write whole buffer", ErrorKind::write_zero);
    data = data.subspan(*n);
  }
  co_return Result<void>{};
}

Task<Result<void>> read_exact(RecvStream& stream, std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await stream.read_some(buf);
    if (!n) {
      if (n.error().kind() == ErrorKind::interrupted) continue;
      co_return fail(std::move(n).error());
    }
    // Ends the loop, which would otherwise ask forever; what came before stays in the caller's
    // buffer.
    if (*n == 0) co_return fail("early eof", ErrorKind::unexpected_eof);
    buf = buf.subspan(*n);
  }
  co_return Result<void>{};
}

}  // namespace quorvel
