#pragma once
// What the units of the HTTPS front's connections share, for daemon/https
// only: the TLS stream, the buffers of a connection, and the steps that one
// unit hands to another. The front's Beast and TLS templates compile in three
// units (front_connection.cpp: TLS and the requests of a connection;
// front_request.cpp: one request and its answer; front_upgrade.cpp: joined
// streams), as in one they were the longest compile of the tree.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/semaphore.hpp"
#include "base/stream.hpp"
#include "daemon/https/served_fronts.hpp"

namespace quorvel::daemon::https::detail {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

inline constexpr std::size_t relay_buffer = 65536;

// Thrown by one half of a pair run by `side_by_side` that failed, so that
// the other half ends too.
struct HalfStopped {};


// Runs `one` and `other` side by side on the caller's strand (the halves of
// one connection share its sockets and buffers) and returns once both have
// ended. The first to throw cancels the other, and its exception is
// rethrown. A cancellation of the caller reaches both, and both are waited
// for even then, since they live in the caller's frame; the caller then
// ends with operation_aborted. Cancellations are posted
// to the strand, so they always come behind the halves' first steps (see
// base/timeout.cpp for why that matters).
Task<void> side_by_side(Task<void> one, Task<void> other);

// The buffers a connection reuses for each of its requests: bodies pass
// through `chunk`, and a request's body that comes while its answer may
// already be on its way through `request_chunk` (made when first needed);
// `service` takes what is read from the local service.
struct RelayBuffers {
  std::unique_ptr<char[]> chunk = std::make_unique_for_overwrite<char[]>(relay_buffer);
  std::unique_ptr<char[]> request_chunk;
  boost::beast::flat_buffer service;
  RelayBuffers() {
    // Reads take what the buffer has room for: without room they take 512 bytes.
    service.reserve(relay_buffer);
  }
  std::span<char> body_chunk() { return {chunk.get(), relay_buffer}; }
  std::span<char> request_body_chunk() {
    if (!request_chunk) request_chunk = std::make_unique_for_overwrite<char[]>(relay_buffer);
    return {request_chunk.get(), relay_buffer};
  }
};

// Both directions of an upgraded connection at once, until both ended or
// one failed.
Task<void> pump_upgraded_connection(TlsStream& client, boost::beast::flat_buffer& client_buffer,
                                    boost::beast::tcp_stream& service, boost::beast::flat_buffer& service_buffer);

// One request of the client, passed on; false when the client connection
// is to end afterwards.
Task<bool> proxy_front_request(TlsStream& client, boost::beast::flat_buffer& buffer, RelayBuffers& relay,
                               boost::beast::http::request_parser<boost::beast::http::buffer_body>& request,
                               const std::optional<ServedFront>& front, const std::optional<std::string>& server_name,
                               const boost::asio::ip::tcp::endpoint& peer, Semaphore::Permit& permit,
                               std::string& failure);

}  // namespace quorvel::daemon::https::detail
