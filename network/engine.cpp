#include "network/engine.hpp"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/timeout.hpp"
#include "ip/flow_table.hpp"
#include "ip/link_datagram.hpp"
#include "ip/local.hpp"
#include "ip/packet.hpp"
#include "mesh/control/watch_retry.hpp"
#include "mesh/ip/link_send.hpp"
#include "mesh/names/behind.hpp"
#include "mesh/peer_proof.hpp"
#include "network/dns_watch.hpp"
#include "network/flag_files.hpp"
#include "network/names_tcp.hpp"
#include "p2p/datagram_batch.hpp"
#include "proto/offer_checks.hpp"

namespace quorvel::network {

namespace {

using ip::Packet;
using MachineId = proto::EndpointId;

const Logger log = log_for("quorvel_network::engine");

std::string short_id(const MachineId& id) {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}", id[0], id[1], id[2], id[3], id[4]);
}

struct MachineIdHash {
  std::size_t operator()(const MachineId& id) const noexcept {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof h; ++i) h = (h << 8) | id[i];
    return h;
  }
};

// The part of a link that its reader shares with the loop.
struct LinkShared {
  std::mutex mutex;
  SteadyTime last_used{};
  ip::FlowTable flows;
  // The flows sent beyond the machine while another machine could have
  // carried them: its "network unreachable" for one moves the address on.
  std::unordered_set<ip::Conversation> movable_flows;
  UnreachableMarks unreachable;
  ip::PrivateAddresses own;
  ip::PrivateAddresses peer;
};

struct LinkHandle {
  std::shared_ptr<p2p::Connection> connection;
  std::mutex split_mutex;
  std::uint16_t split_number = 0;
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
};

namespace state {
struct Idle {};
struct Connecting {
  std::deque<Packet> queue;
  SteadyTime started{};
};
struct Connected {
  std::shared_ptr<LinkHandle> link;
};
struct Down {
  SteadyTime until{};
  ip::Refusal reason = ip::Refusal::host_unreachable;
};
}  // namespace state
using LinkState = std::variant<state::Idle, state::Connecting, state::Connected, state::Down>;

struct PeerLink {
  LinkState state = state::Idle{};
  std::uint32_t failures = 0;
  SteadyTime next_attempt{};
  std::uint32_t reconnects = 0;
  // The machine did not answer the last connection attempt, or went away
  // from the last connection (closed it, or fell silent), and no connection
  // is up since: it does not answer, also while the next attempt runs.
  bool silent = false;
  std::shared_ptr<LinkShared> shared = std::make_shared<LinkShared>();
};

namespace event {
struct NewMap {};
struct AdapterChanged {};
struct Sweep {};
struct Dialled {
  MachineId machine{};
  Result<std::shared_ptr<p2p::Connection>> connection;
};
struct Closed {
  MachineId machine{};
  std::shared_ptr<LinkHandle> link;
  Error error;
};
struct Retry {
  MachineId machine{};
};
// The rules, the person's choices or the relays' addresses changed.
struct Refresh {};
// quorvel-net reported its routes or its exit state.
struct NetReports {};
struct ExitTick {};
// Whether the exit still answers, told before its link ends.
struct AnswerCheck {};
}  // namespace event
using EngineEvent = std::variant<event::NewMap, event::AdapterChanged, event::Sweep, event::Dialled, event::Closed,
                                 event::Retry, event::Refresh, event::NetReports, event::ExitTick,
                                 event::AnswerCheck>;

constexpr std::size_t event_room = 1024;
// Events the engine handles in one turn of its loop once it is awake.
constexpr int events_in_a_turn = 64;
std::uint32_t saturating_add(std::uint32_t n) { return n == UINT32_MAX ? n : n + 1; }

proto::Ipv6Addr plan_ipv6(const proto::Map& map, const MachineId& id) {
  proto::Ipv6Addr out;
  std::copy_n(map.ranges.v6.octets.begin(), 6, out.octets.begin());
  std::copy_n(id.begin(), 10, out.octets.begin() + 6);
  return out;
}

ip::PrivateAddresses addresses_of(const proto::Map& map, const proto::Peer& peer) {
  return ip::PrivateAddresses{peer.v4, plan_ipv6(map, peer.id)};
}

bool in_v4_range(const proto::Map& map, const proto::IpAddr& a) {
  if (!a.is_v4()) return false;
  const auto o = a.octets();
  const auto& r = map.ranges.v4.octets;
  return o[0] == r[0] && o[1] == r[1] && (o[2] & 0xF0) == (r[2] & 0xF0);
}

bool in_v6_prefix(const proto::Map& map, const proto::IpAddr& a) {
  if (!a.is_v6()) return false;
  const auto o = a.octets();
  return std::equal(o.begin(), o.begin() + 6, map.ranges.v6.octets.begin());
}

// The map's machine that owns a private address; this computer's own entry
// first, then the others.
const proto::Peer* owner_of(const proto::Map& map, const proto::IpAddr& a) {
  auto owns = [&](const proto::Peer& p) {
    if (a.is_v4()) return p.v4 && p.v4->ip() == a;
    const auto o = a.octets();
    return std::equal(o.begin() + 6, o.end(), p.id.begin());
  };
  if (owns(map.me)) return &map.me;
  for (const auto& p : map.peers) {
    if (owns(p)) return &p;
  }
  return nullptr;
}

