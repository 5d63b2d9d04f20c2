/*
 * Polls the stored membership until it no longer matches the given control plane and network.
 */
#include "daemon/run/membership_watch.hpp"

#include "base/runtime.hpp"
#include "mesh/membership.hpp"

namespace quorvel::daemon {

Task<void> wait_membership_ends(std::filesystem::path state_dir, std::string control, std::string network,
                                Clock& clock) {
  for (;;) {
    co_await clock.sleep(membership_look_every);
    auto loaded = co_await run_blocking([&] { return mesh::load_membership(state_dir); });
    if (!loaded) continue;
    // The empty result is tested first, since the field comparisons dereference the membership.
    if (!*loaded || (*loaded)->control != control || (*loaded)->network != network) co_return;
  }
}

}  // namespace quorvel::daemon
