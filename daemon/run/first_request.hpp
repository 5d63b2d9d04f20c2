#pragma once
// Protocols whose connection carries one request on its first stream (the
// serial devices, the USB devices): reading that request within a time
// limit, and writing the one answer so that it arrives before the
// connection goes.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "base/log.hpp"
#include "base/timeout.hpp"
#include "crypto/endpoint_id.hpp"
#include "p2p/endpoint.hpp"
#include "proto/frame.hpp"

namespace quorvel::daemon {

template <class Request>
struct FirstRequest {
  p2p::QuicBiStream stream;
  Request request;
};

// The first stream and one request of at most `max_bytes` on it.
template <class Request>
Task<Result<FirstRequest<Request>>> read_first_request(std::shared_ptr<p2p::Connection> conn, std::size_t max_bytes) {
  auto stream = co_await conn->accept_bi_stream();
  if (!stream) co_return fail(std::move(stream).error());
  auto request = co_await proto::recv_frame_limited<Request>(*stream->recv, max_bytes);
  if (!request) co_return fail(request.error().to_error());
  co_return FirstRequest<Request>{std::move(*stream), std::move(*request)};
}

// The same within `limit`. None when it did not come: after `limit` the connection is
// closed with 408 "idle"; any other failure is logged as "{failed}: {error}"
// with the peer, and the connection is left as it is.
template <class Request>
Task<std::optional<FirstRequest<Request>>> first_request(std::shared_ptr<p2p::Connection> conn, std::size_t max_bytes,
                                                         std::chrono::seconds limit, const Logger& log,
                                                         std::string_view failed) {
  auto reading = read_first_request<Request>(conn, max_bytes);
  auto read = co_await with_timeout(limit, std::move(reading));
  if (read) co_return std::move(*read);
  if (read.error() == deadline_elapsed()) {
    conn->close(408, "idle");
  } else {
    log.info("{}: {} peer={}", failed, read.error().text(), crypto::format_endpoint_id(conn->remote_id()));
  }
  co_return std::nullopt;
}

// Writes the answer as one frame, finishes the send half and waits until the
// peer has read it all or stopped the stream. (Callers name the answer
// first: g++ 12 destroys a braced temporary that spans a co_await twice.)
template <class Answer>
Task<Result<void>> send_last_answer(p2p::QuicSendStream& send, const Answer& answer) {
  auto sent = co_await proto::send_frame(send, answer);
  if (!sent) co_return fail(sent.error().to_error());
  auto finished = co_await send.finish();
  if (!finished) co_return fail(std::move(finished).error());
  (void)co_await send.stopped();
  co_return Result<void>{};
}

}  // namespace quorvel::daemon