const proto::Peer* peer_entry(const proto::Map& map, const MachineId& id) {
  for (const auto& p : map.peers) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// Whether the flow table still holds an answered TCP conversation that is
// not closing: its idle limit is then the day-long one.
bool has_live_tcp_flow(LinkShared& shared, SteadyTime now) {
  std::lock_guard lock(shared.mutex);
  bool live = false;
  shared.flows.drop_if([&](const ip::Conversation& c) {
    if (!live && c.protocol == ip::FlowProtocol::tcp) {
      auto limit = shared.flows.find_flow(c, now);
      live = limit && *limit >= std::chrono::hours(24);
    }
    return false;
  });
  return live;
}

// With `burst`, the packet waits there and goes with the rest of its piece
// of the burst, when the engine releases the links it went to.
void send_packet_on_link(LinkHandle& link, Packet&& packet, p2p::DatagramBurst* burst = nullptr) {
  const std::size_t bytes = packet.size();
  bool sent = false;
  {
    std::lock_guard lock(link.split_mutex);
    sent = mesh::ip::send_link_packet(*link.connection, std::move(packet), link.split_number, burst);
  }
  if (sent) link.sent += bytes;
}

// A packet that arrived on a link: only answers to this computer's own
// conversations reach the tunnel, held in `to_tunnel` until the reader
// releases the burst it came in.
void deliver_from_link(Packet packet, LinkShared& shared, mesh::ip::TunnelBurst& to_tunnel) {
  const auto summary = ip::summarize_packet(packet);
  if (std::holds_alternative<std::monostate>(summary)) return;
  const proto::IpAddr destination = std::visit(
      [](const auto& s) -> proto::IpAddr {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
          return {};
        } else {
          return s.destination;
        }
      },
      summary);
  {
    std::lock_guard lock(shared.mutex);
    if (!shared.own.holds(destination)) return;
    const auto now = real_clock().steady_now();
    if (shared.flows.match_reply(summary, now) != ip::FlowOutcome::known) return;
    shared.last_used = now;
    // The machine cannot reach a network that another machine may: the
    // address goes elsewhere for a while, and the program never hears of it.
    const auto* error = std::get_if<ip::IcmpErrorSummary>(&summary);
    if (error && network_unreachable_message(packet) && shared.movable_flows.contains(error->quoted)) {
      const ip::Flow* flow = shared.flows.flow_of(error->quoted);
      const bool unanswered = error->quoted.protocol == ip::FlowProtocol::udp || (flow && !flow->answered);
      if (unanswered && shared.unreachable.mark(error->quoted.to.ip, now)) {
        shared.movable_flows.erase(error->quoted);
        shared.flows.erase(error->quoted);
        return;
      }
    }
  }
  to_tunnel.hold(std::move(packet));
}

Task<Result<std::shared_ptr<p2p::Connection>>> connect_peer_ip(std::shared_ptr<p2p::Endpoint> endpoint,
                                                               MachineId machine) {
  p2p::ConnectOptions options;
  p2p::ConnectionOptions connection;
  connection.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(link_idle_timeout);
  connection.keep_alive = std::chrono::duration_cast<std::chrono::milliseconds>(link_keep_alive);
  options.connection = connection;
  std::string protocol(ip_protocol);
  auto conn = co_await endpoint->connect(machine, std::move(protocol), options);
  if (!conn) co_return fail(std::move(conn).error());
  auto proved = co_await mesh::prove_connection(endpoint, *conn);
  if (!proved) co_return fail(std::move(proved).error());
  co_return std::move(*conn);
}

// UDP questions to the name server, taken out of the tunnel's packets
// before the engine loop sees them: answered at once, or by a task of their
// own while fewer than 256 wait.
struct NameQuestions {
  std::shared_ptr<NameServerState> names;
  mesh::ip::Adapter adapter;
  std::shared_ptr<TaskGroup> waiting;
  // The stack that reads questions over TCP, built on the first one.
  std::unique_ptr<NamesTcpEntry> tcp;
};

// False for every packet that is no UDP question to the name server. What
// is answered at once goes to `answers`; a question that waits is answered
// through the adapter.
bool answer_name_question(NameQuestions& q, const Packet& packet, const ip::PacketSummary& summary,
                          std::vector<Packet>& answers) {
  const auto* flow = std::get_if<ip::FlowSummary>(&summary);
  if (!flow || flow->conversation.protocol == ip::FlowProtocol::echo || flow->conversation.to.port != 53) return false;
  NameServerAddresses server;
  {
    std::shared_lock lock(q.names->names_mutex);
    const auto& map = q.names->network_map;
    if (!map) return false;
    server = {ip::name_server_v4(map->ranges.v4), ip::name_server_v6(map->ranges.v6)};
  }
  if (flow->destination != server.v4 && flow->destination != server.v6) return false;
  if (flow->conversation.protocol == ip::FlowProtocol::tcp) {
    if (q.tcp) q.tcp->take(Packet(packet), server);
    return true;
  }
  const auto payload = ip::udp_payload(packet);
  if (!payload) {
    if (auto answer = ip::refusal_answer(packet, ip::Refusal::prohibited)) answers.push_back(std::move(*answer));
    return true;
  }
  const proto::SocketAddr from{flow->destination, 53};
  const proto::SocketAddr to = flow->conversation.from;
  const std::span<const std::uint8_t> message = *payload;
  auto now = answer_now(*q.names, message);
  if (auto* answer = std::get_if<ip::DnsMessage>(&now)) {
    // Every answer of 512 bytes or less fits any question.
    ip::DnsMessage fitted = std::move(*answer);
    if (fitted.size() > 512) {
      auto parsed = ip::parse_dns_question(message);
      if (auto* question = std::get_if<ip::DnsQuestion>(&parsed))
        fitted = ip::fit_udp_answer(*question, std::move(fitted));
    }
    if (auto reply = ip::build_udp_packet(from, to, fitted)) answers.push_back(std::move(*reply));
    return true;
  }
  if (!std::holds_alternative<Wait>(now) || q.waiting->size() >= most_waiting_questions) return true;
  q.waiting->spawn(
      [](std::shared_ptr<NameServerState> names, ip::DnsMessage message, proto::SocketAddr from,
         proto::SocketAddr to, mesh::ip::Adapter adapter) -> Task<void> {
        auto parsed = ip::parse_dns_question(message);
        auto* question = std::get_if<ip::DnsQuestion>(&parsed);
        if (!question) co_return;
        const ip::DnsQuestion asked = *question;
        auto asking = answer_question(std::move(names), std::move(message));
        auto answer = co_await std::move(asking);
        if (!answer) co_return;
        ip::DnsMessage fitted = ip::fit_udp_answer(asked, std::move(*answer));
        if (auto reply = ip::build_udp_packet(from, to, fitted))
          (void)mesh::ip::deliver_to_tunnel(adapter, std::move(*reply));
      }(q.names, ip::DnsMessage(message.begin(), message.end()), from, to, q.adapter),
      "name question");
  return true;
}

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // `io` runs the links' tasks, beside the loop.
  Engine(boost::asio::io_context& io, EngineArgs args, EngineHandle& handle, Channel<EngineEvent> events,
         Watch<std::optional<ip::AdapterSettings>> settings, Watch<bool> reachable,
         std::shared_ptr<mesh::rules::Keeper> keeper)
      : settings(std::move(settings)),
        reachable(std::move(reachable)),
        args_(std::move(args)),
        map_(handle.map),
        adapter_(handle.adapter),
        events_(std::move(events)),
        names_(handle.names),
        links_(io),
        keeper_(std::move(keeper)),
        relays_(handle.relays),
        routes_(handle.routes),
        exit_routing_(handle.exit_routing),
        subnets_report_(handle.subnets),
        exit_report_(handle.exit) {}

  Task<void> run();

  // A packet from the tunnel, on the pipe reader's turn (which runs on the
  // loop's thread): routed at once, and held for its link's connection
  // until the piece of the burst it came in ends.
  void take_tunnel_packet(Packet packet, const ip::PacketSummary& summary);
  // The end of a piece of a burst: its links' connections hear of what it
  // held.
  void end_tunnel_piece();

  // What the tunnel should carry, for quorvel-net's link; the link flag,
  // for the map follower.
  Watch<std::optional<ip::AdapterSettings>> settings;
  Watch<bool> reachable;

 private:
  void handle(EngineEvent& ev);
  // The clock as the piece of the burst being taken first read it.
  SteadyTime packet_now();
  // `link` is the machine's entry in the peer map.
  void send_to_machine(const MachineId& machine, PeerLink& link, Packet packet, bool no_new_connection);
  void send_refusal(const Packet& packet, ip::Refusal reason);
  void start_connect(const MachineId& machine);
  void schedule_reconnect(const MachineId& machine);
  // A link that is connected again as soon as it can be: one that carries a
  // live TCP conversation, and the exit's while it does not answer.
  bool worth_reconnecting(const MachineId& machine, const PeerLink& link) const;
  std::deque<Packet> mark_link_down(const MachineId& machine, ip::Refusal reason);
  void on_dialled(event::Dialled& ev);
  void on_closed(event::Closed& ev);
  void on_retry(const event::Retry& ev);
  void on_new_map();
  void recheck_links();
  void sweep_idle_links();
  PeerLink& entry_for(const proto::Peer& peer);

  // Beyond the network's own addresses: subnets and the exit.
  void route_beyond(Packet packet, const ip::PacketSummary& summary, const proto::IpAddr& destination);
  void send_to_exit(Packet packet, const ip::PacketSummary& summary);
  // `movable`: another machine could carry the packet instead.
  void admit_routed(const proto::Peer& machine, Packet packet, const ip::PacketSummary& summary, bool exit,
                    bool movable);
  void act_on(ip::FlowOutcome outcome, const MachineId& machine, PeerLink& link, Packet packet);
  void refresh_from_rules();
  void route_to_exit();
  void keep_outside_now();
  void publish_routes();
  void publish_route_reports();
  void describe_exit();
  // quorvel-net's kill switch is in force by its mark beside its pipe.
  bool kill_switch_marked() const;
  bool subnets_on() const;
  const SubnetRoute* find_route(const proto::IpAddr& address) const;
  bool offers_route(const MachineId& machine, const proto::IpAddr& address) const;
  std::optional<std::string> name_of(const MachineId& id) const;
  LinkView link_of(const MachineId& id) const;

  EngineArgs args_;
  Watch<PublishedMap> map_;
  mesh::ip::Adapter adapter_;
  Channel<EngineEvent> events_;
  // The packets of the piece of a burst being taken, for the links'
  // connections, and the clock as of its first packet.
  p2p::DatagramBurst burst_;
  std::optional<SteadyTime> piece_now_;
  std::shared_ptr<NameServerState> names_;
  TaskGroup links_;
  std::optional<proto::Map> current_map_;
  KeyChecks keys_;
  std::unordered_map<MachineId, PeerLink, MachineIdHash> peers_;
  std::uint16_t own_port_ = 0;
  // Addresses that no exit leads to, told in the log within the last minute.
  UnreachableMarks refusals_told_;

  std::shared_ptr<mesh::rules::Keeper> keeper_;
  Watch<RelayAddresses> relays_;
  Watch<std::optional<mesh::ip::ClientRoutes>> routes_;
  Watch<ExitRouting> exit_routing_;
  Watch<RunningSubnets> subnets_report_;
  Watch<RunningExit> exit_report_;
  mesh::names::DeviceRoutes view_;
  std::vector<proto::Subnet> routed_;
  std::optional<MachineId> exit_;
  std::vector<proto::IpAddr> keep_outside_;
  // The log told that the exit in use does not answer.
  bool exit_silent_told_ = false;
};

