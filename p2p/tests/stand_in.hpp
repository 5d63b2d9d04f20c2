#pragma once
// For protocol handlers that tests stand in for a peer's own.

#include <chrono>
#include <span>

#include "base/timeout.hpp"
#include "p2p/endpoint.hpp"
#include "proto/frame.hpp"

namespace quorvel::p2p::testing {

// How a stand-in handler ends its one answer: the frame on the stream, the
// stream finished, and a while for the peer to close the connection, which
// would otherwise end before the answer reached it.
inline Task<void> answer_and_linger(Connection& conn, QuicSendStream& send, std::span<const std::uint8_t> body) {
  auto writing = proto::write_frame(send, body);
  (void)co_await std::move(writing);
  auto finishing = send.finish();
  (void)co_await std::move(finishing);
  auto closing = conn.closed();
  (void)co_await with_timeout(real_clock(), std::chrono::seconds(5), std::move(closing));
}

}  // namespace quorvel::p2p::testing
