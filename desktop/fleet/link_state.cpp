/*
 * Picks a fixed badge text and colour from the link's status alone; the state's error text plays
 * no part.
 */
#include "desktop/fleet/link_state.hpp"

namespace quorvel::desktop {

Badge link_badge(const LinkState& state) {
  switch (state.status) {
    case LinkStatus::none:
    case LinkStatus::failed:
      return {"No network", 152, 161, 179};
    case LinkStatus::connected:
      return {"Connected", 123, 216, 143};
    case LinkStatus::reconnecting:
      return {"Reconnecting\u2026", 240, 191, 108};
    case LinkStatus::removed:
      return {"Removed", 242, 125, 133};
    // Covers connecting and the three joining statuses, 1 to 3.
    default:
      return {"Connecting\u2026", 240, 191, 108};
  }
}

}  // namespace quorvel::desktop
