#include "control/updates/newest_releases.hpp"

#include "base/runtime.hpp"
#include "control/store/networks.hpp"

namespace quorvel::updates {

std::optional<proto::SignedRelease> latest_release_for(const UpdateServer& updates, std::string_view target) {
  return updates.releases().current_release(target);
}

Task<Result<std::vector<Newest>>> newest_releases_for(UpdateServer updates, std::string network) {
  auto channel = co_await run_blocking([&] {
    auto locked = updates.control().lock_store();
    return store::store_update_channel(locked, network);
  });
  if (!channel) co_return fail(channel.error().to_error().context("reading the network's update channel"));
  bool stable = *channel == proto::UpdateChannel::Stable;
  auto found = co_await run_blocking([&] {
    std::vector<Newest> out;
    for (auto target : platform_targets) {
      std::optional<proto::Release> r;
      if (stable) {
        if (auto s = updates.releases().stable_release(target)) r = s->signed_.release;
      } else if (auto d = latest_release_for(updates, target)) {
        r = d->release;
      }
      if (r) out.push_back(Newest{r->target, r->version, r->build});
    }
    return out;
  });
  co_return found;
}

}  // namespace quorvel::updates
