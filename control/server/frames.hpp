#pragma once
// Frames with time limits, for the services of the control server. Each
// deadline is taken when the operation starts; partial progress never moves
// it, so a request that trickles in still has only its one limit.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "p2p/endpoint.hpp"
#include "proto/frame.hpp"

namespace quorvel::server {

inline constexpr auto finish_wait = std::chrono::seconds(5);
inline constexpr auto request_accept_limit = std::chrono::seconds(30);

// What an operation with a time limit ends with: its own error, or the time-out.
struct TimedOut {};
template <class T>
using Limited = expected<T, std::variant<proto::FrameError, TimedOut>>;

// The next bidirectional stream, the connection's error (as a frame Io
// error), or the time-out.
Task<Limited<p2p::QuicBiStream>> next_stream_with_timeout(Clock& clock, p2p::Connection& conn, Duration limit);
Task<Limited<std::vector<std::uint8_t>>> recv_frame_with_timeout(Clock& clock, RecvStream& recv, std::size_t max_bytes,
                                                                Duration limit);
// Writes the body as one frame under the limit.
Task<Limited<void>> send_frame_with_timeout(Clock& clock, SendStream& send, std::span<const std::uint8_t> body,
                                            Duration limit);

// Finishes the send half, then waits up to `wait` for the peer to take the
// stream or stop it. Fails at once with the closed-stream error when the
// peer already stopped or reset it.
Task<Result<void>> finish_answer(Clock& clock, SendStream& send, Duration wait = finish_wait);

struct AcceptedRequest {
  std::unique_ptr<p2p::QuicSendStream> send;
  std::vector<std::uint8_t> body;
};
// The one request of a connection of a one-request service: within 30
// seconds its stream and its frame of at most `max_bytes`. On the time-out
// the connection is closed with 408 "idle"; a failed stream or frame logs
// "{label} request failed: {error}" under `log_target`. Nothing: stop serving.
Task<std::optional<AcceptedRequest>> accept_request(Clock& clock, std::shared_ptr<p2p::Connection> conn,
                                                    std::string_view label, std::size_t max_bytes,
                                                    std::string_view log_target);

}  // namespace quorvel::server
