#include "p2p/datagram_batch.hpp"

#include "p2p/core.hpp"

namespace quorvel::p2p {

Task<Result<void>> read_datagrams(const Connection& conn, std::vector<std::vector<std::uint8_t>>& out,
                                  std::size_t most) {
  auto core = conn.core();
  for (;;) {
    const auto seen = core->datagrams_ready.epoch();
    {
      std::lock_guard lock(core->mu);
      if (!core->datagrams_in.empty()) {
        for (std::size_t taken = 0; taken < most && !core->datagrams_in.empty(); ++taken) {
          out.push_back(std::move(core->datagrams_in.front()));
          core->datagrams_in.pop_front();
        }
        co_return Result<void>{};
      }
      if (core->close_reason) co_return fail(core->error_locked());
    }
    // A cancelled wait is the reader's "cancelled" error, as everywhere on
    // a connection, so that the reader still ends in its own way.
    bool cancelled = false;
    try {
      co_await core->datagrams_ready.wait(seen);
    } catch (const boost::system::system_error&) {
      cancelled = true;
    }
    if (cancelled) co_return fail("cancelled", ErrorKind::cancelled);
  }
}

}  // namespace quorvel::p2p
