// The endpoint: one UDP socket, the routing of packets to connections by
// connection id, connects and accepts.
//
// Receive loop (on the endpoint's strand): wait until the socket is
// readable, read batches with recvmmsg (GRO batches split into packets),
// give each packet to the connection that owns its destination id, or, for
// a client's first Initial packet to an unknown id, start a server
// connection; then hand every connection's packets of the batch to that
// connection's strand, which reads them and writes its answer: at once on
// this thread when the strand is free, else queued behind its work while
// the loop reads the next batch. Packets of no connection are
// dropped without an answer (no version negotiation, no stateless reset:
// every peer of ours speaks QUIC version 1, and a peer that lost its state
// finds out by its idle time-out). A client's first Initial may get a Retry
// instead of a connection, or nothing, when many handshakes are under way
// (handshakes.hpp); one that holds nothing of a handshake ends its
// connection as soon as it is read.
//
// Connecting to a peer with a direct address on this machine: the first
// attempt goes to those addresses alone, in large packets, with no relay
// path at all (so no probes and no path that leaves the machine); its first
// datagram is padded to the large size, which is how its server knows to
// answer in kind. The relay joins only in the ordinary attempt that follows
// when the first one hears nothing for a moment.

#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/clock.hpp"
#include "base/notifier.hpp"
#include "base/timeout.hpp"
#include "p2p/core.hpp"
#include "p2p/incoming_gate.hpp"
#include "p2p/relay/client.hpp"
#include "proto/address.hpp"

