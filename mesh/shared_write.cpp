/*
 * Loops over partial writes to a stream until the requested range has been taken or an error ends
 * it.
 */
#include "mesh/shared_write.hpp"

#include "p2p/endpoint.hpp"

namespace quorvel::mesh {

Task<Result<void>> write_all_shared(p2p::QuicSendStream& quic,
                                    const std::shared_ptr<const std::vector<std::uint8_t>>& bytes, std::size_t offset,
                                    std::size_t count) {
  for (std::size_t sent = 0; sent < count;) {
    auto n = co_await quic.write_shared(bytes, offset + sent, count - sent);
    if (!n) {
      if (n.error().kind() == ErrorKind::interrupted) continue;
      co_return fail(std::move(n).error());
    }
    // With a count of zero, sent would stay as it is and the loop could spin forever.
    if (*n == 0) co_return fail("failed to write whole buffer", ErrorKind::write_zero);
    sent += *n;
  }
  co_return Result<void>{};
}

}  // namespace quorvel::mesh
