#include "daemon/packets/ip_handler.hpp"

#include <boost/asio/io_context.hpp>

#include "base/log.hpp"
#include "base/prefetch.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/audit/audit_log.hpp"
#include "daemon/run/admission.hpp"
#include "daemon/run/refusals.hpp"
#include "p2p/datagram_batch.hpp"
#include "p2p/on_strand.hpp"

namespace quorvel::daemon {
namespace {

const Logger& log() {
  static const Logger l = log_for("quorveld::packets");
  return l;
}

bool may_reach_something(const Trust& trust, const proto::EndpointId& peer) {
  return !incoming_port_ranges(trust, peer).empty() || may_use_forwarding(trust, peer);
}

// Asks for the cache lines of a whole datagram: its kind byte and headers
// for the admission, the packet behind them for the copy into the tunnel's
// pipe, which follows on this thread once the batch is admitted.
void prefetch_datagram(const std::vector<std::uint8_t>& datagram) {
  prefetch_to_read(datagram.data(), datagram.size());
}

// Every datagram of the link to the flow admission and on to the tunnel's
// pipe, until the connection ends.
Task<void> read_incoming(Packets packets, std::shared_ptr<p2p::Connection> conn, proto::EndpointId peer,
                         std::shared_ptr<LinkConnection> link, LinkUsage& usage) {
  quorvel::ip::HalfJoiner joiner;
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (;;) {
    datagrams.clear();
    auto read = co_await p2p::read_datagrams(*conn, datagrams, mesh::ip::link_read_batch);
    if (!read) break;
    const auto writer = network_service_writer(packets);
    usage.at = std::chrono::steady_clock::now();
    usage.at_ms = packets.agent.trust->clock().now_ms();
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      // The datagrams were written on the connection's thread: the next
      // one is fetched while this one is admitted.
      if (i + 1 < datagrams.size()) prefetch_datagram(datagrams[i + 1]);
      auto packet = joiner.take_in_place(std::move(datagrams[i]));
      if (!packet) continue;
      link->received += packet->bytes().size();
      admit_incoming_packet(packets, peer, std::move(*packet), *link, usage, writer);
    }
    usage.forwarded.release();
    if (!writer) continue;
    (void)usage.to_tunnel.release(*writer);
    if (datagrams.size() != mesh::ip::link_read_batch) continue;
    co_await mesh::ip::let_tunnel_writer_run(*writer);
  }
}

}  // namespace

Task<void> IpLinks::accept(std::shared_ptr<p2p::Connection> conn) {
  const proto::EndpointId peer = conn->remote_id();
  const Agent& agent = packets_.agent;
  if (!may_reach_something(*agent.trust, peer)) {
    conn->close(revoked_code, no_rule_reason);
    if (!has_some_permission(agent.trust->peer_permissions(peer))) reject_untrusted_peer(agent, peer);
    co_return;
  }
  const AdmitsPeer admits_any = [](const Trust&, const proto::EndpointId&) { return true; };
  auto guard = co_await admit_connection(agent, conn, admits_any);
  if (!guard) co_return;
  // Its packets come as datagrams: without a stream it is still in use.
  guard->hold();
  // Machines may reach this one as soon as its tunnel has addresses, a
  // moment before quorvel-net reports the adapter ready: such a link waits
  // for it, its datagrams held meanwhile, instead of losing the first ones.
  const bool service = co_await network_service_ready(packets_, service_setup_limit);
  // Without quorvel-net nothing reaches this machine's own ports, but the
  // forwarder still carries what goes to hosts behind it and through its
  // exit.
  if (!service && !may_use_forwarding(*agent.trust, peer)) {
    conn->close(no_service_code, no_service_reason);
    co_return;
  }
  auto link = std::make_shared<LinkConnection>(conn);
  if (!attach_incoming_connection(packets_, peer, link)) {
    conn->close(no_service_code, no_service_reason);
    co_return;
  }
  const std::string id = crypto::format_endpoint_id(peer);
  log().info("private network: connected peer={}", id);
  LinkUsage usage;
  // On the packet path's lane, beside the connection's own work on its
  // thread: the joining, admission and the hand-over to the pipe do not
  // wait behind the decryption of the next arrivals, nor it behind them.
  if (packets_.inner->lane) {
    p2p::Strand lane(boost::asio::make_strand(boost::asio::any_io_executor(packets_.inner->lane->get_executor())));
    auto body = [packets = packets_, conn, peer, link, &usage]() -> Task<Result<void>> {
      co_await read_incoming(packets, conn, peer, link, usage);
      co_return Result<void>{};
    };
    (void)co_await p2p::on_strand<void>(lane, std::move(body));
  } else {
    co_await read_incoming(packets_, conn, peer, link, usage);
  }
  end_incoming_connection(packets_, peer, *link);
  std::string reason;
  const auto closed = conn->close_reason();
  if (closed && closed->kind == p2p::CloseReason::Kind::application) {
    reason = "closed";
  } else if (closed && closed->kind == p2p::CloseReason::Kind::local) {
    reason = may_reach_something(*agent.trust, peer) ? "closed" : std::string(revoked_reason);
  } else {
    reason = closed ? closed->text() : std::string("closed");
  }
  log().info("private network: disconnected peer={} reason={}", id, reason);
  if (!usage.uses.empty())
    append_audit_record(*agent.audit, peer,
                        proto::audit_event::NetworkEnd{usage.conversations, link->received.load(), link->sent.load(),
                                                       reason});
}

}  // namespace quorvel::daemon
