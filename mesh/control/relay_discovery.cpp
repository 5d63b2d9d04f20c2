#include "mesh/control/relay_discovery.hpp"

#include <algorithm>

namespace quorvel::mesh {

DiscoveryStep DiscoveryCounter::pass(std::vector<proto::IpAddr> addresses, std::optional<bool> udp_works) {
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  const std::uint32_t old = count_;
  const bool udp = udp_works.value_or(false);
  if (addresses != previous_ || old >= discovery_count_limit || (udp && old < discovery_off_at)) {
    count_ = 0;
  } else {
    count_ = old + 1;
  }
  previous_ = std::move(addresses);
  if (count_ == discovery_off_at) return DiscoveryStep::off;
  if (old >= discovery_off_at && count_ == 0) return DiscoveryStep::on;
  return DiscoveryStep::none;
}

void apply_discovery_step(DiscoveryStep step, const std::vector<p2p::relay::RelaySetting>& start,
                          const DiscoveryHooks& hooks) {
  if (step == DiscoveryStep::none) return;
  const auto now = hooks.relays();
  for (const auto& relay : start) {
    const bool there =
        std::any_of(now.begin(), now.end(), [&](const auto& r) { return r.url == relay.url; });
    if (!there) continue;
    auto next = relay;
    if (step == DiscoveryStep::off) next.discovery_port = 0;
    hooks.remove(relay.url);
    hooks.insert(std::move(next));
  }
}

Task<void> relay_discovery_keeper(Clock& clock, DiscoveryHooks hooks) {
  const auto start = hooks.relays();
  DiscoveryCounter counter;
  for (;;) {
    co_await clock.sleep(discovery_check_period);
    apply_discovery_step(counter.pass(hooks.addresses(), hooks.udp_works()), start, hooks);
  }
}

}  // namespace quorvel::mesh