namespace quorvel::p2p {

namespace {
constexpr std::size_t max_receive_rounds = 16;
// A client in the ordinary mode sends its first datagrams at the least size
// every path carries (1,200 bytes); one in the large mode sends its first
// flight in one datagram of several kilobytes, which is what tells its
// server to answer in the same mode.
constexpr std::size_t ordinary_first_datagram_bytes = 1500;


bool is_loopback(const SocketAddr& a) {
  const auto ip = a.ip();
  if (ip.is_v4()) return ip.v4_octets()[0] == 127;
  return ip == proto::IpAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
}

struct InterfaceAddr {
  SocketAddr addr;  // without a port
  // Whether a peer on another machine may reach this one there: not a
  // loopback address (to the peer it is the peer itself) nor one of the
  // private network's tunnel (whose packets would have to go through the
  // very connection they are to carry).
  bool outside = false;
};

// The addresses of the interfaces that are up (a down one's address no longer
// leads to this machine).
std::vector<InterfaceAddr> up_interface_addrs() {
  std::vector<InterfaceAddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || !(i->ifa_flags & IFF_UP)) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const auto addr =
        SocketAddr::from_sockaddr(i->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    // The private network's tunnel carries addresses the network itself
    // carries: it is not a way to the network.
    const bool outside = !(i->ifa_flags & IFF_LOOPBACK) && !is_loopback(addr) &&
                         (i->ifa_name == nullptr || i->ifa_name != proto::private_network_tunnel);
    out.push_back({addr, outside});
  }
  freeifaddrs(list);
  return out;
}

// The direct addresses peers are offered: those of the bound address, or
// of every interface's way in from outside for a socket bound to them all.
std::vector<SocketAddr> interface_addresses(const std::vector<InterfaceAddr>& up, const SocketAddr& local,
                                            bool dual_stack) {
  bool wildcard = false;
  if (local.is_v4()) wildcard = reinterpret_cast<const sockaddr_in*>(local.sa())->sin_addr.s_addr == INADDR_ANY;
  if (local.is_v6()) wildcard = IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(local.sa())->sin6_addr);
  if (!wildcard) return {local};
  std::vector<SocketAddr> out;
  for (const auto& [addr, outside] : up) {
    if (!outside) continue;
    SocketAddr a = addr;
    if (a.is_v4() && local.is_v6() && !dual_stack) continue;
    if (a.is_v6() && local.is_v4()) continue;
    // Link-local addresses need an interface qualifier that peers cannot use.
    if (a.is_v6() && IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<const sockaddr_in6*>(a.sa())->sin6_addr)) continue;
    a.set_port(local.port());
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

// The addresses of every interface that is up, whatever the socket is bound
// to and whether peers are offered them: all of them lead to this machine.
std::vector<proto::IpAddr> interface_ips(const std::vector<InterfaceAddr>& up) {
  std::vector<proto::IpAddr> out;
  for (const auto& a : up) {
    const auto ip = a.addr.ip();
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  return out;
}
}  // namespace

EndpointCore::EndpointCore(boost::asio::any_io_executor ex, SecretKey key_, std::vector<std::string> protocols_,
                           EndpointOptions options_)
    : strand(boost::asio::make_strand(ex)),
      key(std::move(key_)),
      id(key.public_key()),
      protocols(std::move(protocols_)),
      options(std::move(options_)),
      socket(strand, options.bind, default_machine_packet_bytes),
      accepted(strand),
      addresses_changed(strand),
      relays(options.relays),
      relay_timer(strand),
      relays_changed(strand) {
  if (!options.resolver) options.resolver = ResolverHandle::build();
}

EndpointCore::~EndpointCore() { stop_port_mapping(); }

void EndpointCore::stop_port_mapping() {
  if (!port_mapping) return;
  // The router may take a while to answer the removal (or a protocol its
  // attempt): nobody waits for it. The thread owns the mapper.
  std::thread([m = std::move(port_mapping)] { m->stop(); }).detach();
}

Task<void> EndpointCore::follow_port_mapping(std::weak_ptr<EndpointCore> weak,
                                             Watch<std::optional<SocketAddr>> mapped) {
  auto reader = mapped.reader();
  for (;;) {
    {
      auto self = weak.lock();
      if (!self || self->closed) co_return;
      auto now = reader.get();
      if (now != self->portmapped) {
        self->portmapped = now;
        self->refresh_addresses();
      }
    }
    if (auto changed = co_await reader.changed(); !changed) co_return;
  }
}

bool EndpointCore::on_this_machine(const SocketAddr& a) const {
  if (is_loopback(a)) return true;
  const auto ip = a.ip();
  std::lock_guard lock(addr_mu);
  return std::find(machine_ips.begin(), machine_ips.end(), ip) != machine_ips.end();
}

bool EndpointCore::wants_machine_packets(const Datagram& first) const {
  return machine_packet_bytes > 0 && first.data.size() > ordinary_first_datagram_bytes &&
         on_this_machine(first.from);
}

quic::Config EndpointCore::base_config(bool server, const ConnectionOptions& opts) const {
  quic::Config c;
  c.server = server;
  c.local = PathSet::virtual_local();
  c.idle_timeout_ns = static_cast<std::uint64_t>(opts.idle_timeout.count()) * 1'000'000;
  c.handshake_timeout_ns = static_cast<std::uint64_t>(opts.handshake_timeout.count()) * 1'000'000;
  c.stream_window = opts.stream_window_bytes.value_or(options.stream_window_bytes);
  // 0 keeps ngtcp2 from tuning the window upward.
  c.max_stream_window = opts.stream_window_bytes ? 0 : options.stream_window_bytes * 16;
  c.conn_window = options.connection_window_bytes;
  c.max_conn_window = options.connection_window_bytes * 4;
  c.max_streams_bidi = options.max_incoming_bidi_streams;
  c.max_streams_uni = options.max_incoming_uni_streams;
  c.max_datagram_frame = options.max_datagram_bytes;
  return c;
}

Task<void> EndpointCore::receive_loop() {
  auto self = shared_from_this();
  Received batch;
  while (!closed) {
    co_await socket.readable();
    if (closed || !socket.is_open()) break;
    for (std::size_t round = 0; round < max_receive_rounds; ++round) {
      auto more = socket.receive(batch);
      if (!more) break;
      if (!batch.unreachable.empty()) unreachable(batch.unreachable);
      routing_holder = &batch.holder;
      std::size_t left = 0;
      for (const auto& d : batch.datagrams) left += d.data.size();
      for (const auto& d : batch.datagrams) {
        arrival_room = left;
        route(d);
        left -= d.data.size();
      }
      // Answer (acknowledge) after every batch rather than after the whole
      // queue: a late acknowledgement stalls the sender for a round trip.
      flush_dirty();
      routing_holder = nullptr;
      arrival_room = 0;
      if (!*more) break;
    }
  }
}

void EndpointCore::flush_dirty() {
  auto touched = std::move(dirty);
  dirty.clear();
  // Dispatched: a connection whose strand is free reads its packets here
  // and now, without a hand-over to another thread; one that is busy
  // elsewhere finds them queued behind its work, and the loop goes on.
  // A handshake's packets are posted instead: their signatures and key
  // agreement would keep the loop from receiving while many connect at
  // once, and on the pool's other threads the handshakes run side by side.
  for (auto& a : touched) {
    auto c = a.conn;
    auto read = [a = std::move(a)] { a.conn->on_arrivals(a); };
    if (c->handshake_done.load(std::memory_order_relaxed)) {
      boost::asio::dispatch(c->strand, std::move(read));
    } else {
      boost::asio::post(c->strand, std::move(read));
    }
  }
}

void EndpointCore::arrive(const std::shared_ptr<ConnCore>& c, const Datagram& d, bool probe) {
  if (c->arriving_bytes.fetch_add(d.data.size(), std::memory_order_relaxed) >= max_arriving_bytes) {
    c->arriving_bytes.fetch_sub(d.data.size(), std::memory_order_relaxed);
    return;
  }
  auto it = std::find_if(dirty.rbegin(), dirty.rend(), [&](const Arrivals& a) { return a.conn == c; });
  Arrivals& a = it != dirty.rend() ? *it : dirty.emplace_back(Arrivals{c});
  a.size += d.data.size();
  if (routing_holder != nullptr && *routing_holder) {
    if (!a.holder) a.holder = *routing_holder;
    a.packets.push_back({d.data.data(), 0, d.data.size(), d.from, probe});
    return;
  }
  // Room for the rest of the round at once for the first connection the
  // round reaches (in a bulk transfer, the one that gets it all): grown
  // packet by packet, the bytes were copied again at every growth. Others
  // grow as they go, so that a round spread over many connections does not
  // reserve the whole round for each.
  if (a.bytes.empty() && dirty.size() == 1) a.bytes.reserve(std::max(arrival_room, d.data.size()));
  a.packets.push_back({nullptr, a.bytes.size(), d.data.size(), d.from, probe});
  a.bytes.insert(a.bytes.end(), d.data.begin(), d.data.end());
}

void EndpointCore::route(const Datagram& d, const EndpointId* relayed_by, const std::shared_ptr<RelayCarrier>* via) {
  if (probe::is_probe(d.data)) {
    std::shared_ptr<ConnCore> c;
    {
      std::lock_guard lock(routes_mu);
      auto it = probe_routes.find(probe::tag_of(d.data));
      if (it == probe_routes.end()) return;
      c = it->second.lock();
    }
    if (c) arrive(c, d, true);
    return;
  }
  if (relayed_by == nullptr && relay::is_discovery_packet(d.data)) {
    on_discovery(d);
    return;
  }
  auto header = quic::parse_header(d.data);
  if (!header) return;
  std::shared_ptr<ConnCore> conn;
  {
    std::lock_guard lock(routes_mu);
    if (auto it = routes.find(header->dcid); it != routes.end()) conn = it->second;
  }
  if (!conn) {
    if (!header->long_form || protocols.empty() || closed) return;
    auto initial = quic::client_initial(d.data);
    if (!initial) return;
    conn = start_server_conn(*initial, d, relayed_by, via);
    if (!conn) return;
  }
  arrive(conn, d, false);
}

std::shared_ptr<ConnCore> EndpointCore::start_server_conn(const quic::ClientInitial& initial, const Datagram& d,
                                                          const EndpointId* relayed_by,
                                                          const std::shared_ptr<RelayCarrier>* via) {
  // The id the client first sent to: this Initial's, or the one before our
  // Retry, which its token holds.
  quic::Cid odcid = initial.dcid;
  bool retried = false;
  if (!initial.token.empty()) {
    // A Retry goes out directly only, so its token comes back directly too
    // (the copy of the same Initial through the relay is left to that one).
    if (relayed_by != nullptr) return nullptr;
    auto first = retry_tokens.validate(initial, d.from.sa(), d.from.len(), quic::now());
    // Not ours, stale, or for another address: the client, if it is one,
    // repeats its Initial until its handshake times out.
    if (!first) return nullptr;
    odcid = *first;
    retried = true;
  }
  Handshakes::Slot slot;
  const auto source = relayed_by != nullptr ? HandshakeSource{*relayed_by} : handshake_source(d.from);
  switch (handshakes.admit(source, retried || relayed_by != nullptr, slot)) {
    case Handshakes::Verdict::take:
      break;
    case Handshakes::Verdict::retry:
      if (auto packet = retry_tokens.retry(initial, d.from.sa(), d.from.len(), quic::now())) {
        Transmit t{packet->data(), packet->size(), 0, d.from};
        send({&t, 1});
      }
      return nullptr;
    case Handshakes::Verdict::drop:
      return nullptr;
  }
  std::shared_ptr<void> admission;
  {
    std::lock_guard gate_lock(gate_mu);
    if (incoming_gate) {
      admission = incoming_gate();
      if (!admission) {
        // Refused before its handshake; a relayed client is not answered and
        // gives up by itself.
        if (relayed_by == nullptr) {
          if (auto packet = quic::refusal_packet(initial)) {
            Transmit t{packet->data(), packet->size(), 0, d.from};
            send({&t, 1});
          }
        }
        return nullptr;
      }
    }
  }
  const ConnectionOptions& accepted = options.accepted ? *options.accepted : options.connection;
  auto c = std::make_shared<ConnCore>(shared_from_this(), true, next_virtual++, accepted);
  c->handshake = std::move(slot);
  c->admission = std::move(admission);
  c->within_machine = relayed_by == nullptr && wants_machine_packets(d);
  if (relayed_by != nullptr) {
    // Answered on the relay the client came by.
    c->paths.add_relay(via != nullptr ? *via : std::shared_ptr<RelayCarrier>(home), *relayed_by);
  } else {
    c->paths.add_direct(d.from);
  }
  quic::Config config = base_config(true, accepted);
  config.remote = c->paths.virtual_remote();
  config.dcid = initial.scid;
  config.scid = quic::Cid::random(quic::cid_len);
  config.odcid = odcid;
  if (retried) {
    config.retry_scid = initial.dcid;
    config.token.assign(initial.token.begin(), initial.token.end());
  }
  config.alpn = protocols;
  if (c->within_machine) config.packet_bytes = machine_packet_bytes;
  std::lock_guard lock(c->mu);
  auto q = quic::Conn::create(config, *c, *tls, quic::now());
  if (!q) return nullptr;
  c->quic = std::move(*q);
  // The client sends to the id it chose (or the Retry's) until it learns ours.
  c->cids = {config.scid, initial.dcid};
  {
    std::lock_guard routes_lock(routes_mu);
    routes[config.scid] = c;
    routes[initial.dcid] = c;
  }
  conns.insert(c);
  return c;
}

std::size_t EndpointCore::send(std::span<const Transmit> t) {
  auto r = socket.send(t);
  send_calls.fetch_add(1, std::memory_order_relaxed);
  transmits_sent.fetch_add(t.size(), std::memory_order_relaxed);
  // A failed send loses packets as the network might; QUIC repairs that.
  return r ? *r : t.size();
}

void EndpointCore::wait_writable(const std::shared_ptr<ConnCore>& c) {
  boost::asio::post(strand, [self = shared_from_this(), weak = std::weak_ptr<ConnCore>(c)] {
    self->write_blocked.push_back(weak);
    if (self->waiting_writable) return;
    self->waiting_writable = true;
    boost::asio::co_spawn(
        self->strand,
        [self]() -> Task<void> {
          co_await self->socket.writable();
          self->waiting_writable = false;
          auto waiting = std::move(self->write_blocked);
          self->write_blocked.clear();
          for (auto& w : waiting)
            if (auto c = w.lock()) boost::asio::post(c->strand, [c] { c->flush(); });
        },
        boost::asio::detached);
  });
}

void EndpointCore::remove(const std::shared_ptr<ConnCore>& c) {
  std::vector<quic::Cid> ids;
  std::optional<std::uint64_t> tag;
  {
    std::lock_guard lock(c->mu);
    ids = c->cids;
    if (c->probe_secrets) tag = c->probe_secrets->recv_tag;
    // Counted until now, lingering included: a client that ends handshakes
    // as fast as it starts them holds no more of them than one that waits.
    c->handshake.release();
  }
  {
    std::lock_guard lock(routes_mu);
    for (const auto& id : ids) {
      auto it = routes.find(id);
      if (it != routes.end() && it->second == c) routes.erase(it);
    }
    if (tag) {
      auto it = probe_routes.find(*tag);
      if (it != probe_routes.end() && it->second.lock() == c) probe_routes.erase(it);
    }
  }
  conns.erase(c);
  std::lock_guard lock(accept_mu);
  std::erase(accept_queue, c);
}

void EndpointCore::remove_later(const std::shared_ptr<ConnCore>& c) {
  boost::asio::post(strand, [c] { c->ep->remove(c); });
}

void EndpointCore::refresh_addresses() {
  std::vector<DirectAddr> direct;
  auto add = [&](const SocketAddr& a, AddrKind kind) {
    if (std::none_of(direct.begin(), direct.end(), [&](const DirectAddr& d) { return d.addr == a; }))
      direct.push_back({a, kind});
  };
  if (discovered) add(*discovered, AddrKind::discovered);
  if (portmapped) add(*portmapped, AddrKind::portmapped);
  const auto up = up_interface_addrs();
  for (const auto& a : interface_addresses(up, socket.local(), socket.dual_stack())) add(a, AddrKind::local);
  std::vector<SocketAddr> now_addrs;
  for (const auto& d : direct) now_addrs.push_back(d.addr);
  auto relay_url = home->url();
  auto ips = interface_ips(up);
  {
    std::lock_guard lock(addr_mu);
    machine_ips = std::move(ips);
    if (direct == own.direct && relay_url == own.relay && own.version > 0) return;
    own.addresses = std::move(now_addrs);
    own.direct = std::move(direct);
    own.relay = std::move(relay_url);
    ++own.version;
  }
  addresses_changed.notify();
}

// --- the public endpoint ---

std::vector<SocketAddr> direct_addresses_on(std::uint16_t port) {
  return interface_addresses(up_interface_addrs(), SocketAddr::any_v6(port), true);
}

Endpoint::Endpoint(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}

Result<std::shared_ptr<Endpoint>> Endpoint::bind(boost::asio::any_io_executor executor, SecretKey key,
                                                 std::vector<std::string> protocols, EndpointOptions options) {
  for (const auto& p : protocols)
    if (p.empty() || p.size() > 255) return fail("protocol names must be 1 to 255 bytes");
  auto core = std::make_shared<EndpointCore>(executor, std::move(key), std::move(protocols), std::move(options));
  auto tls = TlsIdentity::create(core->key);
  if (!tls) return fail(std::move(tls).error());
  core->tls = std::move(*tls);
  if (auto r = core->socket.open(); !r) {
    // Without IPv6 on the machine, the default wildcard falls back to IPv4.
    if (core->options.bind == SocketAddr::any_v6(core->options.bind.port()) && r.error().sys_errno() == EAFNOSUPPORT) {
      auto v4 = SocketAddr::parse("0.0.0.0:" + std::to_string(core->options.bind.port()));
      core->socket.rebind(*v4);
      if (auto r4 = core->socket.open(); !r4) return fail(std::move(r4).error());
    } else {
      return fail(std::move(r).error());
    }
  }
  core->refresh_addresses();
  if (core->options.port_mapper && !is_loopback(core->socket.local())) {
    core->port_mapping = core->options.port_mapper(core->socket.local().port());
    if (core->port_mapping) {
      auto mapped = core->port_mapping->external();
      boost::asio::co_spawn(core->strand, EndpointCore::follow_port_mapping(core, std::move(mapped)),
                            boost::asio::detached);
    }
  }
  boost::asio::co_spawn(core->strand, core->receive_loop(), boost::asio::detached);
  boost::asio::co_spawn(core->strand, core->relay_loop(), boost::asio::detached);
  return std::shared_ptr<Endpoint>(new Endpoint(core));
}

Endpoint::~Endpoint() {
  auto core = core_;
  if (core->closed) return;
  core->closing.set_if_changed(true);
  boost::asio::post(core->strand, [core] {
    core->closed = true;
    core->accepted.notify();
    core->relay_timer.cancel();
    core->relays_changed.notify();
    core->stop_port_mapping();
    // Each connection sends its close on its own strand (a relayed one's
    // through its relay); the socket and the relays close after the last
    // of them.
    auto conns = core->conns;
    if (conns.empty()) {
      core->close_relay_clients();
      core->socket.close();
      return;
    }
    auto left = std::make_shared<std::atomic<std::size_t>>(conns.size());
    for (auto& c : conns) {
      boost::asio::post(c->strand, [c, core, left] {
        {
          std::lock_guard lock(c->mu);
          c->close_locked(0, "endpoint closed");
        }
        if (left->fetch_sub(1) == 1)
          boost::asio::post(core->strand, [core] {
            core->close_relay_clients();
            core->socket.close();
          });
      });
    }
  });
}

const EndpointId& Endpoint::id() const { return core_->id; }
const SecretKey& Endpoint::secret_key() const { return core_->key; }
const std::vector<std::string>& Endpoint::protocols() const { return core_->protocols; }
SocketAddr Endpoint::local_addr() const { return core_->socket.local(); }
bool Endpoint::is_closed() const { return core_->closed; }

void Endpoint::add_addresses(const EndpointId& id, std::vector<SocketAddr> addresses) {
  std::lock_guard lock(core_->book_mu);
  auto& known = core_->book[id];
  for (auto& a : addresses)
    if (std::find(known.begin(), known.end(), a) == known.end()) known.push_back(a);
}

void Endpoint::add_relay_address(const EndpointId& id, relay::RelaySetting relay) {
  add_relay_addresses(id, {std::move(relay)});
}

void Endpoint::add_relay_addresses(const EndpointId& id, std::vector<relay::RelaySetting> relays) {
  std::lock_guard lock(core_->book_mu);
  if (relays.empty()) {
    core_->peer_relays.erase(id);
  } else {
    core_->peer_relays.insert_or_assign(id, std::move(relays));
  }
}

std::optional<relay::RelaySetting> Endpoint::known_relay(const EndpointId& id) const {
  auto known = known_relays(id);
  if (known.empty()) return std::nullopt;
  return std::move(known.front());
}

std::vector<relay::RelaySetting> Endpoint::known_relays(const EndpointId& id) const {
  std::lock_guard lock(core_->book_mu);
  auto it = core_->peer_relays.find(id);
  if (it == core_->peer_relays.end()) return {};
  return it->second;
}

std::vector<relay::RelaySetting> Endpoint::relays() const {
  std::lock_guard lock(core_->relays_mu);
  return core_->relays;
}

std::optional<Error> Endpoint::last_relay_failure() const {
  std::lock_guard lock(core_->relays_mu);
  return core_->relay_failure;
}

void Endpoint::insert_relay(relay::RelaySetting relay) {
  auto core = core_;
  if (core->closed || core->relays_left || core->relays_held) return;
  {
    std::lock_guard lock(core->relays_mu);
    auto it = std::find_if(core->relays.begin(), core->relays.end(), [&](const auto& r) { return r.url == relay.url; });
    if (it != core->relays.end()) {
      *it = std::move(relay);
    } else {
      core->relays.push_back(std::move(relay));
    }
  }
  boost::asio::post(core->strand, [core] {
    core->relay_timer.cancel();
    core->relays_changed.notify();
  });
}

void Endpoint::remove_relay(const std::string& url) {
  auto core = core_;
  if (core->closed) return;
  {
    std::lock_guard lock(core->relays_mu);
    std::erase_if(core->relays, [&](const auto& r) { return r.url == url; });
  }
  boost::asio::post(core->strand, [core, url] {
    if (auto client = core->home->client(); client && client->relay().url == url) client->close();
    core->relays_changed.notify();
  });
}

namespace {

// Works on the core alone: an endpoint whose relays are let go of later may
// be gone by then.
void leave_relays_of(const std::shared_ptr<EndpointCore>& core) {
  if (core->closed) return;
  core->relays_left = true;
  {
    std::lock_guard lock(core->relays_mu);
    core->relays.clear();
  }
  boost::asio::post(core->strand, [core] {
    core->relay_timer.cancel();
    core->relays_changed.notify();
    core->close_relay_clients();
  });
}

}  // namespace

Task<void> Endpoint::leave_relays_when_idle(std::chrono::milliseconds limit) {
  auto core = core_;
  core->relays_held = true;
  // Looked at in slices, as until_connected does: connections end on
  // strands of their own, and none tells the endpoint.
  constexpr auto slice = std::chrono::milliseconds(50);
  const auto until = std::chrono::steady_clock::now() + limit;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!core->closed && std::chrono::steady_clock::now() < until) {
    auto count = [core]() -> Task<Result<std::size_t>> {
      co_return static_cast<std::size_t>(
          std::count_if(core->conns.begin(), core->conns.end(), [](const auto& c) { return !c->ended; }));
    };
    auto open = co_await on_strand<std::size_t>(core->strand, std::move(count));
    if (!open || *open == 0) break;
    timer.expires_after(slice);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  leave_relays_of(core);
}

std::vector<SocketAddr> Endpoint::known_addresses(const EndpointId& id) const {
  std::lock_guard lock(core_->book_mu);
  auto it = core_->book.find(id);
  return it == core_->book.end() ? std::vector<SocketAddr>{} : it->second;
}

namespace {

// One connection attempt: made on the endpoint's strand with these paths,
// then waited for on its own strand until its handshake is confirmed. An
// attempt within the machine that has heard nothing from the peer after
// `unheard_limit` gives up (closed, as failed).
// `via`: through that relay rather than the one the peer is known at.
Task<Result<std::shared_ptr<ConnCore>>> dial(std::shared_ptr<EndpointCore> core, EndpointId id,
                                             std::vector<SocketAddr> addresses, std::vector<std::string> alpn,
                                             ConnectionOptions copts, bool within_machine,
                                             std::chrono::milliseconds unheard_limit,
                                             std::optional<relay::RelaySetting> via = std::nullopt) {
  auto make = [core, id, addresses, alpn, copts, within_machine, via]() -> Task<Result<std::shared_ptr<ConnCore>>> {
        if (core->closed) co_return fail("endpoint closed");
        auto carrier = within_machine ? nullptr : via ? core->carrier_via(via) : core->carrier_for(id);
        const bool relayed = carrier != nullptr;
        if (addresses.empty() && !relayed) co_return fail("no address known for " + endpoint_id_text(id));
        // The first flight goes through the peer's relay, so wait (within
        // the handshake's time) until this endpoint is in there.
        if (relayed && carrier != core->home) co_await core->until_connected(carrier, copts.handshake_timeout);
        if (core->closed) co_return fail("endpoint closed");
        auto c = std::make_shared<ConnCore>(core, false, core->next_virtual++, copts);
        c->within_machine = within_machine;
        for (const auto& a : addresses) {
          const std::size_t path = c->paths.add_direct(a);
          if (core->heard_directly_lately(id, a)) c->paths.open_direct(path);
        }
        if (relayed) {
          c->paths.add_relay(carrier, id);
          // Without a relay connection now, the first flight has no other
          // way to the peer than its direct addresses.
          if (!carrier->url().empty()) c->paths.limit_unproven_hops(opener_hops);
        }
        quic::Config config = core->base_config(false, copts);
        config.remote = c->paths.virtual_remote();
        config.dcid = quic::Cid::random(quic::cid_len);
        config.scid = quic::Cid::random(quic::cid_len);
        config.alpn = alpn;
        config.expected = id;
        if (within_machine) config.packet_bytes = core->machine_packet_bytes;
        {
          std::lock_guard lock(c->mu);
          auto q = quic::Conn::create(config, *c, *core->tls, quic::now());
          if (!q) co_return fail(std::move(q).error());
          c->quic = std::move(*q);
          c->cids = {config.scid};
          {
            std::lock_guard routes_lock(core->routes_mu);
            core->routes[config.scid] = c;
          }
          core->conns.insert(c);
          c->keep_alive_as_asked_locked();
        }
        co_return c;
      };
  auto made = co_await on_strand<std::shared_ptr<ConnCore>>(core->strand, std::move(make));
  if (!made) co_return fail(std::move(made).error());
  auto handshake = [c = *made, within_machine, unheard_limit]() -> Task<Result<std::shared_ptr<ConnCore>>> {
        // Dies with this wait, which cancels it.
        boost::asio::steady_timer unheard(c->strand);
        if (within_machine) {
          unheard.expires_after(unheard_limit);
          unheard.async_wait([weak = std::weak_ptr<ConnCore>(c)](boost::system::error_code ec) {
            auto self = weak.lock();
            if (ec || !self) return;
            std::lock_guard lock(self->mu);
            if (!self->paths.has_selection()) self->close_locked(0, "");
          });
        }
        {
          std::lock_guard lock(c->mu);
          c->resend_first_flight_later_locked();
        }
        c->flush();
        for (;;) {
          {
            std::lock_guard lock(c->mu);
            if (c->confirmed) break;
            if (c->close_reason) {
              std::string why = c->handshake_failure.empty() ? c->close_reason->text() : c->handshake_failure;
              co_return fail(Error("handshake failed: " + why, ErrorKind::connection_refused));
            }
          }
          if (auto woke = co_await c->changed.wait(); !woke) {
            std::lock_guard lock(c->mu);
            c->close_locked(0, "");
            co_return fail("cancelled", ErrorKind::cancelled);
          }
        }
        co_return c;
      };
  auto r = co_await on_strand<std::shared_ptr<ConnCore>>((*made)->strand, std::move(handshake));
  if (!r) {
    // Cancelled before its wait began, the connection is closed here.
    boost::asio::post((*made)->strand, [c = *made] {
      std::lock_guard lock(c->mu);
      c->close_locked(0, "");
    });
    co_return fail(std::move(r).error());
  }
  co_return *r;
}

using Dialled = Result<std::shared_ptr<ConnCore>>;

void give_up(const std::shared_ptr<ConnCore>& c) {
  boost::asio::post(c->strand, [c] {
    std::lock_guard lock(c->mu);
    c->close_locked(0, "");
  });
}

// One connect to a peer known at several relays.
struct RelayTries {
  std::shared_ptr<EndpointCore> core;
  EndpointId id;
  std::vector<SocketAddr> addresses;  // tried with the first relay only
  std::vector<std::string> alpn;
  ConnectionOptions copts;
  std::vector<relay::RelaySetting> relays;
};

// Two tries side by side: each keeps its result, a success ends the pair
// at once and a failure waits for the other one.
struct TryPair {
  std::optional<Dialled> first, rest;
  std::size_t rest_won = 0;
  int ended = 0;
  Notifier changed;
};

Task<void> until_pair_ended(std::shared_ptr<TryPair> pair, int count) {
  for (;;) {
    const auto seen = pair->changed.epoch();
    if (pair->ended >= count) co_return;
    co_await pair->changed.wait(seen);
  }
}

// Through relays[from] at once and through the ones after it once that
// one failed or heard nothing for another_relay_after; the first confirmed
// handshake wins (`won`: the index of its relay) and the others are given
// up. When all fail, the error is that of relays[from].
Task<Dialled> dial_each(const RelayTries& tries, std::size_t from, std::size_t& won) {
  const auto addresses = from == 0 ? tries.addresses : std::vector<SocketAddr>{};
  if (from + 1 >= tries.relays.size()) {
    auto r = co_await dial(tries.core, tries.id, addresses, tries.alpn, tries.copts, false, {}, tries.relays[from]);
    if (r) won = from;
    co_return r;
  }
  auto pair = std::make_shared<TryPair>();
  auto first = [](const RelayTries& tries, std::vector<SocketAddr> addresses, std::size_t from,
                  std::shared_ptr<TryPair> pair) -> Task<void> {
    pair->first.emplace(
        co_await dial(tries.core, tries.id, std::move(addresses), tries.alpn, tries.copts, false, {}, tries.relays[from]));
    ++pair->ended;
    pair->changed.notify_all();
    if (!*pair->first) co_await until_pair_ended(pair, 2);
  };
  auto rest = [](const RelayTries& tries, std::size_t from, std::shared_ptr<TryPair> pair) -> Task<void> {
    (void)co_await detail::race_first(real_clock().sleep(another_relay_after), until_pair_ended(pair, 1));
    std::size_t w = 0;
    pair->rest.emplace(co_await dial_each(tries, from + 1, w));
    pair->rest_won = w;
    ++pair->ended;
    pair->changed.notify_all();
    if (!*pair->rest) co_await until_pair_ended(pair, 2);
  };
  (void)co_await detail::race_first(first(tries, addresses, from, pair), rest(tries, from, pair));
  if (pair->first && *pair->first) {
    if (pair->rest && *pair->rest) give_up(**pair->rest);
    won = from;
    co_return std::move(*pair->first);
  }
  if (pair->rest && *pair->rest) {
    won = pair->rest_won;
    co_return std::move(*pair->rest);
  }
  if (pair->first) co_return std::move(*pair->first);
  co_return std::move(*pair->rest);
}

}  // namespace

Task<Result<std::shared_ptr<Connection>>> Endpoint::connect(const EndpointId& id, std::string protocol,
                                                            ConnectOptions options) {
  auto core = core_;
  std::vector<SocketAddr> addresses = known_addresses(id);
  for (auto& a : options.addresses)
    if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) addresses.push_back(a);
  std::vector<std::string> alpn{protocol};
  for (auto& p : options.more_protocols) alpn.push_back(p);
  for (const auto& p : alpn)
    if (p.empty() || p.size() > 255) co_return fail("protocol names must be 1 to 255 bytes");
  ConnectionOptions copts = options.connection.value_or(core->options.connection);
  if (options.stream_window_bytes) copts.stream_window_bytes = options.stream_window_bytes;

