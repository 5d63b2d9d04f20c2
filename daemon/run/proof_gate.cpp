#include "daemon/run/proof_gate.hpp"

#include "base/log.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/run/refusals.hpp"
#include "mesh/rules/keeper.hpp"
#include "p2p/proof.hpp"

namespace quorvel::daemon {
namespace {

const Logger& log() {
  static const Logger l = log_for("quorveld");
  return l;
}

}  // namespace

Task<bool> check_pq_proof(const Agent& agent, std::shared_ptr<p2p::Connection> conn,
                          std::chrono::milliseconds limit) {
  if (!agent.secret) co_return true;
  const proto::EndpointId peer = conn->remote_id();
  std::optional<crypto::PqKeyId> recorded;
  if (auto key = mesh::rules::recorded_pq_key(agent.secret->public_key(), peer)) recorded = *key;
  auto exchanged = co_await p2p::exchange_pq_proof(*agent.secret, conn, recorded, limit);
  if (exchanged) {
    if (agent.reporter) (void)mesh::track_connection_as(*agent.reporter, conn, proto::other_end::Device{peer});
    co_return true;
  }
  log().warn("refused a device that did not prove its post-quantum key: {} peer={}", exchanged.error().text(),
             crypto::format_endpoint_id(peer));
  reject_untrusted_peer(agent, peer);
  co_return false;
}

}  // namespace quorvel::daemon