PeerLink& Engine::entry_for(const proto::Peer& peer) {
  auto [it, made] = peers_.try_emplace(peer.id);
  if (made) {
    std::lock_guard lock(it->second.shared->mutex);
    it->second.shared->own = addresses_of(*current_map_, current_map_->me);
    it->second.shared->peer = addresses_of(*current_map_, peer);
  }
  return it->second;
}

void Engine::send_refusal(const Packet& packet, ip::Refusal reason) {
  if (auto answer = ip::refusal_answer(packet, reason)) (void)mesh::ip::deliver_to_tunnel(adapter_, std::move(*answer));
}

SteadyTime Engine::packet_now() {
  if (!piece_now_) piece_now_ = real_clock().steady_now();
  return *piece_now_;
}

void Engine::take_tunnel_packet(Packet packet, const ip::PacketSummary& summary) {
  const auto* flow = std::get_if<ip::FlowSummary>(&summary);
  const auto* error = std::get_if<ip::IcmpErrorSummary>(&summary);
  if (!flow && !error) return;
  if (!current_map_) return;
  const auto& map = *current_map_;
  const proto::IpAddr destination = flow ? flow->destination : error->destination;
  // The endpoint's own datagrams never enter the private network.
  if (flow && flow->conversation.protocol == ip::FlowProtocol::udp && flow->conversation.from.port == own_port_) return;
  // Names through the exit: its own name server, at its private address.
  if (exit_ && flow && flow->conversation.to.port == 53 && flow->conversation.protocol != ip::FlowProtocol::echo) {
    if (const proto::Peer* exit = peer_entry(map, *exit_); exit && addresses_of(map, *exit).holds(destination)) {
      send_to_exit(std::move(packet), summary);
      return;
    }
  }
  if (!in_v4_range(map, destination) && !in_v6_prefix(map, destination)) {
    route_beyond(std::move(packet), summary, destination);
    return;
  }
  const proto::Peer* owner = owner_of(map, destination);
  if (!owner || owner == &map.me || owner->ports.ranges.empty() || !keys_.valid(owner->id)) {
    send_refusal(packet, ip::Refusal::prohibited);
    return;
  }
  PeerLink& link = entry_for(*owner);
  ip::OpenResult admitted;
  {
    std::lock_guard lock(link.shared->mutex);
    const auto now = packet_now();
    link.shared->last_used = now;
    admitted = link.shared->flows.open_flow(summary, link.shared->own, link.shared->peer, owner->ports.ranges, now);
  }
  act_on(admitted.outcome, owner->id, link, std::move(packet));
}

