/*
 * Prunes in two independent halves, first the activity of each network the store lists, then the
 * connection map; a failed read of the list is logged and the map is still pruned.
 */
#include "control/services/upkeep.hpp"

#include "base/log.hpp"
#include "control/server/settings.hpp"
#include "control/store/connection_map.hpp"
#include "control/store/networks.hpp"

namespace quorvel::services {

namespace {

const Logger& log() {
  static const Logger logger = log_for("quorvel_control");
  return logger;
}

}  // namespace

void prune_pass(const server::ControlServer& server) {
  auto networks = [&] {
    // The lock lives only inside this lambda, so it is released before the networks are pruned one
    // by one.
    auto locked = server.lock_store();
    return store::store_networks_keeping_activity(locked);
  }();
  if (!networks) {
    log().warn("reading networks: {}", networks.error().display());
  } else {
    for (const auto& network : *networks) server::prune_old_activity(server, network);
  }
  const std::uint64_t now = server.now_ms();
  auto removed = [&] {
    auto locked = server.lock_store();
    return store::store_prune_map(locked, now);
  }();
  if (!removed) {
    log().warn("removing old connections from the map: {}", removed.error().display());
  } else if (*removed > 0) {
    // A pass that removed nothing leaves no line.
    log().info("old connections removed from the map removed={}", *removed);
  }
}

Task<void> prune_map(server::ControlServer server) {
  for (;;) {
    prune_pass(server);
    co_await server.clock().sleep(upkeep_interval);
  }
}

}  // namespace quorvel::services
