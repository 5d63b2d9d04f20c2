#include "daemon/run/agent_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/timeout.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/run/admission.hpp"
#include "daemon/run/agent_stream.hpp"
#include "daemon/run/refusals.hpp"
#include "daemon/run/request_dispatcher.hpp"
#include "daemon/state_files.hpp"
#include "p2p/connection_strand.hpp"
#include "proto/text_forms.hpp"

namespace quorvel::daemon {
namespace {

const Logger& log() {
  static const Logger l = log_for("quorveld");
  return l;
}

// One request, with its stream permit held until it ends.
Task<void> run_request_stream(Agent agent, proto::EndpointId peer, AgentStream stream, Semaphore::Permit permit) {
  auto served = co_await serve_request(agent, peer, std::move(stream));
  if (!served)
    log().warn("stream failed: {} peer={}", served.error().text(), crypto::format_endpoint_id(peer));
}

// Accepts streams until the connection ends.
Task<void> serve_streams(Agent agent, std::shared_ptr<p2p::Connection> conn) {
  const proto::EndpointId peer = conn->remote_id();
  Semaphore permits(streams_per_connection);
  for (;;) {
    auto permit = co_await permits.acquire();
    if (!permit) co_return;
    auto stream = co_await conn->accept_bi_stream();
    if (!stream) {
      log().info("connection ended: {} peer={}", stream.error().text(), crypto::format_endpoint_id(peer));
      co_return;
    }
    auto halves = agent_stream(conn->protocol(), std::move(*stream));
    halves.connection = conn;
    auto request = run_request_stream(agent, peer, std::move(halves), std::move(*permit));
    // On the connection's strand: the request's stream reads and writes
    // then cost no hand-over between threads.
    if (agent.tasks) {
      agent.tasks->spawn(p2p::on_connection_strand(*conn, std::move(request)), "agent request");
    } else {
      boost::asio::co_spawn(p2p::connection_strand(*conn), std::move(request), boost::asio::detached);
    }
  }
}

// Ends once the peer holds no permission (the connection then closed with
// 403) or the trust state is gone.
Task<void> close_when_revoked(Agent agent, std::shared_ptr<p2p::Connection> conn,
                              Watch<std::uint64_t>::Reader changes) {
  const proto::EndpointId peer = conn->remote_id();
  for (;;) {
    const bool alive = co_await changes.changed();
    (void)changes.get();
    if (alive && has_some_permission(agent.trust->peer_permissions(peer))) continue;
    log().warn("access revoked; disconnecting peer={}", crypto::format_endpoint_id(peer));
    conn->close(unauthorized_code, unauthorized_reason);
    co_return;
  }
}

}  // namespace

Task<void> accept_agent_connection(Agent agent, std::shared_ptr<p2p::Connection> conn) {
  // Every change from now on is seen, also those during admission.
  auto changes = agent.trust->generation().reader();
  auto guard = co_await admit_connection(agent, conn);
  if (!guard) co_return;
  start_revocation_watch(agent);
  log().info("accepted trusted peer peer={} permissions={}", crypto::format_endpoint_id(conn->remote_id()),
             proto::permissions_text(agent.trust->peer_permissions(conn->remote_id())));
  // A change during admission that took every permission closes at once.
  if (!has_some_permission(agent.trust->peer_permissions(conn->remote_id()))) {
    log().warn("access revoked; disconnecting peer={}", crypto::format_endpoint_id(conn->remote_id()));
    conn->close(unauthorized_code, unauthorized_reason);
    co_return;
  }
  (void)co_await detail::race_first(serve_streams(agent, conn), close_when_revoked(agent, conn, std::move(changes)));
}

Task<void> AgentService::accept(std::shared_ptr<p2p::Connection> conn) {
  co_await accept_agent_connection(agent_, std::move(conn));
}

}  // namespace quorvel::daemon
