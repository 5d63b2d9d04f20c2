/*
 * Puts deadlines around the stream and frame operations of a connection and sorts each outcome
 * into a value, the operation's own error or a time-out. Each operation starts as a task that
 * with_timeout then waits on for at most the limit. accept_request reads a connection's request
 * this way and hands back the send half for the answer; finish_answer ends that half and gives the
 * peer time to take it.
 */
#include "control/server/frames.hpp"

#include <string>
#include <utility>

#include "base/log.hpp"
#include "base/timeout.hpp"
#include "control/server/control_server.hpp"

namespace quorvel::server {

namespace {

template <class T>
Limited<T> timed_out() {
  return unexpected<std::variant<proto::FrameError, TimedOut>>(TimedOut{});
}
template <class T>
Limited<T> frame_failed(proto::FrameError e) {
  return unexpected<std::variant<proto::FrameError, TimedOut>>(std::move(e));
}

Task<Result<p2p::QuicBiStream>> accept_stream(p2p::Connection& conn) { co_return co_await conn.accept_bi_stream(); }

Task<Result<void>> wait_taken(p2p::QuicSendStream& quic) {
  auto stopped = co_await quic.stopped();
  (void)stopped;  // acknowledged, stopped or lost: the wait is over either way
  co_return Result<void>{};
}

struct Accepted {
  p2p::QuicBiStream stream;
  proto::FrameResult<std::vector<std::uint8_t>> body;
};

// Both steps are in one task so that a single limit covers them: a peer that opens its stream
// after 20 seconds has 10 of the 30 left for its frame. The shared pointer keeps the connection
// alive while the task runs.
Task<Result<Accepted>> stream_and_frame(std::shared_ptr<p2p::Connection> conn, std::size_t max_bytes) {
  auto stream = co_await conn->accept_bi_stream();
  if (!stream) co_return fail(std::move(stream).error());
  auto body = co_await proto::read_frame(*stream->recv, max_bytes);
  co_return Accepted{std::move(*stream), std::move(body)};
}

}  // namespace

Task<Limited<p2p::QuicBiStream>> next_stream_with_timeout(Clock& clock, p2p::Connection& conn, Duration limit) {
  auto task = accept_stream(conn);
  auto got = co_await with_timeout(clock, limit, std::move(task));
  if (!got) {
    // The limit and the connection's own failure arrive as the same kind of result here. The
    // time-out counts as ours only while the connection has no close reason; otherwise the error
    // goes on as a frame Io error.
    if (got.error().kind() == ErrorKind::timed_out && !conn.close_reason()) co_return timed_out<p2p::QuicBiStream>();
    co_return frame_failed<p2p::QuicBiStream>(proto::FrameError::Io{std::move(got).error()});
  }
  co_return std::move(*got);
}

Task<Limited<std::vector<std::uint8_t>>> recv_frame_with_timeout(Clock& clock, RecvStream& recv, std::size_t max_bytes,
                                                                Duration limit) {
  auto task = proto::read_frame(recv, max_bytes);
  auto got = co_await with_timeout(clock, limit, std::move(task));
  // Two layers: the outer result fails when the wait ended without a frame result, the inner one
  // holds the read's own error.
  if (!got) co_return timed_out<std::vector<std::uint8_t>>();
  if (!*got) co_return frame_failed<std::vector<std::uint8_t>>(std::move(*got).error());
  co_return std::move(**got);
}

Task<Limited<void>> send_frame_with_timeout(Clock& clock, SendStream& send, std::span<const std::uint8_t> body,
                                            Duration limit) {
  auto task = proto::write_frame(send, body);
  auto got = co_await with_timeout(clock, limit, std::move(task));
  if (!got) co_return timed_out<void>();
  if (!*got) co_return frame_failed<void>(std::move(*got).error());
  co_return Limited<void>{};
}

Task<Result<void>> finish_answer(Clock& clock, SendStream& send, Duration wait) {
  auto finished = co_await send.finish();
  if (!finished) co_return fail(proto::closed_stream_error());
  // Only a QUIC stream can tell when the peer is done with it; for another kind of stream the
  // answer ends with finish().
  if (auto* quic = dynamic_cast<p2p::QuicSendStream*>(&send)) {
    auto task = wait_taken(*quic);
    // Closing the connection straight after finish() could cut off data still on its way, hence
    // the wait. Its outcome is dropped: a slow peer does not turn a finished answer into an error.
    auto waited = co_await with_timeout(clock, wait, std::move(task));
    (void)waited;
  }
  co_return Result<void>{};
}

Task<std::optional<AcceptedRequest>> accept_request(Clock& clock, std::shared_ptr<p2p::Connection> conn,
                                                    std::string_view label, std::size_t max_bytes,
                                                    std::string_view log_target) {
  auto task = stream_and_frame(conn, max_bytes);
  auto got = co_await with_timeout(clock, request_accept_limit, std::move(task));
  const Logger log = log_for(log_target);
  if (!got) {
    if (got.error().kind() == ErrorKind::timed_out && !conn->close_reason()) {
      conn->close(idle_code, idle_reason);
    } else {
      log.info("{} request failed: {}", label, got.error().text());
    }
    co_return std::nullopt;
  }
  if (!got->body) {
    log.info("{} request failed: {}", label, got->body.error().text());
    co_return std::nullopt;
  }
  co_return AcceptedRequest{std::move(got->stream.send), std::move(*got->body)};
}

}  // namespace quorvel::server