  // A peer on this machine is tried there alone first, in large packets;
  // whatever keeps that from working (no answer, a socket there that is no
  // longer the peer's) leaves the ordinary attempt, which reports the
  // failure, if there is one, as it always has. Only a peer whose every
  // address is on this machine counts: one with any address elsewhere is
  // another machine, and a loopback or private address in its list is its
  // own, which here would lead to another endpoint of this machine.
  std::vector<SocketAddr> within;
  if (core->machine_packet_bytes > 0 && !addresses.empty() &&
      std::all_of(addresses.begin(), addresses.end(), [&](const SocketAddr& a) { return core->on_this_machine(a); }))
    within = addresses;
  if (!within.empty()) {
    auto first = co_await dial(core, id, within, alpn, copts, true, machine_first_try);
    if (first) co_return std::make_shared<Connection>(*first);
    if (first.error().kind() == ErrorKind::cancelled) co_return fail(std::move(first).error());
  }
  auto relays = known_relays(id);
  if (relays.size() < 2) {
    auto r = co_await dial(core, id, addresses, alpn, copts, false, {});
    if (!r) co_return fail(std::move(r).error());
    co_return std::make_shared<Connection>(*r);
  }
  std::size_t won = 0;
  const RelayTries tries{core, id, std::move(addresses), std::move(alpn), copts, relays};
  auto r = co_await dial_each(tries, 0, won);
  if (!r) co_return fail(std::move(r).error());
  if (won != 0) {
    // The relay that answered is where the next connects go first.
    std::lock_guard lock(core->book_mu);
    auto it = core->peer_relays.find(id);
    if (it != core->peer_relays.end()) {
      auto& known = it->second;
      auto at = std::find_if(known.begin(), known.end(), [&](const auto& k) { return k.url == relays[won].url; });
      if (at != known.end()) std::rotate(known.begin(), at, at + 1);
    }
  }
  co_return std::make_shared<Connection>(*r);
}