void Engine::send_to_machine(const MachineId& machine, PeerLink& link, Packet packet, bool no_new_connection) {
  if (auto* connecting = std::get_if<state::Connecting>(&link.state)) {
    if (connecting->queue.size() < max_waiting_packets) connecting->queue.push_back(std::move(packet));
    return;
  }
  if (auto* connected = std::get_if<state::Connected>(&link.state)) {
    send_packet_on_link(*connected->link, std::move(packet), &burst_);
    return;
  }
  const auto now = real_clock().steady_now();
  if (auto* down = std::get_if<state::Down>(&link.state); down && now < down->until) {
    send_refusal(packet, down->reason);
    return;
  }
  if (no_new_connection) {
    send_refusal(packet, ip::Refusal::host_unreachable);
    return;
  }
  state::Connecting connecting;
  connecting.queue.push_back(std::move(packet));
  connecting.started = now;
  link.state = std::move(connecting);
  start_connect(machine);
}

void Engine::start_connect(const MachineId& machine) {
  links_.spawn(
      [](std::shared_ptr<p2p::Endpoint> endpoint, MachineId id, Channel<EngineEvent> events) -> Task<void> {
        auto dialled = co_await with_timeout(link_connect_limit, connect_peer_ip(endpoint, id));
        Result<std::shared_ptr<p2p::Connection>> outcome = fail("not tried");
        if (!dialled && dialled.error().kind() == ErrorKind::timed_out) {
          outcome = fail(std::string(no_answer_text));
        } else {
          outcome = std::move(dialled);
        }
        EngineEvent ev = event::Dialled{id, std::move(outcome)};
        (void)co_await events.send(std::move(ev));
      }(args_.endpoint, machine, events_),
      "connect to a machine");
}

bool Engine::worth_reconnecting(const MachineId& machine, const PeerLink& link) const {
  // The exit is tried whether traffic waits or not: what the computer is
  // told of it follows its answers.
  return has_live_tcp_flow(*link.shared, real_clock().steady_now()) || (exit_ && *exit_ == machine && link.silent);
}

void Engine::schedule_reconnect(const MachineId& machine) {
  auto it = peers_.find(machine);
  if (it == peers_.end()) return;
  if (!worth_reconnecting(machine, it->second)) return;
  // 0.5 s doubling, at most 8 s.
  const Duration wait = mesh::doubling_delay(it->second.reconnects);
  it->second.reconnects = saturating_add(it->second.reconnects);
  links_.spawn(
      [](Duration delay, MachineId id, Channel<EngineEvent> events) -> Task<void> {
        co_await real_clock().sleep(delay);
        EngineEvent ev = event::Retry{id};
        (void)co_await events.send(std::move(ev));
      }(wait, machine, events_),
      "reconnect timer");
}

std::deque<Packet> Engine::mark_link_down(const MachineId& machine, ip::Refusal reason) {
  std::deque<Packet> queued;
  auto it = peers_.find(machine);
  if (it == peers_.end()) return queued;
  if (auto* connecting = std::get_if<state::Connecting>(&it->second.state)) queued = std::move(connecting->queue);
  const auto now = real_clock().steady_now();
  it->second.state = state::Down{now + link_down_time, reason};
  it->second.next_attempt = now + link_down_time;
  return queued;
}

void Engine::on_dialled(event::Dialled& ev) {
  auto it = peers_.find(ev.machine);
  if (ev.connection) {
    auto conn = std::move(*ev.connection);
    if (it == peers_.end()) {
      conn->close(no_rule_code, no_rule_reason);
      return;
    }
    log.info("connected machine={}", short_id(ev.machine));
    PeerLink& link = it->second;
    auto handle = std::make_shared<LinkHandle>();
    handle->connection = conn;
    std::deque<Packet> queued;
    if (auto* connecting = std::get_if<state::Connecting>(&link.state)) queued = std::move(connecting->queue);
    link.state = state::Connected{handle};
    for (auto& p : queued) send_packet_on_link(*handle, std::move(p));
    link.failures = 0;
    link.silent = false;
    links_.spawn(
        [](std::shared_ptr<LinkHandle> handle, MachineId id, std::shared_ptr<LinkShared> shared,
           mesh::ip::Adapter adapter, Channel<EngineEvent> events) -> Task<void> {
          ip::HalfJoiner halves;
          std::vector<std::vector<std::uint8_t>> datagrams;
          mesh::ip::TunnelBurst to_tunnel;
          for (;;) {
            datagrams.clear();
            auto read = co_await p2p::read_datagrams(*handle->connection, datagrams, mesh::ip::link_read_batch);
            if (!read) {
              EngineEvent ev = event::Closed{id, handle, std::move(read).error()};
              (void)co_await events.send(std::move(ev));
              co_return;
            }
            for (auto& datagram : datagrams) {
              auto packet = halves.take(std::move(datagram));
              if (!packet) continue;
              handle->received += packet->size();
              deliver_from_link(std::move(*packet), *shared, to_tunnel);
            }
            // The answers (the ACKs of this computer's TCP) go to the pipe on
            // this turn, not behind what the lane queued before the writer.
            (void)co_await to_tunnel.write_now(adapter);
            if (datagrams.size() == mesh::ip::link_read_batch) co_await mesh::ip::let_tunnel_writer_run(adapter);
          }
        }(handle, ev.machine, link.shared, adapter_, events_),
        "link reader");
    return;
  }
  log.debug("cannot connect: {} machine={}", ev.connection.error().text(), short_id(ev.machine));
  auto queued = mark_link_down(ev.machine, ip::Refusal::host_unreachable);
  if (it != peers_.end()) {
    PeerLink& link = it->second;
    link.next_attempt = real_clock().steady_now() + connect_backoff(link.failures);
    link.failures = saturating_add(link.failures);
    link.silent = true;
  }
  for (const auto& p : queued) send_refusal(p, ip::Refusal::host_unreachable);
  schedule_reconnect(ev.machine);
}

void Engine::on_closed(event::Closed& ev) {
  auto it = peers_.find(ev.machine);
  if (it == peers_.end()) return;
  auto* connected = std::get_if<state::Connected>(&it->second.state);
  if (!connected || connected->link != ev.link) return;
  const auto reason = ev.link->connection->close_reason();
  // A connection that ended for the machine's silence was closed by nobody.
  const bool silent = reason && reason->kind == p2p::CloseReason::Kind::timed_out;
  log.info("disconnected: {} machine={}", silent ? std::string(no_answer_text) : ev.error.text(),
           short_id(ev.machine));
  PeerLink& link = it->second;
  link.state = state::Idle{};
  const bool by_peer = reason && reason->kind == p2p::CloseReason::Kind::application;
  if (by_peer && reason->code == no_rule_code) {
    (void)mark_link_down(ev.machine, ip::Refusal::prohibited);
    link.failures = 1;
    link.next_attempt = real_clock().steady_now() + refused_retry_time;
    return;
  }
  if (ev.link->received.load() != 0) link.reconnects = 0;
  if (by_peer) (void)mark_link_down(ev.machine, ip::Refusal::host_unreachable);
  // Its end came from the machine's side (it closed, or fell silent), not
  // from this computer's.
  link.silent = !reason || reason->kind != p2p::CloseReason::Kind::local;
  schedule_reconnect(ev.machine);
}

