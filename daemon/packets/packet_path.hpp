#pragma once
// The daemon's share of the private network: packets from programs on this
// machine (from quorvel-net's pipe, through the packets task) and packets
// from other devices (on their quorvel/ip/1 connections) pass one admission
// step here and leave for a private link, the pipe, or nowhere.
//
//   outgoing   pipe -> admit_outgoing_packet -> the owner's PeerLink (a
//              connection this machine opens, one per other machine), or
//              the connection of a device whose flow this packet answers;
//              DNS questions to the network's name server address are
//              answered here from the map (network_names.hpp)
//   incoming   accepted link -> admit_incoming_packet -> the pipe, when the
//              rules let that device reach the port here; packets for hosts
//              behind this machine or the internet go to the forwarder
//
// Both directions keep flow tables, so that answers pass without a new
// decision, and answer a refused packet at once (a TCP reset or an ICMP
// message) instead of letting it time out.
//
// Close codes of quorvel/ip/1 connections: 0 "idle", 0 "replaced",
// 403 "revoked", 403 "no rule", 429 "too many connections", 503 "no network
// service". A machine whose link the other side closed with 403 waits 5
// seconds before it connects again.
//
// Lock order: incoming peers, address index, map, here; links and routes
// are each held alone. The trust state's read locks are taken inside any of
// them. No lock is held across a wait.

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "daemon/packets/forwarder.hpp"
#include "daemon/run/agent.hpp"
#include "ip/flow_table.hpp"
#include "ip/link_datagram.hpp"
#include "ip/packet.hpp"
#include "mesh/ip/network_link.hpp"
#include "p2p/datagram_batch.hpp"
#include "p2p/endpoint.hpp"
#include "proto/address.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace quorvel::daemon {

using quorvel::ip::Packet;
using quorvel::ip::PrivateAddresses;
using quorvel::ip::AdapterSettings;

inline constexpr std::uint64_t idle_code = 0;
inline constexpr std::string_view idle_reason = "idle";
inline constexpr std::string_view replaced_reason = "replaced";
inline constexpr std::uint64_t revoked_code = 403;
inline constexpr std::string_view revoked_reason = "revoked";
inline constexpr std::string_view no_rule_reason = "no rule";
inline constexpr std::uint64_t no_service_code = 503;
inline constexpr std::string_view no_service_reason = "no network service";

inline constexpr std::size_t max_queued_link_packets = 64;
inline constexpr auto link_backoff = std::chrono::seconds(5);
inline constexpr auto link_connect_limit = std::chrono::seconds(30);
// How long an accepted link waits for a pipe link that is being set up.
inline constexpr auto service_setup_limit = std::chrono::seconds(10);
inline constexpr std::size_t max_audited_pairs = 64;

// One connection of a private link, outgoing or incoming.
struct LinkConnection {
  explicit LinkConnection(std::shared_ptr<p2p::Connection> c) : conn(std::move(c)) {}
  std::shared_ptr<p2p::Connection> conn;
  std::mutex send_mutex;
  std::uint16_t half = 0;
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
};

// Sends one packet whole or in two halves; nothing when it does not fit.
void send_on_link(LinkConnection& link, const Packet& packet);
// As above; a packet that goes whole is sent from its own buffer. With
// `burst`, it waits there and goes with the rest of the burst when that is
// released (release_held_datagrams for a turn's).
void send_on_link(LinkConnection& link, Packet&& packet, p2p::DatagramBurst* burst = nullptr);

enum class LinkState { idle, connecting, connected, backoff };

// This machine's link to another machine.
struct PeerLink {
  LinkState state = LinkState::idle;
  quorvel::ip::FlowTable flows;
  PrivateAddresses addresses;
  std::deque<Packet> queued;                  // while connecting
  std::shared_ptr<LinkConnection> connection;  // while connected
  SteadyTime backoff_until{};                  // while in backoff
};

// Another device that connected to this machine.
struct IncomingPeer {
  quorvel::ip::FlowTable flows;
  std::shared_ptr<LinkConnection> connection;
  PrivateAddresses addresses;
  // Its conversations with hosts behind this machine and the internet;
  // used only while incoming_mutex is held.
  PeerConversations forwarding;
};

struct PeerRoute {
  proto::EndpointId owner{};
  PrivateAddresses addresses;
};

