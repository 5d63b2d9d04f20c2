#pragma once
// The newest release that a network's update channel offers for each
// platform, as the website console lists them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "control/updates/update_server.hpp"
#include "proto/console.hpp"
#include "proto/release.hpp"

namespace quorvel::updates {

// The current dev release of the target when it is usable (its record
// names the target, verifies, and its payload is a regular file).
std::optional<proto::SignedRelease> latest_release_for(const UpdateServer& updates, std::string_view target);

// One entry per platform, in platform order, for each that has a usable
// release of the network's channel; a stable network never falls back to a
// dev release. It never fails: a channel that cannot be read counts as dev,
// and a release that is missing or does not pass its checks is left out.
Task<std::vector<proto::Newest>> newest_releases_for(UpdateServer updates, std::string network);

}  // namespace quorvel::updates
