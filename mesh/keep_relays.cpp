/*
 * Two tasks sleep 30 seconds at a time and then compare the endpoint's addresses with those of the
 * pass before, each through a StableCount of its own. keep_relays inserts the relays again at both
 * turns of the count, while relay_discovery_keeper switches their discovery port off at `reached`
 * and back on at `fell_back`. Both end once the endpoint is closed or gone. Since keep_relays puts
 * entries back as it finds them, a port switched off stays off.
 */
#include "mesh/keep_relays.hpp"

#include <algorithm>

#include "base/timeout.hpp"
#include "p2p/relays.hpp"

namespace quorvel::mesh {

// With the flag unset and a steady, non-empty list, the first pass differs from the empty
// previous_ and gives 0, the second 1, the third 2 (reached). The count then climbs to 120, and
// the pass after that gives 0 (fell_back). The flag holds the count down only below 2; from there
// on it changes nothing.
StableCount::Step StableCount::pass(std::vector<proto::IpAddr> addresses, bool flag) {
  // Sorted and without repeats, so that the same set in another order is no change.
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  const std::uint32_t old = count_;
  if (addresses != previous_ || old >= limit || (flag && old < turn_at)) {
    count_ = 0;
  } else {
    count_ = old + 1;
  }
  previous_ = std::move(addresses);
  if (count_ == turn_at) return Step::reached;
  if (old >= turn_at && count_ == 0) return Step::fell_back;
  return Step::none;
}

namespace {
Task<void> slept(Clock& clock, Duration period) { co_await clock.sleep(period); }

Task<void> until_closed(Watch<bool> closing) {
  auto reader = closing.reader();
  co_await reader.wait_for([](bool closed) { return closed; });
}
}  // namespace

Task<bool> sleep_unless_closed(Clock& clock, Duration period, Watch<bool> closing) {
  if (closing.get()) co_return false;
  auto sleep = slept(clock, period);
  auto closed = until_closed(closing);
  // The sleep must stay the first racer: the race's result is returned as it is, and true stands
  // for a finished sleep.
  auto race = detail::race_first(std::move(sleep), std::move(closed));
  co_return co_await std::move(race);
}

void reinsert_relays(p2p::Endpoint& endpoint) {
  for (auto relay : endpoint.relays()) {
    endpoint.remove_relay(relay.url);
    endpoint.insert_relay(std::move(relay));
  }
}

Task<void> keep_relays(std::weak_ptr<p2p::Endpoint> weak, Watch<bool> closing, Clock& clock_ref) {
  Clock& clock = clock_ref;
  StableCount count;
  for (;;) {
    const bool slept = co_await sleep_unless_closed(clock, relay_check_period, closing);
    if (!slept) co_return;
    // The strong reference lasts for one pass and is let go before the next sleep, so this task
    // does not keep the endpoint alive.
    auto endpoint = weak.lock();
    if (!endpoint || endpoint->is_closed()) co_return;
    const auto own = endpoint->own_addresses();
    const auto report = endpoint->net_report().get();
    const bool udp = report && report->udp();
    const auto step = count.pass(p2p::portmapped_ipv4_addrs(own.direct), udp);
    // Fresh copies at the second unchanged check, the entries as they are
    // when the count falls back: the same values in this endpoint.
    if (step != StableCount::Step::none) reinsert_relays(*endpoint);
  }
}

DiscoveryStep DiscoveryCounter::pass(std::vector<proto::IpAddr> addresses, std::optional<bool> udp_works) {
  switch (count_.pass(std::move(addresses), udp_works.value_or(false))) {
    case StableCount::Step::reached: return DiscoveryStep::off;
    case StableCount::Step::fell_back: return DiscoveryStep::on;
    case StableCount::Step::none: break;
  }
  return DiscoveryStep::none;
}

void apply_discovery_step(DiscoveryStep step, const std::vector<p2p::relay::RelaySetting>& start,
                          p2p::Endpoint& endpoint) {
  if (step == DiscoveryStep::none) return;
  const auto now = endpoint.relays();
  for (const auto& relay : start) {
    const bool there = std::any_of(now.begin(), now.end(), [&](const auto& r) { return r.url == relay.url; });
    if (!there) continue;
    // Copied from `start` and not from `now`, whose entry may already have port 0 and could not
    // give the port back.
    auto next = relay;
    if (step == DiscoveryStep::off) next.discovery_port = 0;
    endpoint.remove_relay(relay.url);
    endpoint.insert_relay(std::move(next));
  }
}

Task<void> relay_discovery_keeper(std::weak_ptr<p2p::Endpoint> weak, Watch<bool> closing, Clock& clock_ref) {
  Clock& clock = clock_ref;
  std::vector<p2p::relay::RelaySetting> start;
  if (auto endpoint = weak.lock()) start = endpoint->relays();
  DiscoveryCounter counter;
  for (;;) {
    const bool slept = co_await sleep_unless_closed(clock, discovery_check_period, closing);
    if (!slept) co_return;
    auto endpoint = weak.lock();
    if (!endpoint || endpoint->is_closed()) co_return;
    std::vector<proto::IpAddr> local;
    // The port is dropped, so the same IP on another port does not reset the count.
    for (const auto& d : endpoint->own_addresses().direct)
      if (d.kind == p2p::AddrKind::local) local.push_back(d.addr.ip());
    std::optional<bool> udp;
    if (auto report = endpoint->net_report().get()) udp = report->udp();
    apply_discovery_step(counter.pass(std::move(local), udp), start, *endpoint);
  }
}

}  // namespace quorvel::mesh