// The ports another device may reach here (incoming_port_ranges), kept
// between packets: worked out again when the trust generation moved since,
// or once the peer's entry of the control plane's list expired, which ends
// its ports without a change of generation. Every packet of an incoming
// link asks, with the clock (Unix ms) as its batch found it; one reader's
// own, unlocked.
class IncomingPorts {
 public:
  std::span<const proto::PortRange> of(Trust& trust, const proto::EndpointId& peer, std::uint64_t now_ms);

 private:
  std::optional<std::uint64_t> generation_;
  std::uint64_t until_ms_ = 0;  // the memo holds while the clock is before it
  std::vector<proto::PortRange> ranges_;
};

// This machine's own addresses as one reader keeps them from packet to
// packet: worked out again once the rules or the map changed.
struct KeptOwnAddresses {
  std::uint64_t rules = 0;
  std::uint64_t paths = 0;
  bool known = false;
  std::optional<PrivateAddresses> addresses;
};

// What an incoming connection's reader keeps from packet to packet: what it
// has written to the audit log, the peer's ports, this machine's addresses,
// the forwarded conversations that a burst's packets went to, and the
// batch's one look at the clocks.
struct LinkUsage {
  std::set<std::pair<std::uint16_t, bool>> uses;
  std::set<std::pair<std::uint16_t, bool>> refusals;
  std::uint64_t conversations = 0;
  IncomingPorts ports;
  KeptOwnAddresses own;
  HeldWakes forwarded;
  // What the burst being admitted takes to the tunnel (admit_incoming_packet).
  mesh::ip::TunnelBurst to_tunnel;
  SteadyTime at{};
  std::uint64_t at_ms = 0;
};

struct PacketPathState {
  std::mutex link_mutex;
  std::optional<mesh::ip::Adapter> adapter;

  std::mutex map_mutex;
  std::optional<proto::Map> map;
  // This machine's own addresses, worked out from the map and the rules of
  // one trust generation; every packet needs them.
  struct OwnAddresses {
    std::uint64_t generation = 0;
    std::optional<PrivateAddresses> addresses;
  };
  std::optional<OwnAddresses> own;

  std::mutex incoming_mutex;
  std::map<proto::EndpointId, IncomingPeer> incoming;

  std::mutex index_mutex;
  std::unordered_map<proto::IpAddr, proto::EndpointId> index;

  std::mutex links_mutex;
  std::map<proto::EndpointId, PeerLink> links;

  std::mutex routes_mutex;
  std::unordered_map<proto::IpAddr, PeerRoute> routes;

  std::mutex here_mutex;
  std::optional<proto::Ipv4Addr> here;

  // Set once by the packets task before any packet moves.
  std::vector<std::uint16_t> local_ports;
  std::shared_ptr<p2p::Endpoint> endpoint;
  // Where the pipe link and the private links' readers run (a lane of the
  // run time), beside the connections' own work instead of behind it on
  // their thread; none: where the packets task runs.
  boost::asio::io_context* lane = nullptr;

  // Raised after every change of the map or the routes: a memo kept from
  // packet to packet reads it before them and holds while it is unchanged.
  std::atomic<std::uint64_t> paths_changed{0};
};

struct Packets {
  Agent agent;
  std::shared_ptr<PacketPathState> inner = std::make_shared<PacketPathState>();
  // This machine's own private addresses while the pipe link is ready,
  // IPv6 first.
  Watch<std::vector<proto::IpAddr>> own;
  // Carries conversations to subnets and through the exit; none: nothing is
  // forwarded.
  std::shared_ptr<Forwarder> forwarder;
};

// What the admission of the pipe's packets keeps from one packet to the
// next; only the pipe's reader uses it, one packet after another.
struct OutgoingTurn {
  // The last destination's route, its owner's outbound ports and this
  // machine's own addresses, while neither the rules nor the map and the
  // routes changed since they were worked out.
  struct Memo {
    std::uint64_t rules = 0;
    std::uint64_t paths = 0;
    proto::IpAddr destination;
    PeerRoute route;
    std::vector<proto::PortRange> outbound;
    PrivateAddresses own;
  };
  std::optional<Memo> memo;
  // The network's name server addresses, while the map is unchanged since
  // they were worked out; none of them without a map.
  struct NameServer {
    std::uint64_t paths = 0;
    std::optional<proto::IpAddr> v4;
    std::optional<proto::IpAddr> v6;
    bool is(const proto::IpAddr& address) const { return address == v4 || address == v6; }
  };
  std::optional<NameServer> name_server;
  // The datagrams of the burst being admitted, for the links' connections.
  p2p::DatagramBurst burst;
  // The clock as the burst found it: one look for all its packets.
  std::optional<SteadyTime> at;
  SteadyTime now();
};