void Engine::on_retry(const event::Retry& ev) {
  auto it = peers_.find(ev.machine);
  if (it == peers_.end()) return;
  PeerLink& link = it->second;
  const bool waiting =
      std::holds_alternative<state::Idle>(link.state) || std::holds_alternative<state::Down>(link.state);
  if (!waiting || !worth_reconnecting(ev.machine, link)) return;
  link.state = state::Connecting{{}, real_clock().steady_now()};
  start_connect(ev.machine);
}

void Engine::on_new_map() {
  current_map_ = map_.get().map;
  keys_.clear();
  set_names_network_map(*names_, current_map_);
  if (current_map_) {
    ip::AdapterSettings wanted;
    wanted.range_v4 = current_map_->ranges.v4;
    wanted.range_v6 = current_map_->ranges.v6;
    wanted.ipv4 = current_map_->me.v4;
    wanted.ipv6 = plan_ipv6(*current_map_, current_map_->me.id);
    settings.set_if_changed(wanted);
  } else {
    settings.set_if_changed(std::nullopt);
  }
  refresh_from_rules();
}

// After a new map: a machine that no longer has a port range loses its
// link at once; the others keep the flows their ranges still allow.
void Engine::recheck_links() {
  const bool used = subnets_on();
  for (auto it = peers_.begin(); it != peers_.end();) {
    const MachineId id = it->first;
    const proto::Peer* entry = current_map_ ? peer_entry(*current_map_, id) : nullptr;
    const bool is_exit = exit_ && *exit_ == id;
    const bool offers = used && std::any_of(view_.subnets.begin(), view_.subnets.end(), [&](const SubnetRoute& r) {
      return std::find(r.machines.begin(), r.machines.end(), id) != r.machines.end();
    });
    if (entry && (!entry->ports.ranges.empty() || offers || is_exit)) {
      auto& shared = *it->second.shared;
      std::lock_guard lock(shared.mutex);
      shared.own = addresses_of(*current_map_, current_map_->me);
      shared.peer = addresses_of(*current_map_, *entry);
      const auto& ranges = entry->ports.ranges;
      shared.flows.drop_if([&](const ip::Conversation& c) {
        if (shared.peer.holds(c.to.ip)) {
          if (c.protocol == ip::FlowProtocol::echo) return ranges.empty();
          return !ip::port_in(ranges, c.to.port) && !(is_exit && c.to.port == 53);
        }
        if (used && offers_route(id, c.to.ip)) return false;
        return !(is_exit && !proto::exit_destination_problem(c.to.ip));
      });
      ++it;
      continue;
    }
    if (auto* connected = std::get_if<state::Connected>(&it->second.state)) {
      connected->link->connection->close(no_rule_code, no_rule_reason);
    }
    it = peers_.erase(it);
  }
}

void Engine::sweep_idle_links() {
  const auto now = real_clock().steady_now();
  refusals_told_.drop_passed(now);
  for (auto it = peers_.begin(); it != peers_.end();) {
    auto& link = it->second;
    Duration unused{};
    bool empty = false;
    {
      std::lock_guard lock(link.shared->mutex);
      auto& shared = *link.shared;
      shared.flows.drop_expired(now);
      std::erase_if(shared.movable_flows, [&](const ip::Conversation& c) { return !shared.flows.find_flow(c, now); });
      shared.unreachable.drop_passed(now);
      unused = link.shared->last_used > now ? Duration{} : now - link.shared->last_used;
      empty = link.shared->flows.empty();
    }
    if (unused < args_.idle_time || std::holds_alternative<state::Connecting>(link.state) ||
        has_live_tcp_flow(*link.shared, now)) {
      ++it;
      continue;
    }
    if (auto* connected = std::get_if<state::Connected>(&link.state)) {
      connected->link->connection->close(0, "idle");
      link.state = state::Idle{};
    }
    if (empty) {
      it = peers_.erase(it);
    } else {
      ++it;
    }
  }
}

bool Engine::subnets_on() const { return subnets_used(args_.subnets.get(), view_.subnets_by_default); }

const SubnetRoute* Engine::find_route(const proto::IpAddr& address) const {
  for (const auto& route : view_.subnets) {
    if (route.subnet.contains(address)) return &route;
  }
  return nullptr;
}

bool Engine::offers_route(const MachineId& machine, const proto::IpAddr& address) const {
  return std::any_of(view_.subnets.begin(), view_.subnets.end(), [&](const SubnetRoute& r) {
    return r.subnet.contains(address) && std::find(r.machines.begin(), r.machines.end(), machine) != r.machines.end();
  });
}

std::optional<std::string> Engine::name_of(const MachineId& id) const {
  if (!current_map_) return std::nullopt;
  if (current_map_->me.id == id) return current_map_->me.name;
  if (const proto::Peer* p = peer_entry(*current_map_, id)) return p->name;
  return std::nullopt;
}

LinkView Engine::link_of(const MachineId& id) const {
  auto it = peers_.find(id);
  if (it == peers_.end()) return LinkView::none;
  if (const auto* connected = std::get_if<state::Connected>(&it->second.state)) {
    // Packets still go to it, but nothing comes back: it may be gone.
    if (connected->link->connection->unanswered_for() >= link_answer_wait) return LinkView::no_answer;
    return LinkView::connected;
  }
  if (it->second.silent) return LinkView::no_answer;
  if (const auto* down = std::get_if<state::Down>(&it->second.state);
      down && down->reason == ip::Refusal::host_unreachable) {
    return LinkView::no_answer;
  }
  return LinkView::other;
}

