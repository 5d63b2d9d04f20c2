// The endpoint's side of relays and hole punching: the home relay
// connection and its backoff, relayed packets handed to connections, address
// discovery from the endpoint's own socket (so that the address learnt is
// the one the NAT gives that socket), and the probes of each connection.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "crypto/random.hpp"
#include "p2p/core.hpp"
#include "p2p/relay/client.hpp"
#include "p2p/relay/retry_pause.hpp"

namespace quorvel::p2p {

namespace {
constexpr auto ping_age_limit = std::chrono::seconds(5);
constexpr auto candidates_every = std::chrono::seconds(2);
constexpr auto direct_ping_every = std::chrono::seconds(1);
// Pinging the peer's candidates: every tick at first, then seldom, so that
// a pair behind NATs that never let probes through costs little.
constexpr auto eager_probing = std::chrono::seconds(10);
constexpr auto lazy_ping_every = std::chrono::seconds(5);
constexpr auto rediscover_every = std::chrono::seconds(30);
constexpr int discovery_tries = 20;
constexpr auto discovery_retry = std::chrono::milliseconds(250);
constexpr std::size_t relay_batch = 64;
constexpr auto discovery_resolve_limit = std::chrono::seconds(5);
// Rounds of sized pings after a move to a direct path (one now, then one a
// probe tick), against the loss of a ping or its pong.
constexpr int sizing_rounds_per_move = 4;
// Addresses the connection heard from outside its paths that it pings, and
// how often each: a sender who only knows the connection's id gets nothing
// out of it but a few pings, which it cannot answer.
constexpr std::size_t heard_elsewhere_limit = 4;
constexpr auto heard_elsewhere_ping_every = std::chrono::seconds(1);
constexpr std::size_t reflexive_limit = 4;
// How long a direct address where a connection heard its peer counts as
// open: well within the half minute for which NATs keep an entry of a
// quiet pair of addresses.
constexpr auto heard_directly_for = std::chrono::seconds(20);
constexpr std::size_t heard_directly_peers = 1024;
constexpr std::size_t heard_directly_per_peer = 4;

}  // namespace

// --- the home relay ---

bool RelayHome::send(const EndpointId& to, std::span<const std::uint8_t> datagram) {
  std::shared_ptr<relay::RelayClient> c;
  {
    std::lock_guard lock(mu_);
    c = client_;
  }
  return c && c->send(to, datagram);
}

std::string RelayHome::url() const {
  std::lock_guard lock(mu_);
  return client_ && !client_->is_closed() ? client_->relay().url : std::string();
}

void RelayHome::set(std::shared_ptr<relay::RelayClient> client) {
  std::lock_guard lock(mu_);
  client_ = std::move(client);
}

std::shared_ptr<relay::RelayClient> RelayHome::client() const {
  std::lock_guard lock(mu_);
  return client_;
}

bool EndpointCore::has_relays() const {
  std::lock_guard lock(relays_mu);
  return !relays.empty();
}

Task<void> EndpointCore::relay_loop() {
  auto self = shared_from_this();
  relay::RetryPause pause(options.relay_retry_min, options.relay_retry_max);
  while (!closed) {
    std::vector<relay::RelaySetting> list;
    {
      std::lock_guard lock(relays_mu);
      list = relays;
    }
    if (list.empty() || relays_held) {
      co_await relays_changed.wait();
      continue;
    }
    std::shared_ptr<relay::RelayClient> client;
    for (const auto& setting : list) {
      std::optional<Error> failed;
      auto connecting = connect_relay(setting, &failed);
      client = co_await std::move(connecting);
      {
        std::lock_guard lock(relays_mu);
        relay_failure = client ? std::nullopt : std::move(failed);
      }
      if (closed) {
        if (client) client->close();
        co_return;
      }
      if (client && (relays_left || relays_held)) {
        client->close();
        client = nullptr;
        break;
      }
      if (client) break;
    }
    if (!client) {
      relay_timer.expires_after(pause.next());
      co_await relay_timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      continue;
    }
    pause.reset();
    home->set(client);
    // A relay that peers led us to is home now: one connection to it is
    // enough, and the connections that went through the other take this one.
    if (auto it = foreign.find(client->relay().url); it != foreign.end()) {
      auto old = it->second.carrier->client();
      it->second.carrier->set(client);
      if (old) old->close();
    }
    refresh_addresses();
    boost::asio::co_spawn(strand, discover(client), boost::asio::detached);
    const std::shared_ptr<RelayCarrier> via = home;
    for (;;) {
      auto taking = take_relayed(*client, via);
      if (auto took = co_await std::move(taking); !took) break;
    }
    home->set(nullptr);
    refresh_addresses();
    if (closed) break;
    relay_timer.expires_after(pause.next());
    co_await relay_timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

Task<std::shared_ptr<relay::RelayClient>> EndpointCore::connect_relay(relay::RelaySetting setting,
                                                                      std::optional<Error>* failure) {
  relay::RelayClientOptions o;
  o.ca_file = options.relay_ca_file;
  o.resolver = options.resolver;
  // Every argument named: g++ 12 destroys a temporary argument of a
  // coroutine twice.
  boost::asio::any_io_executor inner = strand.get_inner_executor();
  relay::RelaySetting which = setting;
  SecretKey own_key = key;
  auto r = co_await relay::RelayClient::connect(std::move(inner), std::move(which), std::move(own_key), std::move(o));
  if (!r) {
    if (failure) *failure = std::move(r).error();
    co_return nullptr;
  }
  co_return std::move(*r);
}

Task<bool> EndpointCore::take_relayed(relay::RelayClient& client, const std::shared_ptr<RelayCarrier>& via) {
  auto event = co_await client.receive();
  if (!event) co_return false;
  // Everything that is waiting goes to its connections before they
  // answer, as a receive batch does on the socket: an acknowledgement
  // per packet would cost the relay half its throughput.
  std::optional<relay::RelayEvent> next = std::move(*event);
  auto take = [&](const relay::RelayEvent& e) {
    if (const auto* d = std::get_if<relay::RelayDatagram>(&e)) {
      route_relay(d->from, d->data, via);
    } else if (const auto* gone = std::get_if<relay::PeerGone>(&e)) {
      peer_gone(gone->id, via);
    }
  };
  for (std::size_t n = 0; next && n < relay_batch; ++n) {
    take(*next);
    next = client.try_receive();
  }
  if (next) take(*next);
  flush_dirty();
  co_return true;
}

void EndpointCore::unreachable(const std::vector<SocketAddr>& to) {
  for (const auto& c : conns) {
    if (!c->handshake_done.load(std::memory_order_relaxed)) continue;
    std::optional<SocketAddr> on;
    {
      std::lock_guard lock(c->mu);
      const auto sel = c->paths.selected();
      if (c->close_reason || !sel || c->paths.path(*sel).kind() != PathKind::direct) continue;
      const SocketAddr remote = static_cast<const DirectPath&>(c->paths.path(*sel)).remote().unmapped();
      if (std::find(to.begin(), to.end(), remote) == to.end()) continue;
      on = remote;
    }
    boost::asio::post(c->strand, [c, at = *on] { c->on_unreachable(at); });
  }
}

void EndpointCore::peer_gone(const EndpointId& peer, const std::shared_ptr<RelayCarrier>& via) {
  // At most once a second per peer from each relay: a look at every
  // connection is cheap enough.
  for (const auto& c : conns) {
    if (!c->handshake_done.load(std::memory_order_relaxed)) {
      if (!c->server)
        boost::asio::post(c->strand, [c, peer, carrier = via.get()] { c->on_peer_not_at_relay(peer, carrier); });
      continue;
    }
    {
      std::lock_guard lock(c->mu);
      if (c->remote_id != peer || c->close_reason) continue;
    }
    boost::asio::post(c->strand, [c, carrier = via.get()] { c->on_peer_gone(carrier); });
  }
}

void EndpointCore::route_relay(const EndpointId& from, std::span<const std::uint8_t> data,
                               const std::shared_ptr<RelayCarrier>& via) {
  route(Datagram{data, relay_source()}, &from, &via);
}

std::shared_ptr<RelayCarrier> EndpointCore::carrier_for(const EndpointId& peer) {
  std::optional<relay::RelaySetting> theirs;
  {
    std::lock_guard lock(book_mu);
    if (auto it = peer_relays.find(peer); it != peer_relays.end() && !it->second.empty()) theirs = it->second.front();
  }
  return carrier_via(std::move(theirs));
}

std::shared_ptr<RelayCarrier> EndpointCore::carrier_via(std::optional<relay::RelaySetting> theirs) {
  std::vector<relay::RelaySetting> mine;
  {
    std::lock_guard lock(relays_mu);
    mine = relays;
  }
  std::shared_ptr<RelayCarrier> own = mine.empty() ? nullptr : home;
  if (!theirs) return own;
  const auto home_url = home->url();
  // The peer shares our home relay (or the one we are about to make home).
  if (theirs->url == home_url || (home_url.empty() && !mine.empty() && mine.front().url == theirs->url)) return own;
  if (closed || relays_left) return own;
  std::lock_guard lock(foreign_mu);
  if (auto it = foreign.find(theirs->url); it != foreign.end()) return it->second.carrier;
  if (relays_held) return own;
  // The key is the one given with the peer's relay, else our own entry's
  // for that relay; a key of another relay is never shown to this one.
  if (!theirs->access_key) {
    auto same = std::find_if(mine.begin(), mine.end(), [&](const auto& r) { return r.url == theirs->url; });
    if (same != mine.end()) theirs->access_key = same->access_key;
  }
  // Address discovery stays with the home relay.
  theirs->discovery_port = 0;
  Foreign f{std::make_shared<RelayHome>(), std::make_shared<boost::asio::steady_timer>(strand)};
  foreign.emplace(theirs->url, f);
  boost::asio::co_spawn(strand, foreign_loop(*theirs, f), boost::asio::detached);
  return f.carrier;
}

Task<void> EndpointCore::foreign_loop(relay::RelaySetting setting, Foreign f) {
  auto self = shared_from_this();
  const relay::RelaySetting relay = setting;
  const Foreign held = f;
  relay::RetryPause pause(options.relay_retry_min, options.relay_retry_max);
  while (!closed && !relays_left && !relays_held && home->url() != relay.url) {
    auto connecting = connect_relay(relay);
    auto client = co_await std::move(connecting);
    if (closed || relays_left || relays_held) {
      if (client) client->close();
      break;
    }
    if (!client) {
      held.backoff->expires_after(pause.next());
      co_await held.backoff->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      continue;
    }
    pause.reset();
    held.carrier->set(client);
    // Named, of the parameter's own type: a converted temporary would be
    // gone by the time the task it was given to runs.
    const std::shared_ptr<RelayCarrier> via = held.carrier;
    for (;;) {
      auto taking = take_relayed(*client, via);
      if (auto took = co_await std::move(taking); !took) break;
    }
    if (held.carrier->client() == client) held.carrier->set(nullptr);
    if (closed) break;
    held.backoff->expires_after(pause.next());
    co_await held.backoff->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  // Gone to the home relay's connection (or the endpoint closed): the next
  // peer that calls this relay home gets a fresh entry.
  std::lock_guard lock(foreign_mu);
  if (auto it = foreign.find(relay.url); it != foreign.end() && it->second.carrier == held.carrier) foreign.erase(it);
}

void EndpointCore::close_foreign_relays() {
  std::lock_guard lock(foreign_mu);
  for (auto& entry : foreign) {
    if (auto client = entry.second.carrier->client()) client->close();
    entry.second.backoff->cancel();
  }
}

void EndpointCore::close_relay_clients() {
  if (auto client = home->client()) client->close();
  close_foreign_relays();
}

Task<void> EndpointCore::until_connected(std::shared_ptr<RelayCarrier> carrier, std::chrono::milliseconds limit) {
  // Looked at in slices: the relay client connects on the strand's behalf
  // and a signal sent before this wait began would be missed.
  boost::asio::steady_timer timer(strand);
  constexpr auto slice = std::chrono::milliseconds(20);
  for (auto waited = std::chrono::milliseconds(0); waited < limit && !closed && carrier->url().empty();
       waited += slice) {
    timer.expires_after(slice);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

Task<void> EndpointCore::discover(std::shared_ptr<relay::RelayClient> client) {
  auto self = shared_from_this();
  const auto& setting = client->relay();
  // Discovery switched off for this relay (see the relay discovery keeper).
  if (setting.discovery_port == 0) co_return;
  auto resolver = options.resolver;
  auto resolving = resolve_host(*resolver, setting.host, setting.discovery_port, discovery_resolve_limit);
  auto found = co_await std::move(resolving);
  if (!found) co_return;
  std::vector<SocketAddr> targets;
  for (const auto& a : *found) {
    if (a.is_v6() && !socket.local().is_v6()) continue;
    targets.push_back(a);
  }
  boost::asio::steady_timer timer(strand);
  while (!closed && !client->is_closed()) {
    discovery_token = client->discovery_token();
    bool answered = false;
    for (int i = 0; i < discovery_tries && !closed && !client->is_closed(); ++i) {
      // Without a random transaction id this try asks nothing.
      if (auto tx = crypto::random_array<12>()) {
        discovery_tx = *tx;
      } else {
        discovery_tx.reset();
        continue;
      }
      const auto request = relay::make_discovery_request(discovery_token, *discovery_tx);
      std::vector<Transmit> ts;
      for (const auto& t : targets) ts.push_back({request.data(), request.size(), 0, t});
      send(ts);
      timer.expires_after(discovery_retry);
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (!discovery_tx) {
        answered = true;
        break;
      }
    }
    discovery_tx.reset();
    if (closed || client->is_closed()) break;
    NetReport r;
    if (answered && discovered) {
      if (discovered->is_v4()) {
        r.udp_v4 = true;
        r.global_v4 = discovered;
      } else {
        r.udp_v6 = true;
        r.global_v6 = discovered;
      }
    }
    report.set_if_changed(r);
    // In slices, so that a closing endpoint or relay connection ends this
    // at once rather than after the whole wait.
    for (auto waited = std::chrono::milliseconds(0); waited < rediscover_every && !closed && !client->is_closed();
         waited += discovery_retry) {
      timer.expires_after(discovery_retry);
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }
}

void EndpointCore::on_discovery(const Datagram& d) {
  if (!discovery_tx) return;
  auto seen = relay::parse_discovery_answer(d.data, discovery_token, *discovery_tx);
  if (!seen) return;
  discovery_tx.reset();
  auto a = seen->unmapped();
  if (discovered == a) return;
  discovered = a;
  refresh_addresses();
}

// --- a peer that is gone ---

void ConnCore::on_peer_gone(const RelayCarrier* via) {
  std::lock_guard lock(mu);
  if (close_reason || watching_lost) return;
  // Only the relay that carries the connection now speaks for it: a
  // connection on a direct path, or on another relay, still hears the peer.
  const auto sel = paths.selected();
  const auto* rp = paths.relay_path();
  if (!sel || !rp || paths.relay_index() != sel || &rp->carrier() != via) return;
  watch_lost_locked(LostSign::relay_gone);
}

void ConnCore::on_peer_not_at_relay(const EndpointId& peer, const RelayCarrier* via) {
  std::lock_guard lock(mu);
  const auto* rp = paths.relay_path();
  if (close_reason || confirmed || heard_locked() > 0 || first_flight.empty()) return;
  if (!rp || rp->peer() != peer || &rp->carrier() != via) return;
  if (first_flight_resends >= resends_before_full_reach) return;  // it went in full already
  first_flight_resends = resends_before_full_reach;
  paths.limit_unproven_hops(0);
  send_first_flight_again_locked();
}

void ConnCore::on_unreachable(const SocketAddr& to) {
  std::lock_guard lock(mu);
  if (close_reason || watching_lost) return;
  const auto sel = paths.selected();
  if (!sel || paths.path(*sel).kind() != PathKind::direct) return;
  const auto& remote = static_cast<const DirectPath&>(paths.path(*sel)).remote();
  if (remote.unmapped() != to) return;
  // Anyone who knows the addresses may send such an answer: the peer gets
  // a ping at once, and only its silence counts.
  send_ping_locked(remote);
  watch_lost_locked(LostSign::unreachable);
}

void ConnCore::watch_lost_locked(LostSign sign) {
  watching_lost = true;
  std::weak_ptr<ConnCore> weak = shared_from_this();
  boost::asio::post(strand, [weak, s = strand, heard = heard_locked(), sign] {
    boost::asio::co_spawn(s, lost_watch(weak, heard, sign), boost::asio::detached);
  });
}

// Holds the connection while it waits: the connection's end cancels the wait.
Task<void> ConnCore::lost_watch(std::weak_ptr<ConnCore> weak, std::uint64_t heard_before, LostSign sign) {
  auto self = weak.lock();
  if (!self) co_return;
  self->lost_timer.expires_after(self->ep->options.lost_peer_silence);
  co_await self->lost_timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  bool moved = false;
  {
    std::lock_guard lock(self->mu);
    self->watching_lost = false;
    // The peer was heard again: its relay had it back, or the answer was
    // not the peer's.
    if (self->close_reason || self->heard_locked() != heard_before) co_return;
    const auto sel = self->paths.selected();
    if (!sel) co_return;
    const auto relay = self->paths.relay_index();
    const bool on_relay = relay == sel;
    if (on_relay != (sign == LostSign::relay_gone)) co_return;  // it moved meanwhile
    if (!on_relay && relay && !self->within_machine) {
      self->move_to_locked(*relay);
      self->direct_heard = {};
      self->probing_since = Clock::now();
      moved = true;
    } else {
      // As after the idle time: nothing is sent, the peer is not there to
      // hear it.
      self->end_locked({CloseReason::Kind::timed_out, 0, {}}, false);
    }
  }
  if (moved) self->flush();
}

// --- direct addresses heard lately ---

void EndpointCore::heard_directly_at(const EndpointId& peer, const SocketAddr& at) {
  const auto now = std::chrono::steady_clock::now();
  const SocketAddr plain = at.unmapped();
  std::lock_guard lock(heard_mu);
  auto stale = [&](const HeardAt& h) { return now - h.second > heard_directly_for; };
  if (heard_directly.size() >= heard_directly_peers && !heard_directly.contains(peer)) {
    for (auto it = heard_directly.begin(); it != heard_directly.end();) {
      std::erase_if(it->second, stale);
      it = it->second.empty() ? heard_directly.erase(it) : std::next(it);
    }
    if (heard_directly.size() >= heard_directly_peers) return;
  }
  auto& list = heard_directly[peer];
  std::erase_if(list, [&](const HeardAt& h) { return h.first == plain; });
  if (list.size() >= heard_directly_per_peer) list.erase(list.begin());
  list.emplace_back(plain, now);
}

bool EndpointCore::heard_directly_lately(const EndpointId& peer, const SocketAddr& at) const {
  const auto now = std::chrono::steady_clock::now();
  const SocketAddr plain = at.unmapped();
  std::lock_guard lock(heard_mu);
  const auto it = heard_directly.find(peer);
  if (it == heard_directly.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const HeardAt& h) { return h.first == plain && now - h.second <= heard_directly_for; });
}

// --- probes of one connection ---

void ConnCore::send_ping_locked(const SocketAddr& to, std::size_t size, std::uint8_t hops) {
  if (!probe_secrets) return;
  const auto drawn = crypto::random_array<probe::nonce_bytes>();
  if (!drawn) return;  // no ping this time; the next one tries again
  const auto nonce = *drawn;
  auto packet = probe::make_ping(*probe_secrets, nonce, size);
  Transmit t{packet.data(), packet.size(), 0, to, hops};
  ep->send({&t, 1});
  pings.push_back({nonce, to, Clock::now(), size});
  while (pings.size() > 64) pings.pop_front();
}

void ConnCore::open_toward_peer_locked() {
  auto* rp = paths.relay_path();
  if (!rp || !probe_secrets) return;
  // An opener that reaches the peer (on the same network) is a ping like
  // any other, and its pong proves the path.
  for (const auto& a : remote_candidates) send_ping_locked(a, 0, opener_hops);
  auto packet = probe::make_opened(*probe_secrets, remote_candidates);
  if (!packet.empty()) rp->carrier().send(rp->peer(), packet);
}

bool ConnCore::peer_opened_locked() const {
  if (!peer_opened) return false;
  return std::all_of(candidates_told.begin(), candidates_told.end(), [&](const SocketAddr& a) {
    return std::find(peer_opened->begin(), peer_opened->end(), a) != peer_opened->end();
  });
}

void ConnCore::ping_candidates_locked() {
  if (!peer_opened_locked()) return;
  for (const auto& a : remote_candidates) send_ping_locked(a);
  for (const auto& a : reflexive_candidates) send_ping_locked(a);
}

void ConnCore::heard_elsewhere_locked(const SocketAddr& from) {
  if (from == relay_source()) return;
  // A connection kept to its relay moves to no direct path; one in machine
  // packets to none that leaves the machine.
  if (paths.relay_index() && !ep->options.direct_paths) return;
  if (within_machine && !ep->on_this_machine(from)) return;
  if (std::find(heard_elsewhere.begin(), heard_elsewhere.end(), from) == heard_elsewhere.end()) {
    if (heard_elsewhere.size() >= heard_elsewhere_limit) return;
    heard_elsewhere.push_back(from);
  }
  // Before the handshake there are no probe keys: the first packet after it
  // sends the ping.
  if (!probe_secrets) return;
  const auto now = Clock::now();
  for (const auto& p : pings)
    if (p.to == from && now - p.at < heard_elsewhere_ping_every) return;
  send_ping_locked(from);
}

void ConnCore::move_to_locked(std::size_t i) {
  // What the old path owed an answer for goes out on the new one, which
  // gets a whole time of its own to answer.
  if (answer_owed_since) answer_owed_since = Clock::now();
  if (const auto from = paths.selected(); from && *from != i) {
    // What the connection ran over keeps its round trip; a direct path it
    // leaves for its silence answered last when it was heard.
    const auto now = Clock::now();
    const auto at = paths.path(*from).kind() == PathKind::relay || direct_heard == Clock::time_point{} ? now
                                                                                                      : direct_heard;
    paths.left(*from, std::chrono::microseconds(quic->stats().smoothed_rtt_ns / 1000), at);
  }
  paths.select(i);
  heard_elsewhere.clear();
  if (within_machine) return;  // machine packets pass whole on every path of the machine
  if (paths.path(i).kind() == PathKind::relay) {
    quic->limit_path(0);
    sizing_rounds = 0;
    return;
  }
  quic->limit_path(least_path_bytes);
  sizing_rounds = sizing_rounds_per_move;
  size_path_locked();
  // The later rounds go out on the path loop's ticks; a connection without
  // a relay path (one that settled on an address it had not dialled) has no
  // loop until now, and would keep the least size when a ping of the first
  // round or its pong is lost.
  start_path_loop_locked();
}

void ConnCore::size_path_locked() {
  const auto sel = paths.selected();
  if (sizing_rounds == 0 || !sel || paths.path(*sel).kind() != PathKind::direct) return;
  --sizing_rounds;
  const auto& remote = static_cast<const DirectPath&>(paths.path(*sel)).remote();
  const std::size_t largest = quic->max_udp_payload();
  send_ping_locked(remote, largest);
  for (const std::size_t size : path_sizes)
    if (size < largest && size > quic->path_limit()) send_ping_locked(remote, size);
}

void ConnCore::path_carries_locked(std::size_t size) {
  const std::size_t limit = quic->path_limit();
  if (limit == 0 || size <= limit) return;
  if (size >= quic->max_udp_payload()) {
    quic->limit_path(0);
    sizing_rounds = 0;
  } else {
    quic->limit_path(size);
  }
}

void ConnCore::on_probe(std::span<const std::uint8_t> data, const SocketAddr& from) {
  bool moved = false;
  {
    std::lock_guard lock(mu);
    if (close_reason || !probe_secrets) return;
    auto o = probe::open(*probe_secrets, data);
    if (!o) return;
    ++probes_heard;
    heard_peer_locked();
    const auto now = Clock::now();
    switch (o->kind) {
      case probe::Kind::ping: {
        if (from == relay_source()) return;
        auto pong = probe::make_pong(*probe_secrets, o->nonce);
        if (!pong.empty()) {
          Transmit t{pong.data(), pong.size(), 0, from};
          ep->send({&t, 1});
        }
        // The peer reaches us from there, so the way back is open: try it,
        // even when the peer's candidates never came (it may have gone
        // direct before they did, and then sends none), and keep trying an
        // address the peer never named, which is its NAT's mapping toward
        // us.
        const auto sel = paths.selected();
        if (!sel || paths.path(*sel).kind() == PathKind::relay) {
          const auto named = [&](const std::vector<SocketAddr>& list) {
            return std::find(list.begin(), list.end(), from) != list.end();
          };
          if (!named(remote_candidates) && !named(reflexive_candidates)) {
            if (reflexive_candidates.size() == reflexive_limit)
              reflexive_candidates.erase(reflexive_candidates.begin());
            reflexive_candidates.push_back(from);
          }
          send_ping_locked(from);
        }
        break;
      }
      case probe::Kind::pong: {
        auto it = std::find_if(pings.begin(), pings.end(), [&](const SentPing& p) {
          return p.nonce == *o->answers && p.to == from && now - p.at < ping_age_limit;
        });
        if (it == pings.end()) return;
        if (within_machine && !ep->on_this_machine(from)) return;
        const std::size_t size = it->size;
        const auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(now - it->at);
        pings.erase(it);
        const std::size_t index = paths.add_direct(from);
        paths.answered(index, rtt, now);
        const auto sel = paths.selected();
        if (!sel || paths.path(*sel).kind() == PathKind::relay) {
          move_to_locked(index);
          direct_heard = now;
          direct_pinged = now;
          moved = true;
        } else if (*sel == index) {
          direct_heard = now;
        }
        if (paths.selected() == index) ep->heard_directly_at(remote_id, from);
        if (size > 0 && paths.selected() == index) {
          path_carries_locked(size);
          moved = true;
        }
        break;
      }
      case probe::Kind::candidates: {
        remote_candidates.clear();
        for (const auto& a : o->addresses)
          if (!a.empty() && a.port() != 0) remote_candidates.push_back(a);
        // Whatever this side's path: the peer, which sends candidates
        // while on its relay, waits for the word to ping.
        open_toward_peer_locked();
        const auto sel = paths.selected();
        if (!sel || paths.path(*sel).kind() == PathKind::relay) ping_candidates_locked();
        break;
      }
      case probe::Kind::opened: {
        peer_opened = std::move(o->addresses);
        const auto sel = paths.selected();
        if (!sel || paths.path(*sel).kind() == PathKind::relay) ping_candidates_locked();
        break;
      }
    }
  }
  // What waited on the relay goes out on the new path now, and what waited
  // for a larger size in it.
  if (moved) flush();
}

bool ConnCore::take_probe_secrets_locked() {
  if (probe_secrets) return true;
  auto exported = quic->export_keying_material(probe::exported_bytes, probe::exporter_label, {});
  if (!exported || exported->size() != probe::exported_bytes) return false;
  probe_secrets = probe::secrets_from(
      std::span<const std::uint8_t, probe::exported_bytes>(exported->data(), probe::exported_bytes), server);
  std::lock_guard routes_lock(ep->routes_mu);
  ep->probe_routes[probe_secrets->recv_tag] = weak_from_this();
  return true;
}

void ConnCore::start_path_loop_locked() {
  if (path_loop_running) return;
  path_loop_running = true;
  // Posted: spawned here, the loop would start at once, under mu.
  std::weak_ptr<ConnCore> weak = shared_from_this();
  boost::asio::post(strand, [weak, s = strand] { boost::asio::co_spawn(s, path_loop(weak), boost::asio::detached); });
}

Task<void> ConnCore::path_loop(std::weak_ptr<ConnCore> weak) {
  std::optional<boost::asio::steady_timer> timer;
  {
    auto self = weak.lock();
    if (!self) co_return;
    timer.emplace(self->strand);
    std::lock_guard lock(self->mu);
    if (self->close_reason || !self->take_probe_secrets_locked()) {
      self->path_loop_running = false;
      co_return;
    }
    self->probing_since = Clock::now();
  }
  Clock::time_point last_lazy{};
  for (;;) {
    {
      auto self = weak.lock();
      if (!self) co_return;
      std::lock_guard lock(self->mu);
      if (self->close_reason) co_return;
      timer->expires_after(self->ep->options.probe_interval);
    }
    co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto self = weak.lock();
    if (!self) co_return;
    bool moved = false;
    {
      std::lock_guard lock(self->mu);
      if (self->close_reason) co_return;
      const auto now = Clock::now();
      std::erase_if(self->pings, [&](const SentPing& p) { return now - p.at >= ping_age_limit; });
      const auto sel = self->paths.selected();
      const bool direct = sel && self->paths.path(*sel).kind() == PathKind::direct;
      if (!self->paths.relay_index()) {
        // Without a relay there is no other path to look for or to fall
        // back to: the loop only sizes the direct path, and ends with the
        // last round.
        if (direct) self->size_path_locked();
        if (!direct || self->sizing_rounds == 0) {
          self->path_loop_running = false;
          co_return;
        }
      } else if (direct) {
        if (self->direct_heard == Clock::time_point{}) self->direct_heard = now;
        const auto& remote = static_cast<const DirectPath&>(self->paths.path(*sel)).remote();
        if (now - self->direct_pinged >= direct_ping_every) {
          self->send_ping_locked(remote);
          self->direct_pinged = now;
        }
        self->size_path_locked();
        if (now - self->direct_heard > self->ep->options.direct_silence) {
          if (auto relay = self->paths.relay_index()) {
            self->move_to_locked(*relay);
            self->direct_heard = {};
            self->probing_since = now;
            moved = true;
          }
        }
      } else if (auto* rp = self->paths.relay_path()) {
        OwnAddresses own;
        {
          std::lock_guard alock(self->ep->addr_mu);
          own = self->ep->own;
        }
        if (own.version != self->candidates_version || now - self->candidates_sent >= candidates_every) {
          auto packet = probe::make_candidates(*self->probe_secrets, own.addresses);
          if (!packet.empty()) {
            rp->carrier().send(rp->peer(), packet);
            // In the form the peer reads them back.
            self->candidates_told.clear();
            for (std::size_t i = 0; i < own.addresses.size() && i < probe::max_candidates; ++i)
              self->candidates_told.push_back(own.addresses[i].unmapped());
          }
          self->candidates_version = own.version;
          self->candidates_sent = now;
        }
        const bool eager = now - self->probing_since < eager_probing;
        if (eager || now - last_lazy >= lazy_ping_every) {
          self->ping_candidates_locked();
          last_lazy = now;
        }
      }
    }
    if (moved) self->flush();
  }
}

}  // namespace quorvel::p2p