void set_incoming_gate(Endpoint& endpoint, std::function<std::shared_ptr<void>()> gate) {
  std::lock_guard lock(endpoint.core()->gate_mu);
  endpoint.core()->incoming_gate = std::move(gate);
}

Task<Result<std::shared_ptr<Connection>>> Endpoint::accept() {
  auto core = core_;
  // The next queued connection that is still open; none when none is.
  auto take = [core]() -> std::shared_ptr<ConnCore> {
    for (;;) {
      std::shared_ptr<ConnCore> c;
      {
        std::lock_guard lock(core->accept_mu);
        if (core->accept_queue.empty()) return nullptr;
        c = std::move(core->accept_queue.front());
        core->accept_queue.pop_front();
      }
      std::lock_guard lock(c->mu);
      if (c->close_reason) continue;
      // Only once it is authenticated and handed over.
      c->keep_alive_as_asked_locked();
      return c;
    }
  };
  if (auto ready = take()) co_return std::make_shared<Connection>(std::move(ready));
  // Waiting goes through the strand, where the wake of a connection queued
  // after the look above comes after the wait has begun.
  auto op = [core, take]() -> Task<Result<std::shared_ptr<ConnCore>>> {
    for (;;) {
      if (auto c = take()) co_return c;
      if (core->closed) co_return fail("endpoint closed");
      if (auto woke = co_await core->accepted.wait(); !woke) co_return fail("cancelled", ErrorKind::cancelled);
    }
  };
  auto r = co_await on_strand<std::shared_ptr<ConnCore>>(core->strand, std::move(op));
  if (!r) co_return fail(std::move(r).error());
  co_return std::make_shared<Connection>(*r);
}