// Subnets first: the route's machines, a connected one (or the one that
// already carries this conversation) before the others; then the exit.
void Engine::route_beyond(Packet packet, const ip::PacketSummary& summary, const proto::IpAddr& destination) {
  const auto& map = *current_map_;
  const SubnetRoute* route = subnets_on() ? find_route(destination) : nullptr;
  // A route's only machine carries the packet whatever its link's state.
  if (route && route->machines.size() == 1) {
    const proto::Peer* entry = peer_entry(map, route->machines.front());
    if (entry && keys_.valid(entry->id)) {
      admit_routed(*entry, std::move(packet), summary, false, false);
      return;
    }
  }
  std::vector<const proto::Peer*> candidates;
  if (route) {
    for (const auto& id : route->machines) {
      const proto::Peer* entry = peer_entry(map, id);
      if (entry && keys_.valid(id)) candidates.push_back(entry);
    }
  }
  if (candidates.empty()) {
    const bool exit_off = std::holds_alternative<ExitOff>(args_.exit.get().choice);
    if (exit_off) {
      send_refusal(packet, ip::Refusal::prohibited);
    } else if (auto problem = proto::exit_destination_problem(destination)) {
      // The refusal is a bare reset or "prohibited" to the program: the
      // log says why, once a minute for each address.
      const auto now = packet_now();
      if (refusals_told_.reachable(destination, now) && refusals_told_.mark(destination, now))
        log.info("not sent through the exit: {} address={}", *problem, destination.to_string());
      send_refusal(packet, ip::Refusal::prohibited);
    } else if (!exit_) {
      send_refusal(packet, ip::Refusal::host_unreachable);
    } else {
      send_to_exit(std::move(packet), summary);
    }
    return;
  }
  if (candidates.size() == 1) {
    admit_routed(*candidates.front(), std::move(packet), summary, false, false);
    return;
  }
  const auto now = real_clock().steady_now();
  const bool several = candidates.size() > 1;
  // Waiting over: a machine among others may be tried at its next attempt,
  // a route's only machine once its down time passed.
  auto waited = [&](const PeerLink& l) {
    const auto* down = std::get_if<state::Down>(&l.state);
    return down && now >= (several ? l.next_attempt : down->until);
  };
  // A route's only machine is used whatever its marks say.
  if (several) {
    std::vector<const proto::Peer*> usable;
    bool any_ready = false;
    for (const proto::Peer* c : candidates) {
      PeerLink& link = entry_for(*c);
      bool reachable = false;
      {
        std::lock_guard lock(link.shared->mutex);
        reachable = link.shared->unreachable.reachable(destination, now);
      }
      if (!reachable) continue;
      usable.push_back(c);
      any_ready = any_ready || !std::holds_alternative<state::Down>(link.state) || waited(link);
    }
    if (any_ready) candidates = std::move(usable);
  }
  const auto* flow = std::get_if<ip::FlowSummary>(&summary);
  const proto::Peer* chosen = nullptr;
  for (const proto::Peer* c : candidates) {
    auto it = peers_.find(c->id);
    if (it == peers_.end() || !std::holds_alternative<state::Connected>(it->second.state) || !flow) continue;
    std::lock_guard lock(it->second.shared->mutex);
    if (it->second.shared->flows.find_flow(flow->conversation, now)) {
      chosen = c;
      break;
    }
  }
  auto first_where = [&](auto pick) -> const proto::Peer* {
    for (const proto::Peer* c : candidates) {
      auto it = peers_.find(c->id);
      if (pick(it == peers_.end() ? nullptr : &it->second)) return c;
    }
    return nullptr;
  };
  if (!chosen)
    chosen = first_where([](const PeerLink* l) { return l && std::holds_alternative<state::Connected>(l->state); });
  if (!chosen) {
    chosen = first_where([&](const PeerLink* l) {
      if (!l || std::holds_alternative<state::Idle>(l->state)) return true;
      const auto* connecting = std::get_if<state::Connecting>(&l->state);
      return connecting && now - connecting->started < std::chrono::seconds(4);
    });
  }
  if (!chosen) chosen = first_where([&](const PeerLink* l) { return l && waited(*l); });
  if (!chosen)
    chosen = first_where([](const PeerLink* l) { return l && std::holds_alternative<state::Connecting>(l->state); });
  if (!chosen) chosen = candidates.front();
  admit_routed(*chosen, std::move(packet), summary, false, candidates.size() > 1);
}

void Engine::send_to_exit(Packet packet, const ip::PacketSummary& summary) {
  const proto::Peer* exit = exit_ ? peer_entry(*current_map_, *exit_) : nullptr;
  if (!exit) {
    send_refusal(packet, ip::Refusal::host_unreachable);
    return;
  }
  admit_routed(*exit, std::move(packet), summary, true, false);
}

// A packet for an address behind `machine`: recorded in its link's flow
// table and sent, or refused.
void Engine::admit_routed(const proto::Peer& machine, Packet packet, const ip::PacketSummary& summary, bool exit,
                          bool movable) {
  PeerLink& link = entry_for(machine);
  ip::OpenResult admitted;
  {
    std::lock_guard lock(link.shared->mutex);
    const auto now = packet_now();
    link.shared->last_used = now;
    admitted = link.shared->flows.open_routed_flow(summary, link.shared->own, exit, now);
    const auto* flow = std::get_if<ip::FlowSummary>(&summary);
    const bool passed = admitted.outcome == ip::FlowOutcome::known || admitted.outcome == ip::FlowOutcome::opened;
    if (movable && passed && flow) link.shared->movable_flows.insert(flow->conversation);
  }
  act_on(admitted.outcome, machine.id, link, std::move(packet));
}

// What an admission decided: the packet sent, refused or dropped.
void Engine::act_on(ip::FlowOutcome outcome, const MachineId& machine, PeerLink& link, Packet packet) {
  switch (outcome) {
    case ip::FlowOutcome::known:
    case ip::FlowOutcome::opened:
      send_to_machine(machine, link, std::move(packet), false);
      break;
    case ip::FlowOutcome::port_refused:
      send_refusal(packet, ip::Refusal::prohibited);
      break;
    case ip::FlowOutcome::refused:
      break;
  }
}

// After any change of the rules, the map, the person's choices or the
// relays' addresses.
void Engine::refresh_from_rules() {
  mesh::names::DeviceRoutes view;
  if (keeper_) {
    if (auto rules = mesh::rules::keeper_rules(*keeper_)) {
      view = mesh::names::routes_for_device(*rules, args_.endpoint->id(), mesh::rules::unix_now_ms());
    }
  }
  view_ = std::move(view);
  route_to_exit();
  recheck_links();
  routed_ = routed_subnets(view_.subnets, subnets_on(), relays_.get());
  publish_routes();
  publish_route_reports();
}

void Engine::route_to_exit() {
  const ExitSetting setting = args_.exit.get();
  const auto now = real_clock().steady_now();
  ExitChoosing choosing{setting.choice, exit_, view_.exits,
                        [&](const MachineId& id) {
                          auto it = peers_.find(id);
                          return it != peers_.end() && it->second.failures > 0 && it->second.next_attempt > now;
                        },
                        [&](const MachineId& id) { return name_of(id); }};
  const auto chosen = choose_exit(choosing);
  if (chosen != exit_) {
    log.info("internet traffic leaves through another machine exit={}", chosen ? name_of(*chosen).value_or("") : "");
    if (exit_) {
      if (auto it = peers_.find(*exit_); it != peers_.end()) {
        auto& shared = *it->second.shared;
        std::lock_guard lock(shared.mutex);
        shared.flows.drop_if([&](const ip::Conversation& c) { return !shared.peer.holds(c.to.ip); });
      }
    }
    exit_ = chosen;
    // The new exit's own addresses stay outside the tunnel from the start.
    keep_outside_now();
  }
  exit_routing_.set_if_changed(exit_routing(setting, keep_outside_));
  publish_routes();
  std::optional<UpstreamServer> server;
  if (exit_ && current_map_) {
    const proto::Peer* entry = peer_entry(*current_map_, *exit_);
    const proto::IpAddr at = entry && entry->v4 ? entry->v4->ip() : proto::private_ipv6(current_map_->ranges, *exit_);
    server = proto::dns::upstream::Plain{proto::SocketAddr{at, 53}};
  }
  set_exit_name_server(*names_, std::move(server));
  describe_exit();
}

