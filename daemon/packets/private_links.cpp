// Private links to other machines: one outgoing quorvel/ip/1 connection
// per machine, opened by the first packet, shared by every flow to it and
// closed when idle, revoked, or closed by the other side.
//
//   Idle -> Connecting (a packet; up to 64 wait) -> Connected, or Backoff
//   for 5 s (the attempt failed, or the other side closed with 403);
//   Connected -> Idle (the connection ended otherwise).

#include "base/log.hpp"
#include "base/timeout.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/packets/packet_path.hpp"
#include "daemon/run/served_protocols.hpp"
#include "mesh/ip/link_send.hpp"
#include "mesh/peer_proof.hpp"
#include "p2p/datagram_batch.hpp"

namespace quorvel::daemon {
namespace {

const Logger& log() {
  static const Logger l = log_for("quorveld::packets");
  return l;
}

SteadyTime now() { return std::chrono::steady_clock::now(); }

// Connects and then proves, handing the connection out only when both steps succeed. Either
// failure comes back as an ordinary error, which run_private_link turns into backoff.
Task<Result<std::shared_ptr<p2p::Connection>>> connect_ip_link(std::shared_ptr<p2p::Endpoint> endpoint,
                                                               proto::EndpointId peer) {
  p2p::ConnectOptions options;
  p2p::ConnectionOptions settings;
  // Keep-alives every 5 s against a 15 s idle timeout hold a link without traffic open, so the
  // timeout runs out only when the other side goes silent. Closing links without flows is the work
  // of close_idle_links.
  settings.idle_timeout = std::chrono::seconds(15);
  settings.keep_alive = std::chrono::seconds(5);
  options.connection = settings;
  std::string protocol(ip_protocol);
  auto connected = co_await endpoint->connect(peer, std::move(protocol), options);
  if (!connected) co_return fail(std::move(connected).error());
  auto proved = co_await mesh::prove_connection(endpoint, *connected);
  if (!proved) co_return fail(std::move(proved).error());
  co_return *connected;
}

// A packet that came back on this machine's own link: it must answer a flow
// this machine opened, from the other machine's address to its own. `writer`
// is the pipe's, looked up once for a batch of the link's datagrams, whose
// packets wait in `to_tunnel` until the batch is done.
void deliver_link_packet(const Packets& packets, const proto::EndpointId& peer, quorvel::ip::LinkPacket packet,
                         const std::optional<mesh::ip::Adapter>& writer, mesh::ip::TunnelBurst& to_tunnel) {
  auto summary = quorvel::ip::summarize_packet(packet.bytes());
  if (std::holds_alternative<std::monostate>(summary)) return;
  auto own = own_private_addresses(packets);
  if (!own) return;
  {
    auto& inner = *packets.inner;
    std::lock_guard lock(inner.links_mutex);
    auto it = inner.links.find(peer);
    // The entry can be gone while its datagrams are still arriving, since revoke_links and
    // close_idle_links erase it before they close the connection.
    if (it == inner.links.end()) return;
    const auto* flow = std::get_if<quorvel::ip::FlowSummary>(&summary);
    const auto& source = flow ? flow->source : std::get<quorvel::ip::IcmpErrorSummary>(summary).source;
    const auto& destination =
        flow ? flow->destination : std::get<quorvel::ip::IcmpErrorSummary>(summary).destination;
    if (!it->second.addresses.holds(source) || !own->holds(destination)) return;
    // Only a packet of a flow already in the table passes, so the other machine cannot open a
    // conversation over this link.
    if (it->second.flows.match_reply(summary, now()) != quorvel::ip::FlowOutcome::known) return;
  }
  if (writer) to_tunnel.hold(std::move(packet));
}

}  // namespace

// For callers that keep their packet: the copy is a temporary, which selects the overload that
// moves.
void send_on_link(LinkConnection& link, const Packet& packet) { send_on_link(link, Packet(packet)); }

// Reads the clock once per burst and gives every packet of it the same time, until
// release_held_datagrams resets it.
SteadyTime OutgoingTurn::now() {
  if (!at) at = std::chrono::steady_clock::now();
  return *at;
}

void release_held_datagrams(OutgoingTurn& turn) {
  turn.burst.release();
  turn.at.reset();
}

// The size is read first because the packet is moved into the send. The mutex covers both
// link.half and the count, and bytes are counted only when the send succeeds.
void send_on_link(LinkConnection& link, Packet&& packet, p2p::DatagramBurst* burst) {
  const std::size_t bytes = packet.size();
  std::lock_guard lock(link.send_mutex);
  if (mesh::ip::send_link_packet(*link.conn, std::move(packet), link.half, burst)) link.sent += bytes;
}

std::optional<mesh::ip::Adapter> network_service_writer(const Packets& packets) {
  std::optional<mesh::ip::Adapter> adapter;
  {
    std::lock_guard lock(packets.inner->link_mutex);
    adapter = packets.inner->adapter;
  }
  if (!adapter || !adapter->ready()) return std::nullopt;
  return adapter;
}

// The limit is one deadline for the whole wait, not for each change: with 500 ms, a change after
// 200 ms that does not make the adapter ready leaves 300 ms for the next wait.
Task<bool> network_service_ready(const Packets& packets, std::chrono::milliseconds limit) {
  std::optional<mesh::ip::Adapter> adapter;
  {
    std::lock_guard lock(packets.inner->link_mutex);
    adapter = packets.inner->adapter;
  }
  if (!adapter) co_return false;
  auto states = adapter->state.reader();
  const auto deadline = now() + limit;
  for (;;) {
    if (adapter->ready()) co_return true;
    {
      std::lock_guard lock(adapter->shared->mutex);
      // Without a link there is nothing left to wait for, so the answer comes before the deadline.
      if (!adapter->shared->link) co_return false;
    }
    const auto left = deadline - now();
    if (left <= SteadyTime::duration::zero()) co_return false;
    auto changed = co_await with_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(left), states.changed());
    // A timeout or a closed watch still gets one last look, as the adapter may have become ready
    // in the meantime.
    if (!changed || !*changed) co_return adapter->ready();
    (void)states.get();
  }
}

