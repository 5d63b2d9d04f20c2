#pragma once
// The connection proof as every client that reaches another device runs it
// (agent, screen and serial sessions, questions about what lies behind a
// machine): right after the connection is up this device's proof goes out,
// and the peer's proof is read and checked against the key id that the
// newest signed rules this device keeps bind to the peer. When the rules
// record none, nothing is read. A failed check closes the connection with
// 4033 "no post-quantum proof".

#include <chrono>
#include <memory>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/proof.hpp"

namespace quorvel::mesh {

Task<Result<void>> prove_connection(std::shared_ptr<p2p::Endpoint> endpoint,
                                    std::shared_ptr<p2p::Connection> connection,
                                    std::chrono::milliseconds limit = p2p::pq_proof_limit);

}  // namespace quorvel::mesh
