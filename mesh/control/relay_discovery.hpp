#pragma once
// The relay address-discovery keeper: a relay may tell a device its public
// address over QUIC on a port of its own. While the computer's addresses stay
// the same and UDP does not work, asking is wasted, so the keeper turns the
// discovery off (after two unchanged passes) and back on when the addresses
// change and once an hour (the stable count falls back to 0 at 120 passes of
// 30 seconds). It only removes and inserts the endpoint's relay settings; it
// sends nothing.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.hpp"
#include "base/stream.hpp"
#include "base/watch.hpp"
#include "mesh/keep_relays.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/relay/relay_address.hpp"
#include "proto/ip_addr.hpp"

namespace quorvel::mesh {

inline constexpr auto discovery_check_period = relay_check_period;

// What one pass asks the relay map to do.
enum class DiscoveryStep { none, off, on };

class DiscoveryCounter {
 public:
  // The computer's addresses now (any order, repeats allowed) and whether UDP
  // works (none: no report, which counts as not working).
  DiscoveryStep pass(std::vector<proto::IpAddr> addresses, std::optional<bool> udp_works);
  std::uint32_t count() const { return count_.count(); }

 private:
  StableCount count_;
};

// Applies one step to the relays of `start` (the configurations when the
// keeper began) that are still the endpoint's: off inserts them without a
// discovery port (0), on inserts their starting configuration.
void apply_discovery_step(DiscoveryStep step, const std::vector<p2p::relay::RelaySetting>& start,
                          p2p::Endpoint& endpoint);

// Passes every 30 seconds on `clock` until the endpoint closes; the relays
// stay as they are then.
Task<void> relay_discovery_keeper(std::weak_ptr<p2p::Endpoint> endpoint, Watch<bool> closing,
                                  Clock& clock = real_clock());

}  // namespace quorvel::mesh
