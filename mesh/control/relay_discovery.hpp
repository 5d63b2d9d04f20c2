#pragma once
// The relay address-discovery keeper: a relay may tell a device its public
// address over QUIC on a port of its own. While the computer's addresses stay
// the same and UDP does not work, asking is wasted, so the keeper turns the
// discovery off (after two unchanged passes) and back on when the addresses
// change and once an hour (the stable count falls back to 0 at 120 passes of
// 30 seconds). It only removes and inserts relay settings; it sends nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/stream.hpp"
#include "p2p/relay/relay_address.hpp"
#include "proto/ip_addr.hpp"

namespace quorvel::mesh {

inline constexpr auto discovery_check_period = std::chrono::seconds(30);
inline constexpr std::uint32_t discovery_count_limit = 120;
inline constexpr std::uint32_t discovery_off_at = 2;

// What one pass asks the relay map to do.
enum class DiscoveryStep { none, off, on };

class DiscoveryCounter {
 public:
  // The computer's addresses now (any order, repeats allowed) and whether UDP
  // works (none: no report, which counts as not working).
  DiscoveryStep pass(std::vector<proto::IpAddr> addresses, std::optional<bool> udp_works);
  std::uint32_t count() const { return count_; }

 private:
  std::vector<proto::IpAddr> previous_;
  std::uint32_t count_ = 0;
};

// The endpoint parts the keeper reads and changes.
struct DiscoveryHooks {
  std::function<std::vector<p2p::relay::RelaySetting>()> relays;  // the relay map now
  std::function<void(const std::string& url)> remove;
  std::function<void(p2p::relay::RelaySetting)> insert;
  std::function<std::vector<proto::IpAddr>()> addresses;
  std::function<std::optional<bool>()> udp_works;
};

// Applies one step to the relays of `start` (the configurations when the
// keeper began) that are still in the map: off inserts them without a
// discovery port (0), on inserts their starting configuration.
void apply_discovery_step(DiscoveryStep step, const std::vector<p2p::relay::RelaySetting>& start,
                          const DiscoveryHooks& hooks);

// Passes every 30 seconds until cancelled; the relay map stays as it is then.
Task<void> relay_discovery_keeper(Clock& clock, DiscoveryHooks hooks);

}  // namespace quorvel::mesh
