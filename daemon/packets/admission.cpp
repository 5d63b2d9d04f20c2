// Flow admission in both directions, and the reactions to changes: the
// rules, the loss of quorvel-net and the sweep every 60 seconds.

#include "base/log.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/audit/audit_log.hpp"
#include "daemon/packets/network_names.hpp"
#include "daemon/packets/packet_path.hpp"
#include "ip/dns.hpp"
#include "mesh/ip/network_link.hpp"

namespace quorvel::daemon {
namespace {

using quorvel::ip::FlowOutcome;
using quorvel::ip::FlowProtocol;
using quorvel::ip::FlowSummary;
using quorvel::ip::Refusal;

const Logger& log() {
  static const Logger l = log_for("quorveld::packets");
  return l;
}

SteadyTime now() { return std::chrono::steady_clock::now(); }

bool is_connection_attempt(const quorvel::ip::PacketSummary& summary) {
  const auto* flow = std::get_if<FlowSummary>(&summary);
  return flow && flow->conversation.protocol == FlowProtocol::tcp && (flow->tcp_flags & quorvel::ip::tcp_syn) &&
         !(flow->tcp_flags & quorvel::ip::tcp_ack);
}

const proto::IpAddr& destination_of(const quorvel::ip::PacketSummary& summary) {
  if (const auto* flow = std::get_if<FlowSummary>(&summary)) return flow->destination;
  return std::get<quorvel::ip::IcmpErrorSummary>(summary).destination;
}

// The destination port and whether the protocol is UDP, for TCP and UDP.
std::optional<std::pair<std::uint16_t, bool>> port_of(const quorvel::ip::PacketSummary& summary) {
  const auto* flow = std::get_if<FlowSummary>(&summary);
  if (!flow || flow->conversation.protocol == FlowProtocol::echo) return std::nullopt;
  return std::pair{flow->conversation.to.port, flow->conversation.protocol == FlowProtocol::udp};
}

void audit_network_use(AuditLog& audit, const proto::EndpointId& peer, std::set<std::pair<std::uint16_t, bool>>& set,
                       std::pair<std::uint16_t, bool> use, proto::Outcome outcome) {
  if (set.size() >= max_audited_pairs || set.contains(use)) return;
  set.insert(use);
  append_audit_record(audit, peer, proto::audit_event::NetworkUse{use.first, use.second, std::move(outcome)});
}

// A packet from this machine that answers a flow another device opened on
// its own connection to this machine. The packet is taken only when it is.
bool answer_incoming_flow(const Packets& packets, const quorvel::ip::PacketSummary& summary, Packet& packet,
                          OutgoingTurn& turn) {
  auto& inner = *packets.inner;
  std::shared_ptr<LinkConnection> connection;
  {
    std::lock_guard incoming(inner.incoming_mutex);
    if (inner.incoming.empty()) return false;
    std::optional<proto::EndpointId> owner;
    {
      std::lock_guard index(inner.index_mutex);
      auto it = inner.index.find(destination_of(summary));
      if (it != inner.index.end()) owner = it->second;
    }
    if (!owner) return false;
    auto peer = inner.incoming.find(*owner);
    if (peer == inner.incoming.end() || !peer->second.connection) return false;
    if (peer->second.flows.match_reply(summary, turn.now()) != FlowOutcome::known) return false;
    connection = peer->second.connection;
  }
  send_on_link(*connection, std::move(packet), &turn.burst);
  return true;
}

// The route to `destination`, its owner's outbound ports and this machine's
// own addresses: from the turn's memo while nothing they come from changed,
// else worked out anew (and kept when there is a route to keep). False when
// there is no machine to send to.
bool outgoing_path(const Packets& packets, const proto::IpAddr& destination, OutgoingTurn& turn) {
  auto& inner = *packets.inner;
  const Trust& trust = *packets.agent.trust;
  // Read before what they guard: a change made meanwhile raises them again,
  // and the next packet works the path out anew.
  const std::uint64_t rules = trust.changes();
  const std::uint64_t paths = inner.paths_changed.load(std::memory_order_acquire);
  auto& memo = turn.memo;
  if (memo && memo->rules == rules && memo->paths == paths && memo->destination == destination) return true;
  memo.reset();
  OutgoingTurn::Memo fresh;
  {
    std::lock_guard lock(inner.routes_mutex);
    auto it = inner.routes.find(destination);
    if (it == inner.routes.end()) return false;
    fresh.route = it->second;
  }
  if (!trust.machine_outbound(fresh.route.owner, fresh.outbound) || fresh.outbound.empty()) return false;
  auto own = own_private_addresses(packets);
  if (!own) return false;
  fresh.own = *own;
  fresh.rules = rules;
  fresh.paths = paths;
  fresh.destination = destination;
  memo = std::move(fresh);
  return true;
}

// Whether `destination` is the network's name server, from the turn's
// memo while the map is unchanged.
bool to_name_server(const Packets& packets, const proto::IpAddr& destination, OutgoingTurn& turn) {
  auto& inner = *packets.inner;
  const std::uint64_t paths = inner.paths_changed.load(std::memory_order_acquire);
  auto& kept = turn.name_server;
  if (!kept || kept->paths != paths) {
    OutgoingTurn::NameServer fresh;
    fresh.paths = paths;
    std::lock_guard lock(inner.map_mutex);
    if (inner.map) {
      fresh.v4 = quorvel::ip::name_server_v4(inner.map->ranges.v4);
      fresh.v6 = quorvel::ip::name_server_v6(inner.map->ranges.v6);
    }
    kept = fresh;
  }
  return kept->is(destination);
}

// A question to the network's name server, answered here from the map; the
// answer goes back to the asker through the tunnel.
void answer_name_question(const Packets& packets, const FlowSummary& flow, const Packet& packet) {
  auto payload = quorvel::ip::udp_payload(packet);
  if (!payload) return;
  auto parsed = quorvel::ip::parse_dns_question(*payload);
  quorvel::ip::DnsMessage answer;
  if (auto* ready = std::get_if<quorvel::ip::DnsRefused>(&parsed)) {
    answer = std::move(ready->answer);
  } else if (auto* question = std::get_if<quorvel::ip::DnsQuestion>(&parsed)) {
    auto& inner = *packets.inner;
    std::lock_guard lock(inner.map_mutex);
    // The map may have gone since the address was recognised.
    if (!inner.map) return;
    std::optional<proto::Ipv4Addr> here;
    {
      std::lock_guard here_lock(inner.here_mutex);
      here = inner.here;
    }
    const auto found =
        resolve_network_name(*inner.map, here, question->name, packets.agent.trust->clock().now_ms());
    if (found) {
      answer = quorvel::ip::answer_with_addresses(*question, *found);
    } else if (question->name == "quorvel" || question->name.ends_with(".quorvel")) {
      // Under the network's own top label nothing else exists; any other
      // name is not this server's to answer.
      answer = quorvel::ip::answer_with_addresses(*question, quorvel::ip::NoSuchName{});
    } else {
      answer = quorvel::ip::answer_with_code(*question, quorvel::ip::rcode_refused);
    }
    answer = quorvel::ip::fit_udp_answer(*question, std::move(answer));
  } else {
    return;
  }
  auto writer = network_service_writer(packets);
  if (!writer) return;
  auto reply = quorvel::ip::build_udp_packet(flow.conversation.to, flow.conversation.from, answer);
  if (reply) mesh::ip::deliver_to_tunnel(*writer, std::move(*reply));
}

}  // namespace

void admit_outgoing_packet(const Packets& packets, Packet packet, OutgoingTurn& turn) {
  auto summary = quorvel::ip::summarize_packet(packet);
  if (std::holds_alternative<std::monostate>(summary)) return;
  auto& inner = *packets.inner;
  const proto::IpAddr destination = destination_of(summary);
  const bool attempt = is_connection_attempt(summary);
  if (to_name_server(packets, destination, turn)) {
    const auto* flow = std::get_if<FlowSummary>(&summary);
    if (flow && flow->conversation.protocol == FlowProtocol::udp) {
      if (flow->conversation.to.port == 53) answer_name_question(packets, *flow, packet);
      return;
    }
    // TCP goes on like any packet to an address that is not a machine's;
    // everything else to the name server is dropped.
    if (!flow || flow->conversation.protocol != FlowProtocol::tcp) return;
  }
  // Answers to what another device opened go back on its own connection.
  if (answer_incoming_flow(packets, summary, packet, turn)) return;
  if (!outgoing_path(packets, destination, turn)) {
    if (attempt) refuse_to_tunnel(packets, packet, Refusal::prohibited);
    return;
  }
  const auto& path = *turn.memo;
  const proto::EndpointId owner = path.route.owner;

  LinkSend sent;
  bool refused_port = false;
  // The flow's time and the link's back-off: the burst's look at the clock.
  const SteadyTime at = turn.now();
  {
    std::lock_guard lock(inner.links_mutex);
    auto [it, fresh] = inner.links.try_emplace(owner);
    if (fresh) it->second.addresses = path.route.addresses;
    auto opened = it->second.flows.open_flow(summary, path.own, it->second.addresses, path.outbound, at);
    switch (opened.outcome) {
      case FlowOutcome::known:
      case FlowOutcome::opened:
        sent = send_through_link(it->second, std::move(packet), at, &turn.burst);
        break;
      case FlowOutcome::port_refused:
        refused_port = true;
        break;
      case FlowOutcome::refused:
        return;
    }
  }
  if (refused_port) {
    refuse_to_tunnel(packets, packet, Refusal::prohibited);
    return;
  }
  if (sent.refuse) {
    refuse_to_tunnel(packets, packet, Refusal::host_unreachable);
    return;
  }
  if (sent.start_task) {
    if (inner.endpoint) {
      if (inner.lane) {
        packets.agent.tasks->spawn_on(*inner.lane, run_private_link(packets, owner), "private link");
      } else {
        packets.agent.tasks->spawn(run_private_link(packets, owner), "private link");
      }
    } else {
      link_failed(packets, owner);
    }
  }
}

void admit_incoming_packet(const Packets& packets, const proto::EndpointId& peer, quorvel::ip::LinkPacket packet,
                           LinkConnection& connection, LinkUsage& usage,
                           const std::optional<mesh::ip::Adapter>& writer) {
  auto summary = quorvel::ip::summarize_packet(packet.bytes());
  if (std::holds_alternative<std::monostate>(summary)) return;
  const auto& own = own_private_addresses(packets, usage.own);
  if (!own) return;
  auto& inner = *packets.inner;
  if (const auto* flow = std::get_if<FlowSummary>(&summary); flow && flow->conversation.protocol == FlowProtocol::udp) {
    const auto& ports = inner.local_ports;
    if (std::find(ports.begin(), ports.end(), flow->conversation.to.port) != ports.end()) return;
  }
  // Hosts behind this machine and the internet are the forwarder's, and so
  // are the DNS questions of the devices that use this machine as their exit.
  const auto* flow = std::get_if<FlowSummary>(&summary);
  const bool for_here = own->holds(destination_of(summary));
  const bool names_to_self = for_here && flow && flow->conversation.protocol != FlowProtocol::echo &&
                             flow->conversation.to.port == 53 && packets.agent.trust->is_exit_user(peer);
  if (!for_here || names_to_self) {
    if (!flow || !packets.forwarder) return;
    std::lock_guard lock(inner.incoming_mutex);
    auto it = inner.incoming.find(peer);
    if (it == inner.incoming.end()) return;
    admit_forwarded_flow(*packets.forwarder, it->second.forwarding, peer, it->second.addresses, *flow,
                         std::move(packet), names_to_self, usage.forwarded);
    return;
  }
  const auto ranges = usage.ports.of(*packets.agent.trust, peer, usage.at_ms);
  quorvel::ip::OpenResult opened;
  {
    std::lock_guard lock(inner.incoming_mutex);
    auto it = inner.incoming.find(peer);
    if (it == inner.incoming.end()) return;
    opened = it->second.flows.open_flow(summary, it->second.addresses, *own, ranges, usage.at);
  }
  if (opened.outcome == FlowOutcome::refused) {
    // Not a flow of the peer's: it may answer one of this machine's.
    std::lock_guard links(inner.links_mutex);
    auto link = inner.links.find(peer);
    if (link != inner.links.end() && link->second.flows.match_reply(summary, usage.at) == FlowOutcome::known)
      opened.outcome = FlowOutcome::known;
  }
  switch (opened.outcome) {
    case FlowOutcome::opened:
      if (auto use = port_of(summary)) {
        ++usage.conversations;
        audit_network_use(*packets.agent.audit, peer, usage.uses, *use, proto::outcome::Ok{});
      }
      [[fallthrough]];
    case FlowOutcome::known:
      // The pipe link as the burst found it: one that went down since takes
      // nothing, as when it goes down just after.
      if (writer) {
        usage.to_tunnel.hold(std::move(packet));
      } else if (auto answer = quorvel::ip::refusal_answer(packet.bytes(), Refusal::host_unreachable)) {
        send_on_link(connection, *answer);
      }
      return;
    case FlowOutcome::port_refused:
      if (auto use = port_of(summary))
        audit_network_use(*packets.agent.audit, peer, usage.refusals, *use,
                          proto::outcome::Refused{"no rule allows it"});
      if (auto answer = quorvel::ip::refusal_answer(packet.bytes(), Refusal::prohibited))
        send_on_link(connection, *answer);
      return;
    case FlowOutcome::refused:
      return;
  }
}

bool attach_incoming_connection(const Packets& packets, const proto::EndpointId& peer,
                                std::shared_ptr<LinkConnection> connection) {
  auto& inner = *packets.inner;
  std::shared_ptr<LinkConnection> replaced;
  {
    std::lock_guard incoming(inner.incoming_mutex);
    std::lock_guard index(inner.index_mutex);
    std::lock_guard map(inner.map_mutex);
    if (!inner.map) return false;
    auto& entry = inner.incoming[peer];
    const auto addresses = machine_addresses(*inner.map, peer, packets.agent.trust->machine_grant(peer));
    entry.addresses = addresses;
    inner.index[addresses.v6.ip()] = peer;
    if (addresses.v4) inner.index[addresses.v4->ip()] = peer;
    {
      std::unique_lock link(entry.forwarding.link->mutex);
      entry.forwarding.link->connection = connection;
    }
    replaced = std::exchange(entry.connection, std::move(connection));
  }
  if (replaced) replaced->conn->close(0, replaced_reason);
  return true;
}

void end_incoming_connection(const Packets& packets, const proto::EndpointId& peer, const LinkConnection& connection) {
  auto& inner = *packets.inner;
  std::lock_guard lock(inner.incoming_mutex);
  auto it = inner.incoming.find(peer);
  if (it == inner.incoming.end() || it->second.connection.get() != &connection) return;
  it->second.connection.reset();
  {
    std::unique_lock link(it->second.forwarding.link->mutex);
    it->second.forwarding.link->connection.reset();
  }
  if (packets.forwarder) end_peer_conversations(*packets.forwarder, it->second.forwarding, peer);
}

void revoke_lost_rights(const Packets& packets) {
  auto& inner = *packets.inner;
  std::vector<std::shared_ptr<LinkConnection>> revoked;
  {
    std::lock_guard lock(inner.incoming_mutex);
    for (auto& [id, peer] : inner.incoming) {
      const auto ranges = incoming_port_ranges(*packets.agent.trust, id);
      peer.flows.drop_if([&](const quorvel::ip::Conversation& c) {
        if (c.protocol == FlowProtocol::echo) return ranges.empty();
        return !quorvel::ip::port_in(ranges, c.to.port);
      });
      if (ranges.empty() && peer.connection && !may_use_forwarding(*packets.agent.trust, id))
        revoked.push_back(std::exchange(peer.connection, nullptr));
    }
  }
  for (const auto& link : revoked) {
    log().info("private network: rights taken away; disconnecting machine={}",
               crypto::format_endpoint_id(link->conn->remote_id()));
    link->conn->close(revoked_code, revoked_reason);
  }
  rebuild_peer_routes(packets);
  revoke_links(packets);
}

void drop_service_only_peers(const Packets& packets) {
  auto& inner = *packets.inner;
  std::vector<std::shared_ptr<LinkConnection>> dropped;
  {
    std::lock_guard lock(inner.incoming_mutex);
    // Those with hosts behind this machine or its exit keep their link for
    // the forwarder, which needs no quorvel-net.
    for (auto& [id, peer] : inner.incoming)
      if (peer.connection && !may_use_forwarding(*packets.agent.trust, id)) dropped.push_back(peer.connection);
  }
  for (const auto& link : dropped) link->conn->close(no_service_code, no_service_reason);
}

void sweep_idle(const Packets& packets) {
  auto& inner = *packets.inner;
  const SteadyTime at = now();
  {
    std::lock_guard incoming(inner.incoming_mutex);
    std::lock_guard index(inner.index_mutex);
    for (auto it = inner.incoming.begin(); it != inner.incoming.end();) {
      it->second.flows.drop_expired(at);
      if (packets.forwarder) sweep_peer_conversations(*packets.forwarder, it->second.forwarding, it->first, at);
      if (it->second.flows.empty() && !it->second.connection && !it->second.forwarding.busy()) {
        it = inner.incoming.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(inner.index, [&](const auto& entry) { return !inner.incoming.contains(entry.second); });
  }
  close_idle_links(packets, at);
}

}  // namespace quorvel::daemon
