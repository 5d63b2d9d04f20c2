/*
 * Compares the endpoint's current address with the last one handed to the store and writes it when
 * the two differ, once per period.
 */
#include "control/cli/control_addrs.hpp"

#include <optional>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "control/store/server_settings.hpp"

namespace quorvel::control {

Task<void> keep_control_addrs(BoundEndpoint endpoint, server::ControlServer server, Clock& clock) {
  static const Logger log = log_for("quorvel_control");
  // Empty until the first pass, so the first address is written whatever an earlier run stored.
  std::optional<OwnAddress> saved;
  for (;;) {
    const OwnAddress now = endpoint.own_address();
    if (!saved || *saved != now) {
      // Waiting for the store lock happens inside the blocking job. The job may use `server` and
      // `now` by reference because this coroutine awaits its end.
      auto stored = co_await run_blocking([&] {
        auto locked = server.lock_store();
        return store::store_save_control_addrs(locked, now.relays, now.direct);
      });
      if (!stored) log.warn("saving control plane addresses: {}", stored.error().display());
      // Also after a failure: the same address is not tried again every 30 s.
      saved = now;
    }
    co_await clock.sleep(control_addrs_period);
  }
}

}  // namespace quorvel::control