// Takes link_mutex through network_service_writer. The answer is dropped when the adapter is not
// ready.
void refuse_to_tunnel(const Packets& packets, const Packet& packet, quorvel::ip::Refusal kind) {
  auto answer = quorvel::ip::refusal_answer(packet, kind);
  if (!answer) return;
  if (auto adapter = network_service_writer(packets)) mesh::ip::deliver_to_tunnel(*adapter, std::move(*answer));
}

// The first value returned is true only when this packet moved the link to connecting, the second
// only when backoff turned it away. No lock is taken here, while the other functions change a
// link's state under links_mutex.
LinkSend send_through_link(PeerLink& link, Packet packet, SteadyTime at, p2p::DatagramBurst* burst) {
  // No timer ends a backoff; the first packet at or after backoff_until does. After a failure at 0
  // s, a packet at 4.9 s is turned away and one at 5 s starts a new attempt.
  if (link.state == LinkState::backoff && at >= link.backoff_until) link.state = LinkState::idle;
  switch (link.state) {
    case LinkState::idle:
      link.state = LinkState::connecting;
      link.queued.clear();
      link.queued.push_back(std::move(packet));
      return {true, false};
    case LinkState::connecting:
      // A packet beyond the limit is dropped, and the caller gets the same answer as for a queued
      // one.
      if (link.queued.size() < max_queued_link_packets) link.queued.push_back(std::move(packet));
      return {};
    case LinkState::connected:
      send_on_link(*link.connection, std::move(packet), burst);
      return {};
    case LinkState::backoff:
      return {false, true};
  }
  return {};
}

// Moves the waiting packets out under links_mutex and answers them after it is released, so
// refuse_to_tunnel never takes link_mutex inside it.
void link_failed(const Packets& packets, const proto::EndpointId& peer) {
  std::deque<Packet> refused;
  {
    std::lock_guard lock(packets.inner->links_mutex);
    auto it = packets.inner->links.find(peer);
    if (it == packets.inner->links.end()) return;
    auto& link = it->second;
    if (link.state == LinkState::connecting) refused = std::move(link.queued);
    link.queued.clear();
    link.connection.reset();
    link.state = LinkState::backoff;
    link.backoff_until = now() + link_backoff;
  }
  for (const auto& packet : refused) refuse_to_tunnel(packets, packet, quorvel::ip::Refusal::host_unreachable);
}

