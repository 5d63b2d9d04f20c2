#pragma once
// For other folders, beside endpoint.hpp.
//
// Work that lives on one connection's streams (a request handler, a
// forwarded port) runs best on the connection's own strand: its reads and
// writes then happen in place, where from any other executor each one hands
// over to the strand's thread and back, waking a thread twice.

#include <boost/asio/any_io_executor.hpp>

#include "base/stream.hpp"
#include "p2p/endpoint.hpp"

namespace quorvel::p2p {

boost::asio::any_io_executor connection_strand(const Connection& conn);

// Runs `task` on the connection's strand and returns when it ended. A
// cancellation of the caller reaches the task there.
Task<void> on_connection_strand(const Connection& conn, Task<void> task);

// Sends what the connection's streams were given, and the acknowledgements
// due, now when called on the connection's strand: a write there is
// otherwise sent by a flush queued behind the strand's other work (one poll
// of the sockets and every handler queued before it), which suits a stream
// in full flow but holds back a reply that is all there is to send now (a
// keystroke, its echo). From any other thread, the same flush soon.
void send_now(const Connection& conn);

}  // namespace quorvel::p2p
