#pragma once
// Following the network map a device uses: the control plane's WatchMap
// watch on quorvel/network/1, laid over the device's keeper of the signed
// rules. While the network's rules are signed, the port rules that count are
// the ones the verified rules give, so a new effective map comes out when
// either the control plane sends another map or the keeper's rules change;
// a map equal to the last one given is not given again.
//
// A running program (the daemon, the network service) keeps one follower
// going for as long as it runs (follow_network_map), saying on each watch
// whether programs can reach it over the private network:
//
//   a map             published live; saved in `network_map` when it differs
//                     from the one published
//   reachability      a change drops the watch and opens one with the new
//                     value at once
//   NotEnrolled       the saved map goes, no map is published; while the
//                     signed rules still list this device, again after 60 s,
//                     else the follower ends
//   other failures    logged at debug level, `live` cleared, again after
//                     500 ms << min(n, 4) while n < 9, then every 60 s; a
//                     change of the signed rules meanwhile recomputes the
//                     published map

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "base/watch.hpp"
#include "mesh/control/topic.hpp"
#include "mesh/names/topic.hpp"
#include "mesh/rules/keeper.hpp"
#include "proto/network_msg.hpp"

namespace quorvel::mesh::names {

// The map as this device applies it: through the newest verified rules; with
// no port rules at all while the rules are known to be signed but none is
// verified; as sent otherwise.
proto::Map effective_network_map(rules::Keeper& keeper, const proto::Map& map, const proto::EndpointId& own);

class MapFollower {
 public:
  MapFollower(TopicWatch<proto::MapAnswer> watch, std::shared_ptr<rules::Keeper> keeper, proto::EndpointId own);

  // The next effective map that differs from the last one given. Errors: the
  // watch's ("the control plane ended the watch", alone or with its cause),
  // a refusal's text.
  Task<Result<proto::Map>> next();

 private:
  TopicWatch<proto::MapAnswer> watch_;
  std::shared_ptr<rules::Keeper> keeper_;
  Watch<std::uint64_t>::Reader keeper_changes_;
  bool keeper_watched_ = true;
  proto::EndpointId own_{};
  std::optional<proto::Map> latest_;
  std::optional<proto::Map> last_view_;
};

// Opens the WatchMap watch (carrying `reachable`) within `limit`, over the
// keeper that `link` names.
Task<Result<MapFollower>> open_map_follower(const Link& link, Duration limit, bool reachable);
Task<Result<MapFollower>> open_map_follower(const RulesClient& client, std::shared_ptr<rules::Keeper> keeper,
                                            Duration limit, bool reachable);

inline constexpr auto map_connect_limit = std::chrono::seconds(30);
inline constexpr auto map_not_enrolled_wait = std::chrono::seconds(60);

// The map a running program uses now.
struct PublishedMap {
  std::optional<proto::Map> map;
  // Whether the map came from the control plane in this run (not the file).
  bool live = false;
  // The control plane said it does not know this device.
  bool not_enrolled = false;
  bool operator==(const PublishedMap&) const = default;
};

std::chrono::milliseconds map_retry_delay(std::uint32_t failures);

struct MapFollowing {
  RulesClient client;
  std::shared_ptr<rules::Keeper> keeper;
  // Whether programs on other devices can reach this one (its tunnel is up).
  Watch<bool>::Reader reachable;
  Watch<PublishedMap> published;
  // Where `network_map` is kept; none keeps nothing.
  std::optional<std::filesystem::path> state_dir;
};

// The value a program starts from: the kept map, if any, through the
// keeper's rules; not live.
PublishedMap kept_network_map(rules::Keeper& keeper, const RulesClient& client,
                              const std::optional<std::filesystem::path>& state_dir);

// Runs until the control plane no longer knows this device and the signed
// rules do not list it, or until its task is stopped.
Task<void> follow_network_map(MapFollowing following);

}  // namespace quorvel::mesh::names