// Carries one link from the attempt to its end. send_through_link must have set the link to
// connecting, because a new connection is taken over only in that state.
Task<void> run_private_link(Packets packets, proto::EndpointId peer) {
  const std::string machine = crypto::format_endpoint_id(peer);
  auto endpoint = packets.inner->endpoint;
  // One limit covers both the connecting and the proof.
  auto conn = co_await with_timeout(link_connect_limit, connect_ip_link(endpoint, peer));
  if (!conn) {
    const std::string why =
        conn.error().kind() == ErrorKind::timed_out ? std::string("it does not answer") : conn.error().text();
    log().info("private network: cannot connect to the machine: {} machine={}", why, machine);
    link_failed(packets, peer);
    co_return;
  }
  auto record = std::make_shared<LinkConnection>(*conn);
  bool taken = false;
  {
    std::lock_guard lock(packets.inner->links_mutex);
    auto it = packets.inner->links.find(peer);
    // Looked up again because the rules may have changed, or the entry may have been erased,
    // during the attempt.
    auto grant = machine_port_ranges(*packets.agent.trust, peer);
    if (it != packets.inner->links.end() && it->second.state == LinkState::connecting && grant &&
        !grant->outbound.empty()) {
      auto queued = std::move(it->second.queued);
      it->second.queued.clear();
      it->second.state = LinkState::connected;
      it->second.connection = record;
      // Sent before links_mutex is released, so whoever takes the lock next and finds the link
      // connected sends after the packets that waited.
      for (auto& packet : queued) send_on_link(*record, std::move(packet));
      taken = true;
    }
  }
  if (!taken) {
    (*conn)->close(revoked_code, revoked_reason);
    co_return;
  }
  log().info("private network: connected to another machine machine={}", machine);
  quorvel::ip::HalfJoiner joiner;
  std::string ended;
  std::vector<std::vector<std::uint8_t>> datagrams;
  mesh::ip::TunnelBurst to_tunnel;
  for (;;) {
    datagrams.clear();
    auto read = co_await p2p::read_datagrams(**conn, datagrams, mesh::ip::link_read_batch);
    if (!read) {
      ended = read.error().text();
      break;
    }
    const auto writer = network_service_writer(packets);
    for (auto& datagram : datagrams) {
      auto packet = joiner.take_in_place(std::move(datagram));
      // Not every datagram yields a packet. The joiner lives outside the loop, so what it holds
      // carries over to the next batch.
      if (!packet) continue;
      record->received += packet->bytes().size();
      deliver_link_packet(packets, peer, std::move(*packet), writer, to_tunnel);
    }
    // Nothing is held in this case, as deliver_link_packet keeps packets only when there is a
    // writer.
    if (!writer) continue;
    (void)to_tunnel.release(*writer);
    // A full batch hints that more is waiting, so the tunnel's writer gets a turn before the next
    // read.
    if (datagrams.size() != mesh::ip::link_read_batch) continue;
    co_await mesh::ip::let_tunnel_writer_run(*writer);
  }
  const auto reason = (*conn)->close_reason();
  const bool revoked_there =
      reason && reason->kind == p2p::CloseReason::Kind::application && reason->code == revoked_code;
  {
    std::lock_guard lock(packets.inner->links_mutex);
    auto it = packets.inner->links.find(peer);
    // The entry may have been erased and made anew for a later connection; comparing the record
    // keeps this task from resetting that one.
    if (it != packets.inner->links.end() && it->second.state == LinkState::connected &&
        it->second.connection == record) {
      it->second.connection.reset();
      it->second.state = revoked_there ? LinkState::backoff : LinkState::idle;
      it->second.backoff_until = now() + link_backoff;
    }
  }
  log().info("private network: disconnected from another machine: {} machine={}",
             reason ? reason->text() : ended, machine);
}

// Drops the flows whose port is no longer granted, and the whole link once no outbound range is
// left. With only 443 granted, a flow to port 22 goes, while one to 443 and the link stay.
void revoke_links(const Packets& packets) {
  std::vector<std::shared_ptr<LinkConnection>> closing;
  {
    std::lock_guard lock(packets.inner->links_mutex);
    auto& links = packets.inner->links;
    for (auto it = links.begin(); it != links.end();) {
      auto grant = machine_port_ranges(*packets.agent.trust, it->first);
      const std::vector<proto::PortRange> outbound = grant ? grant->outbound : std::vector<proto::PortRange>{};
      it->second.flows.drop_if([&](const quorvel::ip::Conversation& c) {
        // Echo has no port to compare, so it stays while any outbound range does.
        if (c.protocol == quorvel::ip::FlowProtocol::echo) return outbound.empty();
        return !quorvel::ip::port_in(outbound, c.to.port);
      });
      if (outbound.empty()) {
        if (it->second.connection) closing.push_back(it->second.connection);
        it = links.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Closed after the lock is released; the shared pointers keep the connections alive though their
  // entries are gone.
  for (const auto& link : closing) link->conn->close(revoked_code, revoked_reason);
}

void close_idle_links(const Packets& packets, SteadyTime at) {
  std::vector<std::shared_ptr<LinkConnection>> closing;
  {
    std::lock_guard lock(packets.inner->links_mutex);
    auto& links = packets.inner->links;
    for (auto it = links.begin(); it != links.end();) {
      // Expired flows go first, so a link whose last flow has just run out is closed in this same
      // pass.
      it->second.flows.drop_expired(at);
      // A connecting link stays even without flows: its entry holds the waiting packets, and
      // run_private_link looks for it when the attempt ends.
      if (!it->second.flows.empty() || it->second.state == LinkState::connecting) {
        ++it;
        continue;
      }
      if (it->second.connection) closing.push_back(it->second.connection);
      it = links.erase(it);
    }
  }
  for (const auto& link : closing) link->conn->close(idle_code, idle_reason);
}

}  // namespace quorvel::daemon
