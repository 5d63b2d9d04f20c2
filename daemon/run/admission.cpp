/*
 * Runs a peer's connection through its checks one after another; a failed check ends the coroutine
 * with nothing, and the guard is returned only after the last one passes.
 */
#include "daemon/run/admission.hpp"

#include "daemon/run/proof_gate.hpp"
#include "daemon/run/refusals.hpp"

namespace quorvel::daemon {

bool admits_with_permissions(const Trust& trust, const proto::EndpointId& peer) {
  return has_some_permission(trust.peer_permissions(peer));
}

Task<std::optional<Connections::Guard>> admit_connection(const Agent& agent, std::shared_ptr<p2p::Connection> conn,
                                                         const AdmitsPeer& admits) {
  const proto::EndpointId peer = conn->remote_id();
  if (!admits(*agent.trust, peer)) {
    conn->close(unauthorized_code, unauthorized_reason);
    reject_untrusted_peer(agent, peer);
    co_return std::nullopt;
  }
  // Opened before the proof is awaited and held across that wait, so connections still proving
  // themselves count against the limit.
  auto guard = agent.connections->open(conn);
  if (!guard) {
    conn->close(busy_code, busy_reason);
    co_return std::nullopt;
  }
  if (auto proved = co_await check_pq_proof(agent, conn); !proved) co_return std::nullopt;
  co_return std::move(guard);
}

}  // namespace quorvel::daemon
