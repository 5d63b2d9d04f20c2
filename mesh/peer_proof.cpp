/*
 * Ties the key that the rules record for the remote id to the proof exchange.
 */
#include "mesh/peer_proof.hpp"

#include "mesh/rules/keeper.hpp"

namespace quorvel::mesh {

Task<Result<void>> prove_connection(std::shared_ptr<p2p::Endpoint> endpoint,
                                    std::shared_ptr<p2p::Connection> connection, std::chrono::milliseconds limit) {
  // Looked up before the exchange, whose call moves `connection` away.
  const auto recorded = rules::recorded_pq_key(endpoint->id(), connection->remote_id());
  co_return co_await p2p::exchange_pq_proof(endpoint->secret_key(), std::move(connection), recorded, limit);
}

}  // namespace quorvel::mesh
