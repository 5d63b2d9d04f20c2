#pragma once
// Following the network map a device uses: the control plane's WatchMap
// watch on quorvel/network/1, laid over the device's keeper of the signed
// rules. While the network's rules are signed, the port rules that count are
// the ones the verified rules give, so a new effective map comes out when
// either the control plane sends another map or the keeper's rules change;
// a map equal to the last one given is not given again.

#include <cstdint>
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

// Opens the WatchMap watch (carrying `reachable`) within `limit`.
Task<Result<MapFollower>> open_map_follower(const Link& link, Duration limit, bool reachable);

}  // namespace quorvel::mesh::names
