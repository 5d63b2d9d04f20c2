#include "daemon/run/forward_streams.hpp"

namespace quorvel::daemon {

void refuse_stream(p2p::QuicBiStream& stream, std::uint64_t code) {
  (void)stream.send->reset(code);
  (void)stream.recv->stop(code);
}

Task<void> wait_forward_stream(p2p::Connection& conn, std::shared_ptr<Semaphore> limit, NextStream& next) {
  auto permit = co_await limit->acquire();
  if (!permit) {
    next.stream = fail(std::move(permit).error());
    co_return;
  }
  next.permit = std::move(*permit);
  next.stream = co_await conn.accept_bi_stream();
}

Task<void> wait_trust_change(Watch<std::uint64_t>::Reader& reader, bool& source_gone) {
  const bool open = co_await reader.changed();
  source_gone = !open;
}

}  // namespace quorvel::daemon