void Engine::keep_outside_now() {
  if (std::holds_alternative<ExitOff>(args_.exit.get().choice)) return;
  // The control plane's own addresses stay outside as the relays' do: the
  // network is run from there.
  const RelayAddresses relays = relays_.get();
  std::vector<proto::IpAddr> outside = relays ? *relays : std::vector<proto::IpAddr>{};
  for (const auto& direct : args_.link.client.control_direct) outside.push_back(direct.ip());
  keep_outside_ = find_keep_outside_addresses(outside, exit_, *args_.endpoint);
}

void Engine::publish_routes() {
  routes_.set_if_changed(mesh::ip::ClientRoutes{routed_, exit_choice_for(exit_routing_.get())});
}

void Engine::publish_route_reports() {
  RunningSubnets report;
  report.used = subnets_on();
  report.count = static_cast<std::uint32_t>(std::min<std::size_t>(view_.subnets.size(), UINT32_MAX));
  const std::size_t limit = route_limit(view_.subnets);
  const RelayAddresses relays = relays_.get();
  const std::vector<ip::Route> reported = adapter_.routes.get();
  for (std::size_t i = 0; i < view_.subnets.size() && i < reported_routes; ++i) {
    const auto& route = view_.subnets[i];
    auto found = std::find_if(reported.begin(), reported.end(), [&](const ip::Route& r) {
      return r.subnet.address == route.subnet.address && r.subnet.length == route.subnet.length;
    });
    RouteDescribing describing{route,
                               report.used,
                               route_problem(view_.subnets, i, limit, relays),
                               found == reported.end() ? nullptr : &*found,
                               [&](const MachineId& id) { return name_of(id); },
                               [&](const MachineId& id) { return link_of(id); }};
    report.routes.push_back(describe_subnet_route(describing));
  }
  subnets_report_.set_if_changed(std::move(report));
}

bool Engine::kill_switch_marked() const {
  if (args_.net_pipe.empty()) return false;
  std::error_code ignored;
  return std::filesystem::exists(ip::kill_switch_mark(args_.net_pipe.string()), ignored);
}

void Engine::describe_exit() {
  const ExitSetting setting = args_.exit.get();
  const auto net = adapter_.exit.get();
  ExitDescribing describing{setting,
                            net,
                            view_.exits,
                            exit_,
                            [&](const MachineId& id) { return name_of(id); },
                            [&](const MachineId& id) { return link_of(id); },
                            mesh::ip::out_of_reach(adapter_.state.get()),
                            !net && kill_switch_marked()};
  exit_report_.set_if_changed(describe_exit_state(describing));
  const bool silent = exit_ && link_of(*exit_) == LinkView::no_answer;
  if (silent && !exit_silent_told_) log.info("the exit does not answer machine={}", short_id(*exit_));
  exit_silent_told_ = silent;
  if (exit_marker_done(setting, net) && !args_.state_dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove(args_.state_dir / exit_on_marker, ignored);
  }
}

void Engine::handle(EngineEvent& ev) {
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::NewMap>) {
          on_new_map();
        } else if constexpr (std::is_same_v<E, event::AdapterChanged>) {
          reachable.set_if_changed(adapter_.ready());
          const auto status = adapter_.state.get();
          const auto* state = std::get_if<ip::net_message::AdapterState>(&status);
          set_local_range(*names_, state ? state->here : std::nullopt);
          // quorvel-net's going (or coming) changes what holds the traffic.
          describe_exit();
        } else if constexpr (std::is_same_v<E, event::Sweep>) {
          sweep_idle_links();
        } else if constexpr (std::is_same_v<E, event::Dialled>) {
          on_dialled(e);
        } else if constexpr (std::is_same_v<E, event::Closed>) {
          on_closed(e);
        } else if constexpr (std::is_same_v<E, event::Retry>) {
          on_retry(e);
        } else if constexpr (std::is_same_v<E, event::Refresh>) {
          refresh_from_rules();
        } else if constexpr (std::is_same_v<E, event::NetReports>) {
          publish_route_reports();
          describe_exit();
        } else if constexpr (std::is_same_v<E, event::ExitTick>) {
          keep_outside_now();
          route_to_exit();
        } else if constexpr (std::is_same_v<E, event::AnswerCheck>) {
          // Until quorvel-net reports, its mark says what holds the traffic,
          // and a restore may take it away meanwhile.
          if (exit_ || !adapter_.exit.get()) describe_exit();
        }
        if constexpr (std::is_same_v<E, event::Dialled> || std::is_same_v<E, event::Closed>) {
          const auto before = exit_;
          route_to_exit();
          if (exit_ != before) {
            refresh_from_rules();
          } else {
            publish_route_reports();
          }
        }
      },
      ev);
}

Task<void> Engine::run() {
  own_port_ = args_.endpoint->local_addr().port();
  on_new_map();
  for (;;) {
    auto ev = co_await events_.recv();
    if (!ev) co_return;
    handle(*ev);
    // What is queued already is handled in the same turn, a bounded number.
    for (int i = 0; i < events_in_a_turn; ++i) {
      auto more = events_.try_recv();
      if (!more) break;
      handle(*more);
    }
  }
}

void Engine::end_tunnel_piece() {
  burst_.release();
  piece_now_.reset();
}

// Turns a watch's changes into events of the loop.
template <class T>
Task<void> forward_changes(typename Watch<T>::Reader reader, Channel<EngineEvent> events, EngineEvent ev) {
  for (;;) {
    const bool changed = co_await reader.changed();
    if (!changed) co_return;
    (void)reader.get();
    auto copy = ev;
    auto sent = co_await events.send(std::move(copy));
    if (!sent) co_return;
  }
}

Task<void> every(Duration period, Channel<EngineEvent> events, EngineEvent ev) {
  for (;;) {
    co_await real_clock().sleep(period);
    auto copy = ev;
    auto sent = co_await events.send(std::move(copy));
    if (!sent) co_return;
  }
}

}  // namespace

