#pragma once
// The app's long-lived watch on quorvel/control/4, for one connection cycle
// of the network link:
//
//   app     -> control   Watch(this device's description)
//   control -> app       network state, then every change (kind 0), audit
//                        positions (1), "gone" (2), refusals (3), report
//                        requests (4)
//   app     -> control   this device's addresses, whenever they changed;
//                        the halves of its connections (this one's too)
//                        while the network keeps connection reports
//
// Each state has the network's other devices checked in the background: that
// they hold the same signed rules and prove their keys (at most once per
// device and rules version; mesh/trust/device_checks.hpp).
//
// Each attempt has 20 seconds (6 after a lost watch, for ten attempts); a
// lost or failed watch is tried again after a randomised back-off (at most
// 0.25, 0.5, 1, 2, 4, then 5 seconds). The watch ends only when the network
// names new relays (true: the link rebuilds its endpoint) or this device is
// no longer a member (false).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "base/watch.hpp"
#include "desktop/fleet/link_state.hpp"
#include "mesh/control/watch_retry.hpp"
#include "p2p/endpoint.hpp"

namespace quorvel::desktop {

inline constexpr auto watch_first_limit = std::chrono::seconds(20);
inline constexpr auto watch_again_limit = std::chrono::seconds(6);
inline constexpr auto watch_quiet_check = std::chrono::seconds(60);
inline constexpr auto still_member_wait = std::chrono::seconds(60);
inline constexpr auto network_change_spacing = std::chrono::seconds(30);

// Shared with the network service's watch (mesh/control/watch_retry.hpp).
using mesh::backoff_delay;
using mesh::update_membership_relays;

struct WatchHooks {
  std::filesystem::path state_dir;
  proto::EndpointId control{};
  std::shared_ptr<p2p::Endpoint> endpoint;
  // Changes the published state under the link's lock and asks for a frame.
  std::function<void(const std::function<void(LinkSnapshot&)>&)> publish;
  // The connection signal: counts every watch that was opened, so that the
  // link's other watches waiting out a back-off try again at once.
  Watch<std::uint64_t> connected{0};
};

Task<bool> follow_control_plane(WatchHooks hooks);

}  // namespace quorvel::desktop
