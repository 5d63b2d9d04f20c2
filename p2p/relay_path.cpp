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

SocketAddr from_asio(const boost::asio::ip::udp::endpoint& e) {
  return SocketAddr::from_sockaddr(e.data(), static_cast<socklen_t>(e.size())).unmapped();
}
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
  auto backoff = options.relay_retry_min;
  while (!closed) {
    std::vector<relay::RelaySetting> list;
    {
      std::lock_guard lock(relays_mu);
      list = relays;
    }
    if (list.empty()) {
      co_await relays_changed.wait();
      continue;
    }
    std::shared_ptr<relay::RelayClient> client;
    for (const auto& setting : list) {
      relay::RelayClientOptions o;
      o.ca_file = options.relay_ca_file;
      // Every argument named: g++ 12 destroys a temporary argument of a
      // coroutine twice.
      boost::asio::any_io_executor inner = strand.get_inner_executor();
      relay::RelaySetting which = setting;
      SecretKey own_key = key;
      auto r = co_await relay::RelayClient::connect(std::move(inner), std::move(which), std::move(own_key), std::move(o));
      if (closed) {
        if (r) (*r)->close();
        co_return;
      }
      if (r) {
        client = std::move(*r);
        break;
      }
    }
    if (!client) {
      relay_timer.expires_after(backoff);
      co_await relay_timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      backoff = std::min(backoff * 2, options.relay_retry_max);
      continue;
    }
    backoff = options.relay_retry_min;
    home->set(client);
    refresh_addresses();
    boost::asio::co_spawn(strand, discover(client), boost::asio::detached);
    for (;;) {
      auto event = co_await client->receive();
      if (!event) break;
      // Everything that is waiting goes to its connections before they
      // answer, as a receive batch does on the socket: an acknowledgement
      // per packet would cost the relay half its throughput.
      std::optional<relay::RelayEvent> next = std::move(*event);
      for (std::size_t n = 0; next && n < relay_batch; ++n) {
        if (auto* d = std::get_if<relay::RelayDatagram>(&*next)) route_relay(d->from, d->data);
        next = client->try_receive();
      }
      if (next)
        if (auto* d = std::get_if<relay::RelayDatagram>(&*next)) route_relay(d->from, d->data);
      flush_dirty();
    }
    home->set(nullptr);
    refresh_addresses();
    if (closed) break;
    relay_timer.expires_after(options.relay_retry_min);
    co_await relay_timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

void EndpointCore::route_relay(const EndpointId& from, std::span<const std::uint8_t> data) {
  route(Datagram{data, relay_source()}, &from);
}

Task<void> EndpointCore::discover(std::shared_ptr<relay::RelayClient> client) {
  auto self = shared_from_this();
  const auto& setting = client->relay();
  boost::asio::ip::udp::resolver resolver(strand);
  auto [ec, found] = co_await resolver.async_resolve(setting.host, std::to_string(setting.discovery_port),
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return;
  std::vector<SocketAddr> targets;
  for (const auto& r : found) {
    auto a = from_asio(r.endpoint());
    if (a.is_v6() && !socket.local().is_v6()) continue;
    targets.push_back(a);
  }
  boost::asio::steady_timer timer(strand);
  while (!closed && !client->is_closed()) {
    discovery_token = client->discovery_token();
    for (int i = 0; i < discovery_tries && !closed && !client->is_closed(); ++i) {
      discovery_tx = crypto::random_array<12>();
      const auto request = relay::make_discovery_request(discovery_token, *discovery_tx);
      std::vector<Transmit> ts;
      for (const auto& t : targets) ts.push_back({request.data(), request.size(), 0, t});
      send(ts);
      timer.expires_after(discovery_retry);
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (!discovery_tx) break;  // answered
    }
    discovery_tx.reset();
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

// --- probes of one connection ---

void ConnCore::send_ping_locked(const SocketAddr& to) {
  if (!probe_secrets) return;
  const auto nonce = crypto::random_array<probe::nonce_bytes>();
  auto packet = probe::make_ping(*probe_secrets, nonce);
  Transmit t{packet.data(), packet.size(), 0, to};
  ep->send({&t, 1});
  pings.push_back({nonce, to, Clock::now()});
  while (pings.size() > 64) pings.pop_front();
}

void ConnCore::on_probe(std::span<const std::uint8_t> data, const SocketAddr& from) {
  bool moved = false;
  {
    std::lock_guard lock(mu);
    if (close_reason || !probe_secrets) return;
    auto o = probe::open(*probe_secrets, data);
    if (!o) return;
    const auto now = Clock::now();
    switch (o->kind) {
      case probe::Kind::ping: {
        if (from == relay_source()) return;
        auto pong = probe::make_pong(*probe_secrets, o->nonce);
        Transmit t{pong.data(), pong.size(), 0, from};
        ep->send({&t, 1});
        // The peer reaches us from there, so the way back is likely open:
        // try it, even when the peer's candidates never came (it may have
        // gone direct before they did, and then sends none).
        const auto sel = paths.selected();
        if (!sel || paths.path(*sel).kind() == PathKind::relay) {
          if (std::find(remote_candidates.begin(), remote_candidates.end(), from) == remote_candidates.end() &&
              remote_candidates.size() < probe::max_candidates + 1)
            remote_candidates.push_back(from);
          send_ping_locked(from);
        }
        break;
      }
      case probe::Kind::pong: {
        auto it = std::find_if(pings.begin(), pings.end(), [&](const SentPing& p) {
          return p.nonce == *o->answers && p.to == from && now - p.at < ping_age_limit;
        });
        if (it == pings.end()) return;
        pings.erase(it);
        const std::size_t index = paths.add_direct(from);
        const auto sel = paths.selected();
        if (!sel || paths.path(*sel).kind() == PathKind::relay) {
          paths.select(index);
          direct_heard = now;
          direct_pinged = now;
          moved = true;
        } else if (*sel == index) {
          direct_heard = now;
        }
        break;
      }
      case probe::Kind::candidates: {
        remote_candidates.clear();
        for (const auto& a : o->addresses)
          if (!a.empty() && a.port() != 0) remote_candidates.push_back(a);
        const auto sel = paths.selected();
        if (!sel || paths.path(*sel).kind() == PathKind::relay)
          for (const auto& a : remote_candidates) send_ping_locked(a);
        break;
      }
    }
  }
  // What waited on the relay goes out on the new path now.
  if (moved) flush();
}

Task<void> ConnCore::path_loop(std::weak_ptr<ConnCore> weak) {
  std::optional<boost::asio::steady_timer> timer;
  {
    auto self = weak.lock();
    if (!self) co_return;
    timer.emplace(self->strand);
    std::lock_guard lock(self->mu);
    if (self->close_reason) co_return;
    auto exported = self->quic->export_keying_material(probe::exported_bytes, probe::exporter_label, {});
    if (!exported || exported->size() != probe::exported_bytes) co_return;
    self->probe_secrets =
        probe::secrets_from(std::span<const std::uint8_t, probe::exported_bytes>(exported->data(), probe::exported_bytes),
                            self->server);
    self->ep->probe_routes[self->probe_secrets->recv_tag] = weak;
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
      if (direct) {
        if (self->direct_heard == Clock::time_point{}) self->direct_heard = now;
        const auto& remote = static_cast<const DirectPath&>(self->paths.path(*sel)).remote();
        if (now - self->direct_pinged >= direct_ping_every) {
          self->send_ping_locked(remote);
          self->direct_pinged = now;
        }
        if (now - self->direct_heard > self->ep->options.direct_silence) {
          if (auto relay = self->paths.relay_index()) {
            self->paths.select(*relay);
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
          rp->carrier().send(rp->peer(), packet);
          self->candidates_version = own.version;
          self->candidates_sent = now;
        }
        const bool eager = now - self->probing_since < eager_probing;
        if (eager || now - last_lazy >= lazy_ping_every) {
          for (const auto& a : self->remote_candidates) self->send_ping_locked(a);
          last_lazy = now;
        }
      }
    }
    if (moved) self->flush();
  }
}

}  // namespace quorvel::p2p