Duration connect_backoff(std::uint32_t failures) {
  const auto base = std::chrono::seconds(30) * (1u << std::min<std::uint32_t>(failures, 8));
  return std::min<Duration>(base, std::chrono::seconds(300));
}

Duration sweep_period(Duration idle_time) {
  return std::max<Duration>(idle_time / 10, std::chrono::milliseconds(50));
}

std::unique_ptr<EngineHandle> run_engine(boost::asio::io_context& io, EngineArgs args) {
  auto handle = std::make_unique<EngineHandle>();
  handle->tasks = std::make_unique<TaskGroup>(io);
  auto& tasks = *handle->tasks;
  // The keeper of the service's rules follower, which keeps it current.
  std::shared_ptr<mesh::rules::Keeper> keeper =
      args.keeper ? args.keeper : mesh::rules::shared_keeper(args.endpoint->id(), args.link.network, args.state_dir);
  handle->map.set(mesh::names::kept_network_map(*keeper, args.link.client, args.state_dir));
  Channel<EngineEvent> events(event_room);
  Watch<std::optional<ip::AdapterSettings>> settings{std::nullopt};
  Watch<bool> reachable{false};
  // The network's HTTPS authorities are not handed to this computer yet.
  Watch<std::vector<std::vector<std::uint8_t>>> authorities;
  Watch<ip::caller_message::UseNames> use_names{ip::caller_message::UseNames{}};

  // The name server: its state, the network's DNS settings and its task.
  // Its UDP questions are answered by the link's reader as they come.
  if (!args.upstreams) args.upstreams = load_system_roots();
  handle->names = new_name_server_state(args.upstreams);
  mesh::ip::Adapter adapter;
  auto questions =
      std::make_shared<NameQuestions>(NameQuestions{handle->names, adapter, std::make_shared<TaskGroup>(io),
                                                    std::make_unique<NamesTcpEntry>(io, handle->names, adapter)});
  // The packet work (the pipe's reads and writes, the loop, the links'
  // readers) goes on beside the endpoint's connections, not among them, on
  // one thread: the pipe's reader routes each packet with the loop's state.
  boost::asio::io_context& packet_io = args.lane ? *args.lane : io;
  handle->adapter = adapter;
  auto engine = std::make_shared<Engine>(packet_io, args, *handle, events, settings, reachable, keeper);
  mesh::ip::LinkInputs inputs{settings.reader(), authorities.reader(), use_names.reader(), handle->routes.reader()};
  inputs.take_packet = [questions, engine](Packet packet, std::vector<Packet>& answers) {
    const auto summary = ip::summarize_packet(packet);
    if (answer_name_question(*questions, packet, summary, answers)) return;
    engine->take_tunnel_packet(std::move(packet), summary);
  };
  inputs.taken_burst = [engine] { engine->end_tunnel_piece(); };
  inputs.taken_in_pieces = true;
  inputs.lane = &packet_io;
  (void)mesh::ip::start_network_link(tasks, args.net_pipe.string(), ip::CallerRole::Client, inputs, adapter);
  set_behind_asker(*handle->names, [link = args.link](proto::EndpointId machine, std::string host) {
    return mesh::names::ask_behind_machine(link, machine, std::move(host));
  });
  auto dns = load_network_dns(args.link, args.keeper, args.state_dir);
  handle->dns = dns.state;
  tasks.spawn(std::move(dns.task), "DNS settings");
  Watch<proto::dns::DnsSettings> settings_only{handle->dns.get().settings};
  tasks.spawn(
      [](Watch<proto::dns::DnsState>::Reader from, Watch<proto::dns::DnsSettings> to) -> Task<void> {
        for (;;) {
          to.set_if_changed(from.get().settings);
          if (auto changed = co_await from.changed(); !changed) break;
        }
        to.close();
      }(handle->dns.reader(), settings_only),
      "DNS settings for the name server");
  tasks.spawn(run_name_server(NameServerArgs{args.state_dir, handle->names, settings_only.reader(),
                                             args.names_switch.reader(), handle->system_names}),
              "name server");
  tasks.spawn(
      [](Watch<SystemNameSettings>::Reader from, Watch<ip::caller_message::UseNames> to) -> Task<void> {
        for (;;) {
          const SystemNameSettings s = from.get();
          to.set_if_changed(ip::caller_message::UseNames{s.all_names, s.names, s.search_domains});
          if (auto changed = co_await from.changed(); !changed) co_return;
        }
      }(handle->system_names.reader(), use_names),
      "system name settings");
  mesh::names::MapFollowing following{args.link.client, keeper, reachable.reader(), handle->map, args.state_dir};
  tasks.spawn(mesh::names::follow_network_map(std::move(following)), "network map");
  tasks.spawn(forward_changes<PublishedMap>(handle->map.reader(), events, event::NewMap{}), "map changes");
  tasks.spawn(forward_changes<mesh::ip::AdapterStatus>(handle->adapter.state.reader(), events, event::AdapterChanged{}),
              "adapter changes");
  tasks.spawn(forward_changes<std::uint64_t>(keeper->changes.reader(), events, event::Refresh{}), "rules changes");
  tasks.spawn(forward_changes<SubnetChoice>(args.subnets.reader(), events, event::Refresh{}), "subnet setting");
  tasks.spawn(forward_changes<ExitSetting>(args.exit.reader(), events, event::Refresh{}), "exit setting");
  tasks.spawn(forward_changes<RelayAddresses>(handle->relays.reader(), events, event::Refresh{}), "relay changes");
  tasks.spawn(forward_changes<std::vector<ip::Route>>(handle->adapter.routes.reader(), events, event::NetReports{}),
              "route reports");
  tasks.spawn(forward_changes<std::optional<ip::net_message::ExitState>>(handle->adapter.exit.reader(), events,
                                                                         event::NetReports{}),
              "exit reports");
  tasks.spawn(every(sweep_period(args.idle_time), events, event::Sweep{}), "idle sweep");
  tasks.spawn(every(keep_outside_period, events, event::ExitTick{}), "keep-outside addresses");
  tasks.spawn(every(answer_check_period, events, event::AnswerCheck{}), "exit answers");
  std::vector<std::string> relay_hosts;
  for (const auto& relay : args.endpoint->relays()) relay_hosts.push_back(relay.host);
  tasks.spawn(keep_relay_addresses(std::move(relay_hosts), handle->relays, p2p::ResolverHandle::build()),
              "relay addresses");
  tasks.spawn_on(packet_io, [](std::shared_ptr<Engine> e) -> Task<void> { co_await e->run(); }(engine), "engine loop");
  return handle;
}

}  // namespace quorvel::network
