#pragma once
// The network service's follower of the private network's map, on
// quorvel/network/1:
//
//   service -> control   NetworkRequest WatchMap{reachable}
//   control -> service   MapAnswer Map(map), again on every change | Refused(error)
//
// `reachable` is the link flag: whether programs on other devices can reach
// this computer over the private network (the tunnel is up). A change of it
// opens a new watch with the new value. Every map is published at once and
// kept in `network_map` (the control plane's id, 32 bytes, then the map's
// body), so that a restarted service has its addresses before the control
// plane answers. NotEnrolled drops the kept map and asks again a minute
// later; other failures are retried after 0.5 s doubling to 8 s.

#include <chrono>
#include <filesystem>
#include <optional>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "base/watch.hpp"
#include "mesh/names/topic.hpp"
#include "mesh/network_map_cache.hpp"
#include "proto/address.hpp"

namespace quorvel::network {

inline constexpr auto map_connect_limit = std::chrono::seconds(30);
inline constexpr auto map_not_enrolled_wait = std::chrono::seconds(60);

struct PublishedMap {
  std::optional<proto::Map> map;
  // Whether the map came from the control plane in this run (not the file).
  bool live = false;
  bool operator==(const PublishedMap&) const = default;
};

std::chrono::milliseconds map_retry_delay(std::uint32_t failures);

// Runs until its task is stopped; `published` starts with the kept map.
Task<void> follow_network_map(mesh::names::Link link, Watch<bool>::Reader reachable, Watch<PublishedMap> published,
                              std::filesystem::path state_dir);

}  // namespace quorvel::network
