#pragma once
// The daemon's follower of the network map: one task that asks the control
// plane for the map with `WatchMap` on quorvel/network/1, saying whether
// programs can reach this machine over the private network, publishes every
// map it receives and keeps the last one in `network_map`, so that a
// restarted daemon has its addresses before the control plane answers.
//
//   a map             published live; saved when it differs from the one
//                     published
//   reachability      a change sends a new WatchMap at once
//   NotEnrolled       the cache goes, no map is published; while the signed
//                     rules still list this machine, again after 60 s, else
//                     the follower ends
//   other failures    logged at debug level, `live` cleared, again after
//                     500 ms << min(n, 4) while n < 9, then every 60 s

#include <filesystem>
#include <optional>

#include "base/watch.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/rules/keeper.hpp"
#include "proto/address.hpp"

namespace quorvel::daemon {

struct PublishedMap {
  std::optional<proto::Map> map;
  bool live = false;
  bool not_enrolled = false;
  bool operator==(const PublishedMap&) const = default;
};

std::chrono::milliseconds map_retry_delay(std::uint32_t failures);

// Runs until the control plane no longer knows this machine and its rules
// do not list it; `published` starts with the cached map.
Task<void> follow_network_map(mesh::RulesClient client, std::shared_ptr<mesh::rules::Keeper> keeper,
                              Watch<bool>::Reader reachable, Watch<PublishedMap> published,
                              std::optional<std::filesystem::path> state_dir);

}  // namespace quorvel::daemon
