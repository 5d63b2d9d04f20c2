#include "p2p/datagram_batch.hpp"

#include <chrono>

#include "base/recycled_buffers.hpp"
#include "p2p/core.hpp"

namespace quorvel::p2p {

// How long a reader that found nothing stays awake before it parks. The
// connection's thread is the busiest of a transfer, and every wake of a
// parked reader costs it a reactor interrupt and the wake-up of a sleeping
// processor; a third of a forwarding reader's sleeps end within this time.
// Longer spins catch more of them but cost the reader's thread more than
// they spare the connection's.
constexpr auto reader_spin = std::chrono::microseconds(15);

Task<Result<void>> read_datagrams(const Connection& conn, std::vector<std::vector<std::uint8_t>>& out,
                                  std::size_t most) {
  auto core = conn.core();
  for (;;) {
    const auto seen = core->datagrams_ready.epoch();
    // Without the connection's lock, which its strand holds through a
    // whole batch of arrivals: the ones that came before it ended are
    // still read.
    const bool ended = core->ended.load(std::memory_order_acquire);
    {
      std::lock_guard reading(core->reading_mu);
      std::size_t taken = 0;
      for (; taken < most; ++taken) {
        auto* datagram = core->datagrams_in.front();
        if (!datagram) break;
        out.push_back(std::move(*datagram));
        core->datagrams_in.pop();
        // A buffer of this thread's in place of the one taken, for the
        // connection's next arrival: the buffers of a reader on another
        // thread than the connection's are made and freed on its own.
        auto empty = take_recycled_buffer(recycled_buffer_bytes);
        if (!core->empties_in.try_push(empty)) recycle_buffer(std::move(empty));
      }
      if (taken > 0) co_return Result<void>{};
    }
    if (ended) {
      std::lock_guard lock(core->mu);
      co_return fail(core->error_locked());
    }
    // A cancelled wait is the reader's "cancelled" error, as everywhere on
    // a connection, so that the reader still ends in its own way.
    bool cancelled = false;
    try {
      co_await core->datagrams_ready.spin_then_wait(seen, reader_spin);
    } catch (const boost::system::system_error&) {
      cancelled = true;
    }
    if (cancelled) co_return fail("cancelled", ErrorKind::cancelled);
  }
}

}  // namespace quorvel::p2p
