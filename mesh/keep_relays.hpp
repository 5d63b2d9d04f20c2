#pragma once
// Keeping the endpoint's relay connections fresh. Every 30 seconds the task
// looks at the endpoint's port-mapped public IPv4 addresses and at a flag of
// its network report (whether UDP answers come back) and counts the checks
// in a row that found the same addresses. At the second unchanged check
// (while UDP does not work, or after the count fell back) every relay of the
// endpoint is removed and inserted again as a fresh copy, which makes the
// endpoint reconnect to its home relay through whatever way out the network
// now offers; when the addresses change later, or once an hour (the count
// falls back to 0 at 120), the relays are inserted again once more.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.hpp"
#include "base/stream.hpp"
#include "base/watch.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/relay/relay_address.hpp"
#include "proto/ip_addr.hpp"

namespace quorvel::mesh {

inline constexpr auto relay_check_period = std::chrono::seconds(30);

// Passes with unchanged addresses, as both relay keepers count them: 0 when
// the addresses differ from the last pass's; otherwise 0 when the count has
// reached 120, 0 while the flag is set and the count is below 2, and one more
// in every other case.
class StableCount {
 public:
  static constexpr std::uint32_t limit = 120;
  static constexpr std::uint32_t turn_at = 2;
  enum class Step {
    none,
    reached,    // the new count is 2
    fell_back,  // the new count is 0 after one of 2 or more
  };
  // `addresses` in any order, repeats allowed.
  Step pass(std::vector<proto::IpAddr> addresses, bool flag);
  std::uint32_t count() const { return count_; }

 private:
  std::vector<proto::IpAddr> previous_;
  std::uint32_t count_ = 0;
};

// Sleeps `period` on `clock`; false when the endpoint closed first.
Task<bool> sleep_unless_closed(Clock& clock, Duration period, Watch<bool> closing);

// Removes every relay of the endpoint and inserts it again as it was.
void reinsert_relays(p2p::Endpoint& endpoint);

// Runs until the endpoint closes; holds the endpoint only while it checks.
Task<void> keep_relays(std::weak_ptr<p2p::Endpoint> endpoint, Watch<bool> closing, Clock& clock = real_clock());

// The relay address-discovery keeper: a relay may tell a device its public
// address over QUIC on a port of its own. While the computer's addresses stay
// the same and UDP does not work, asking is wasted, so the keeper turns the
// discovery off (after two unchanged passes) and back on when the addresses
// change and once an hour. It only removes and inserts the endpoint's relay
// settings; it sends nothing.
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
