/*
 * Works out what a network's update channel offers, platform by platform. The channel comes from
 * the store and the releases from the updates folder, each read in its own blocking step, so the
 * store's lock is not held while releases are checked.
 */
#include "control/updates/newest_releases.hpp"

#include "base/runtime.hpp"
#include "control/store/networks.hpp"

namespace quorvel::updates {

std::optional<proto::SignedRelease> latest_release_for(const UpdateServer& updates, std::string_view target) {
  return updates.releases().current_release(target);
}

Task<std::vector<proto::Newest>> newest_releases_for(UpdateServer updates, std::string network) {
  // Capturing by reference works because the by-value parameters live in the coroutine's frame,
  // which stays suspended until the lambda's result is back.
  auto channel = co_await run_blocking([&] {
    auto locked = updates.control().lock_store();
    return store::store_update_channel(locked, network);
  });
  const bool stable = channel && *channel == proto::UpdateChannel::Stable;
  auto found = co_await run_blocking([&] {
    std::vector<proto::Newest> out;
    for (auto target : platform_targets) {
      std::optional<proto::Release> r;
      if (stable) {
        if (auto s = updates.releases().stable_release(target)) r = s->signed_.release;
      } else if (auto d = latest_release_for(updates, target)) {
        r = d->release;
      }
      if (r) out.push_back(proto::Newest{r->target, r->version, r->build});
    }
    return out;
  });
  co_return found;
}

}  // namespace quorvel::updates
