#pragma once
// The byte pump of a forwarded TCP connection: one QUIC stream of the peer
// endpoint on one side, one TCP connection on the other, bytes copied both
// ways without framing. Each direction passes its end on (a finished QUIC
// stream shuts the TCP sending side, a TCP end finishes the QUIC stream); the
// pump returns once both directions have ended, or at once when one fails.
//
// Both the machine's port service and the local listener of a port forward
// run it. It needs the Asio socket types: include it only where a TCP
// connection is at hand.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

#include "base/stream.hpp"

namespace quorvel::mesh {

// `received` counts what came from the stream (and went to the TCP side),
// `sent` what went to the stream. True when both directions ended cleanly.
Task<bool> pump_forward_bytes(RecvStream& from_stream, SendStream& to_stream, boost::asio::ip::tcp::socket& tcp,
                              std::atomic<std::uint64_t>& received, std::atomic<std::uint64_t>& sent);

}  // namespace quorvel::mesh