// ---- rights of other machines, from the signed rules ----

// None while this machine is removed or the rules are not signed.
std::optional<MachineGrant> machine_port_ranges(const Trust& trust, const proto::EndpointId& peer);
// The ports the access rules allow it joined with its grant's inbound ones.
std::vector<proto::PortRange> incoming_port_ranges(const Trust& trust, const proto::EndpointId& peer);

// ---- addresses and routes ----

proto::Ipv6Addr private_v6(const proto::Map& map, const proto::EndpointId& id);
// Another device's addresses: by its number when the rules give one, else
// the IPv4 address of its map entry.
PrivateAddresses machine_addresses(const proto::Map& map, const proto::EndpointId& id,
                                   const std::optional<MachineGrant>& grant);
std::optional<PrivateAddresses> own_private_addresses(const Packets& packets);
// As above, from `kept` while neither the rules nor the map changed since.
const std::optional<PrivateAddresses>& own_private_addresses(const Packets& packets, KeptOwnAddresses& kept);
quorvel::ip::AdapterSettings own_adapter_settings(const Trust& trust, const proto::Map& map,
                                                  const proto::EndpointId& me);
void apply_network_map(const Packets& packets, std::optional<proto::Map> map);
void rebuild_peer_routes(const Packets& packets);
// The forwarder's list of the private network's own ranges, which it never
// forwards into: the map's two ranges and the IPv4 block that quorvel-net
// reports the network uses on this computer.
void publish_private_ranges(const Packets& packets, const mesh::ip::Adapter& adapter);

// ---- the pipe ----

// The pipe link when it is ready.
std::optional<mesh::ip::Adapter> network_service_writer(const Packets& packets);
// Whether the pipe link is ready, waiting up to `limit` while it is
// connected to quorvel-net and the adapter is being set up (the tunnel may
// have its addresses already, so peers may be sending); false at once when
// it is down.
Task<bool> network_service_ready(const Packets& packets, std::chrono::milliseconds limit);
// Tells a program on this machine that its packet was not delivered.
void refuse_to_tunnel(const Packets& packets, const Packet& packet, quorvel::ip::Refusal kind);
// The datagrams that the admission of a burst from the pipe held for the
// links' connections go on together: one hand-over to each connection. The
// burst's end also ends its look at the clock.
void release_held_datagrams(OutgoingTurn& turn);

// ---- admission ----

void admit_outgoing_packet(const Packets& packets, Packet packet, OutgoingTurn& turn);
// What goes to the pipe is held in usage.to_tunnel until the link's reader
// releases it to the tunnel (on `writer`), and what goes to
// forwarded conversations until usage.forwarded.release(); `writer` is
// network_service_writer's answer and usage.at and at_ms the clocks, each
// looked at once for a burst of packets.
void admit_incoming_packet(const Packets& packets, const proto::EndpointId& peer, quorvel::ip::LinkPacket packet,
                           LinkConnection& connection, LinkUsage& usage,
                           const std::optional<mesh::ip::Adapter>& writer);
// Registers an accepted connection as the peer's current one (an older one
// is closed with 0 "replaced"). False when the packet path has no map yet.
bool attach_incoming_connection(const Packets& packets, const proto::EndpointId& peer,
                                std::shared_ptr<LinkConnection> connection);
void end_incoming_connection(const Packets& packets, const proto::EndpointId& peer, const LinkConnection& connection);
void revoke_lost_rights(const Packets& packets);
void drop_service_only_peers(const Packets& packets);
void sweep_idle(const Packets& packets);

// ---- private links ----

// Sends an admitted packet through the peer's link; the links lock is held.
// True when a link task must be started after the lock is released; false
// with `refuse` set when the packet is to be refused then.
struct LinkSend {
  bool start_task = false;
  bool refuse = false;
};
// With `burst`, a packet sent on the connection waits in it (send_on_link).
LinkSend send_through_link(PeerLink& link, Packet packet, SteadyTime now, p2p::DatagramBurst* burst = nullptr);
Task<void> run_private_link(Packets packets, proto::EndpointId peer);
void link_failed(const Packets& packets, const proto::EndpointId& peer);
void revoke_links(const Packets& packets);
void close_idle_links(const Packets& packets, SteadyTime now);

}  // namespace quorvel::daemon
