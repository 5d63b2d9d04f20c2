/*
 * Switches the discovery port of an endpoint's relays off and on. The keeper takes the starting
 * settings once, then each pass feeds the local addresses and the UDP result to the counter and
 * applies the step it returns.
 */
#include "mesh/control/relay_discovery.hpp"

#include <algorithm>

namespace quorvel::mesh {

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
  // Relays that have left the endpoint since the start are not brought back, and those added later
  // are not touched.
  const auto now = endpoint.relays();
  for (const auto& relay : start) {
    const bool there = std::any_of(now.begin(), now.end(), [&](const auto& r) { return r.url == relay.url; });
    if (!there) continue;
    // Made from the starting setting, not the present one, so that on restores the port that off
    // set to 0.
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
    // The strong reference ends with the pass, so the sleeping keeper does not keep the endpoint
    // alive.
    auto endpoint = weak.lock();
    if (!endpoint || endpoint->is_closed()) co_return;
    std::vector<proto::IpAddr> local;
    for (const auto& d : endpoint->own_addresses().direct)
      if (d.kind == p2p::AddrKind::local) local.push_back(d.addr.ip());
    std::optional<bool> udp;
    if (auto report = endpoint->net_report().get()) udp = report->udp();
    apply_discovery_step(counter.pass(std::move(local), udp), start, *endpoint);
  }
}

}  // namespace quorvel::mesh
