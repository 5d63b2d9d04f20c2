#pragma once
// The serving side of the post-quantum connection proof (p2p/proof.hpp), on
// every connection the daemon accepts: its own proof always goes out; the
// peer's is read and checked only when the signed rules record a key for
// it. A refusal closes the connection with 4033 "no post-quantum proof",
// logs "refused a device that did not prove its post-quantum key: {cause}"
// and counts the peer as rejected. A connection that was closed meanwhile is
// let through silently: its next use fails in the handler.

#include <chrono>
#include <memory>

#include "daemon/run/agent.hpp"
#include "p2p/endpoint.hpp"

namespace quorvel::daemon {

// True when the connection may be served.
Task<bool> check_pq_proof(const Agent& agent, std::shared_ptr<p2p::Connection> conn,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace quorvel::daemon