OwnAddresses Endpoint::own_addresses() const {
  std::lock_guard lock(core_->addr_mu);
  return core_->own;
}

Task<Result<OwnAddresses>> Endpoint::next_own_addresses(std::uint64_t seen) {
  auto core = core_;
  auto op = [core, seen]() -> Task<Result<OwnAddresses>> {
    for (;;) {
      {
        std::lock_guard lock(core->addr_mu);
        if (core->own.version != seen) co_return core->own;
      }
      if (core->closed) co_return fail("endpoint closed");
      if (auto woke = co_await core->addresses_changed.wait(); !woke) co_return fail("cancelled", ErrorKind::cancelled);
    }
  };
  co_return co_await on_strand<OwnAddresses>(core->strand, std::move(op));
}

Watch<std::optional<NetReport>> Endpoint::net_report() const { return core_->report; }

void Endpoint::network_changed() {
  auto core = core_;
  core->options.resolver->reset();
  boost::asio::post(core->strand, [core] { core->refresh_addresses(); });
}

Watch<bool> Endpoint::closing() const { return core_->closing; }

Task<void> Endpoint::close() {
  auto core = core_;
  core->closing.set_if_changed(true);
  using Conns = std::vector<std::shared_ptr<ConnCore>>;
  auto stop = [core]() -> Task<Result<Conns>> {
    if (!core->closed) {
      core->closed = true;
      core->accepted.notify();
      core->addresses_changed.notify();
      core->relay_timer.cancel();
      core->relays_changed.notify();
      core->stop_port_mapping();
    }
    co_return Conns(core->conns.begin(), core->conns.end());
  };
  auto conns = co_await on_strand<Conns>(core->strand, std::move(stop));
  if (conns) {
    for (auto& c : *conns) {
      // The close packet goes out with close_locked; lingering to repeat it
      // is not worth holding the program's exit for.
      auto close_one = [c]() -> Task<Result<void>> {
        std::lock_guard lock(c->mu);
        c->close_locked(0, "endpoint closed");
        c->timer.cancel();
        co_return Result<void>{};
      };
      co_await on_strand<void>(c->strand, std::move(close_one));
    }
  }
  // The relays close after the connections: a relayed connection's close
  // packet is queued on its relay, which sends what it holds before its
  // goodbye; closed first, the relay would drop it and leave the peer to
  // find out by its idle time-out.
  auto finish = [core]() -> Task<Result<void>> {
    core->close_relay_clients();
    auto left = core->conns;
    for (auto& c : left) core->remove(c);
    core->socket.close();
    co_return Result<void>{};
  };
  co_await on_strand<void>(core->strand, std::move(finish));
}

}  // namespace quorvel::p2p
