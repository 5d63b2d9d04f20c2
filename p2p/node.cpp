/*
 * Binds an endpoint to a chosen set of relays, closes it within a time limit, and moves it between
 * relay sets while it runs. follow_own_relays is the long-running part: it polls the home relay,
 * swaps the own relays for the fallback ones after a spell of silence, then probes the own ones
 * until they answer steadily and swaps back. Two process-wide atomics hold the routing settings;
 * the loop reads the post-quantum one each round and keeps to the own relays while it is on.
 */
#include "p2p/node.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>

#include "base/log.hpp"
#include "p2p/relay/client.hpp"

namespace quorvel::p2p {

namespace {

// Both flags have three values: 0 for not set yet, 1 for off, 2 for on.
std::atomic<std::uint8_t> pq_only{0};
std::atomic<std::uint8_t> no_own_relay{0};

const Logger& net_log() {
  static const Logger log = log_for(net_log_target);
  return log;
}

std::vector<relay::RelaySetting> entries_of(const RelayMap& map) {
  std::vector<relay::RelaySetting> out;
  for (const auto& [url, e] : map) out.push_back(e);
  return out;
}

std::string urls_of(const RelayMap& map) {
  std::string out;
  for (const auto& [url, e] : map) out += (out.empty() ? "" : ", ") + url;
  return out;
}

Task<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  t.expires_after(d);
  // as_tuple hands a timer error back as a value, which is ignored here instead of being thrown.
  co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace

Result<std::shared_ptr<Endpoint>> endpoint_with_relays(boost::asio::any_io_executor executor,
                                                       std::vector<std::string> protocols,
                                                       const std::vector<std::string>& relays, SecretKey key,
                                                       EndpointOptions options) {
  // An empty list picks the default relays. A list that relay_mode refuses ends the call before
  // anything is bound.
  const auto byte = relays.empty() ? RelayModeByte::defaults : RelayModeByte::own;
  auto mode = relay_mode(static_cast<std::uint8_t>(byte), relays);
  if (!mode) return fail(std::move(mode).error());
  options.relays = entries_of(mode->defaults ? default_relay_map() : mode->map);
  return Endpoint::bind(std::move(executor), std::move(key), std::move(protocols), std::move(options));
}

bool uses_one_of_relays(const Endpoint& endpoint, std::span<const relay::RelaySetting> relays) {
  const std::string home = endpoint.own_addresses().relay;
  // No home relay at the moment counts as not using any of them.
  if (home.empty()) return false;
  return std::any_of(relays.begin(), relays.end(), [&](const auto& r) { return r.url == home; });
}

void switch_relays(Endpoint& endpoint, const std::vector<relay::RelaySetting>& from,
                   const std::vector<relay::RelaySetting>& to) {
  // Inserts before removing, so the endpoint is not stripped of its old relays before it has the
  // new ones. From {a, b} to {b, c}, b and c are inserted and only a is removed.
  for (const auto& e : to) endpoint.insert_relay(e);
  for (const auto& e : from) {
    const bool kept = std::any_of(to.begin(), to.end(), [&](const auto& t) { return t.url == e.url; });
    if (!kept) endpoint.remove_relay(e.url);
  }
}

Task<bool> home_relay_reached(std::shared_ptr<Endpoint> endpoint) {
  auto own = endpoint->own_addresses();
  while (own.relay.empty()) {
    // Passing the version last seen waits for a later one. A change that still brings no relay
    // goes round again, and there is no time limit here.
    auto next = co_await endpoint->next_own_addresses(own.version);
    if (!next) co_return false;
    own = std::move(*next);
  }
  co_return true;
}

Task<void> close_endpoint_on_exit(std::shared_ptr<Endpoint> endpoint, std::chrono::milliseconds limit) {
  if (endpoint->is_closed()) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  // Shared, because the close may finish after this coroutine has given up and returned.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto closing = [endpoint]() -> Task<void> { co_await endpoint->close(); };
  // The handler also runs when the close throws, so a failed close ends the wait too.
  boost::asio::co_spawn(ex, std::move(closing), [done](std::exception_ptr) { *done = true; });
  // Looked at in slices: the close finishes on the endpoint's strand, and
  // a timer cancelled from there could miss a wait not yet begun.
  constexpr auto slice = std::chrono::milliseconds(5);
  // The wait is rounded up to whole slices: a limit of 12 ms sleeps three times, about 15 ms. A
  // limit of zero does not wait at all.
  for (auto waited = std::chrono::milliseconds(0); !*done && waited < limit; waited += slice) co_await sleep_for(slice);
  if (!*done) {
    // Kept for the rest of the process: the close goes on without us.
    new std::shared_ptr<Endpoint>(endpoint);
  }
}

std::uint8_t pq_only_state() { return pq_only.load(); }
std::uint8_t no_own_relay_state() { return no_own_relay.load(); }

void set_pq_only(bool on) {
  const std::uint8_t now = on ? 2 : 1;
  // The exchange lets only a real change be logged, even with several callers at once; the first
  // call counts as a change from 0.
  if (pq_only.exchange(now) == now) return;
  net_log().info("post-quantum-only routing on={}", on);
  if (now == 2 && no_own_relay.load() == 2) net_log().error("{}", no_own_relay_warning);
}

void forget_pq_only() { pq_only = 0; }

void note_relay_mode(std::uint8_t mode) {
  if (mode == static_cast<std::uint8_t>(RelayModeByte::none)) {
    no_own_relay = 2;
    // Logged on each call with this mode, whether or not it was set before.
    net_log().error("{}", no_own_relay_warning);
  } else {
    no_own_relay = 1;
  }
}

RelayProbe default_relay_probe(boost::asio::any_io_executor executor, std::optional<std::string> ca_file,
                               std::shared_ptr<ResolverHandle> resolver) {
  return [executor, ca_file, resolver](relay::RelaySetting relay, std::chrono::milliseconds limit) -> Task<bool> {
    relay::RelayClientOptions o;
    o.connect_timeout = limit;
    o.ca_file = ca_file;
    o.resolver = resolver;
    // A copy, since the lambda's captures are const and the probe can be called again.
    auto ex = executor;
    // A throwaway key, so that the probe does not connect to the relay under the endpoint's own
    // id.
    auto fresh = SecretKey::try_generate();
    if (!fresh) co_return false;
    auto client =
        co_await relay::RelayClient::connect(std::move(ex), std::move(relay), std::move(*fresh), std::move(o));
    // Getting connected is the whole test, so the client is closed again at once.
    if (!client) co_return false;
    (*client)->close();
    co_return true;
  };
}

Task<void> follow_own_relays(std::shared_ptr<Endpoint> endpoint, RelayMap own_map, RelayMap fallback_map,
                             std::optional<ControlAddress> control, RelayProbe probe, FollowTiming timing) {
  const auto own = entries_of(own_map);
  const auto fallback = entries_of(fallback_map);
  const auto own_text = urls_of(own_map);
  using Clock = std::chrono::steady_clock;
  bool moved = false;
  // When the current silence was first noticed; empty while the own relays are in use.
  std::optional<Clock::time_point> silent_since;
  unsigned answers = 0;
  auto move_back = [&] {
    switch_relays(*endpoint, fallback, own);
    moved = false;
    // A later move away then needs a full grace period again.
    silent_since.reset();
  };
  for (;;) {
    co_await sleep_for(timing.check_interval);
    if (endpoint->is_closed()) co_return;
    const bool pq_on = pq_only_state() == 2;
    if (!moved) {
      if (pq_on) {
        // Silence during post-quantum-only routing does not count towards the grace period once
        // that is turned off.
        silent_since.reset();
        continue;
      }
      if (uses_one_of_relays(*endpoint, own)) {
        silent_since.reset();
        continue;
      }
      const auto now = Clock::now();
      if (!silent_since) silent_since = now;
      // With checks every 10 s and a grace of 30 s, the first silent check only starts the clock,
      // and the move comes at the fourth in a row. One check that finds an own relay in use starts
      // it over.
      if (now - *silent_since < timing.grace) continue;
      net_log().warn("the network's own relays do not answer; moving to the control plane's relays own={}", own_text);
      switch_relays(*endpoint, own, fallback);
      if (control) {
        // The address book keeps direct addresses; relays are reached
        // through the endpoint's own home relay.
        std::vector<SocketAddr> direct;
        // Texts that do not parse are skipped.
        for (const auto& text : control->addrs.direct)
          if (auto a = SocketAddr::parse(text)) direct.push_back(*a);
        if (!direct.empty()) endpoint->add_addresses(control->id, std::move(direct));
      }
      moved = true;
      answers = 0;
      continue;
    }
    // Goes back without probing, even if the own relays are still silent.
    if (pq_on) {
      net_log().info("post-quantum-only routing: moving back to the network's own relays own={}", own_text);
      move_back();
      continue;
    }
    bool answered = false;
    // One answering relay is enough. They are tried in turn, so a round in which none answers can
    // take the probe limit once for each relay, on top of the check interval.
    for (const auto& e : own) {
      if (auto heard = co_await probe(e, timing.probe_limit); heard) {
        answered = true;
        break;
      }
    }
    if (!answered) {
      answers = 0;
      continue;
    }
    // Counts answered rounds in a row. With answers_needed at 3, yes, yes, no, yes, yes, yes moves
    // back only at the sixth round.
    if (++answers < timing.answers_needed) continue;
    net_log().info("the network's own relays answer again; moving back to them own={}", own_text);
    move_back();
  }
}

}  // namespace quorvel::p2p
